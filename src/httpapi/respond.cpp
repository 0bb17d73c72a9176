/*
 * Builds the service's JSON answers: JsonResponse appends a line feed and the shared headers, and
 * ErrorResponse wraps a message as {"error": message} through it.
 */
#include "httpapi/respond.hpp"

#include "base/json.hpp"

namespace velk::httpapi {

https::Response JsonResponse(int status, std::string json) {
  json += '\n';
  return https::Response{
      status,
      {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}},
      std::move(json)};
}

https::Response ErrorResponse(int status, std::string_view message) {
  base::JsonWriter w;
  w.BeginObject().Key("error").String(message).EndObject();
  return JsonResponse(status, w.Take());
}

}  // namespace velk::httpapi
