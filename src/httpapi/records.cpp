// The records routes: the composer's saved records.
#include "base/format.hpp"
#include "base/json.hpp"
#include "httpapi/respond.hpp"
#include "httpapi/service.hpp"

namespace velk::httpapi {

// The schema is checked against the catalog first, so an unknown schema gets 404 without reaching
// the record store; a store failure for a known schema is 500.
void Service::HandleRecordList(Call& c) {
  std::string schema(c.Param("schema"));
  if (!cfg_.catalog->HasSchema(schema)) {
    c.Reply(ErrorResponse(404, fmt::format("no schema named {}", base::Quote(schema))));
    return;
  }
  auto list = cfg_.records->List(schema);
  if (!list) {
    c.Reply(ErrorResponse(500, list.error().Text()));
    return;
  }
  base::JsonWriter w;
  w.BeginObject().Key("records").BeginArray();
  for (const auto& r : *list) records::WriteJson(w, r);
  w.EndArray().EndObject();
  c.Reply(JsonResponse(200, w.Take()));
}

// There is no catalog check here. Any store failure is answered 404, and the stored text is
// returned as is, without the line feed that JsonResponse adds.
void Service::HandleRecordRead(Call& c) {
  auto data = cfg_.records->Read(c.Param("schema"), c.Param("name"));
  if (!data) {
    c.Reply(ErrorResponse(404, data.error().Text()));
    return;
  }
  c.Reply(https::Response{
      200,
      {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}},
      std::move(*data)});
}

void Service::HandleRecordSave(Call& c) {
  std::string schema(c.Param("schema"));
  if (!cfg_.catalog->HasSchema(schema)) {
    c.Reply(ErrorResponse(404, fmt::format("no schema named {}", base::Quote(schema))));
    return;
  }
  const std::string& body = c.request().body;
  // Only an empty body is refused here; any other content, JSON or not, is left for Save to judge,
  // and its error becomes a 400.
  if (body.empty()) {
    c.Reply(ErrorResponse(400, "the record is empty"));
    return;
  }
  auto saved = cfg_.records->Save(schema, c.Param("name"), body);
  if (!saved) {
    c.Reply(ErrorResponse(400, saved.error().Text()));
    return;
  }
  base::JsonWriter w;
  w.BeginObject().Key("record");
  records::WriteJson(w, *saved);
  w.EndObject();
  c.Reply(JsonResponse(200, w.Take()));
}

void Service::HandleRecordDelete(Call& c) {
  // There is no catalog check here, and any store failure is answered 404.
  if (auto st = cfg_.records->Delete(c.Param("schema"), c.Param("name")); !st) {
    c.Reply(ErrorResponse(404, st.error().Text()));
    return;
  }
  c.Reply(JsonResponse(200, R"({"removed":true})"));
}

}  // namespace velk::httpapi
