// The service's response conventions: every JSON answer carries "Content-Type"
// "application/json; charset=utf-8" and "Cache-Control" "no-store", and its body is compact JSON
// followed by one line feed; every failure a route reports is {"error": message}.
#pragma once

#include <string>
#include <string_view>

#include "https/server.hpp"

namespace velk::httpapi {

// A JSON answer. `json` is compact JSON written by base::JsonWriter.
https::Response JsonResponse(int status, std::string json);
// {"error": message}.
https::Response ErrorResponse(int status, std::string_view message);

}  // namespace velk::httpapi
