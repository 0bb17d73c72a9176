// Fixtures shared by the mask tests: the built-in catalog, its example messages, JSON edits, and
// received frames.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/json_read.hpp"
#include "base/time.hpp"
#include "catalog/catalog.hpp"
#include "frames/frame.hpp"
#include "frames/message.hpp"

namespace velk::mask::testing {

inline const catalog::Catalog& Cat() {
  static const catalog::Catalog* cat = [] {
    auto c = catalog::Catalog::Load();
    if (!c) {
      ADD_FAILURE() << c.error().Text();
      std::abort();
    }
    return new catalog::Catalog(std::move(*c));
  }();
  return *cat;
}

// The bytes of a built-in example message.
inline std::string Example(std::string_view name, std::string_view variant = "example") {
  auto ex = Cat().Example(name, variant);
  if (!ex) ADD_FAILURE() << "no example " << name << "[" << variant << "]";
  return ex ? std::string(*ex) : std::string();
}

// The JSON text after `edit` changed its top-level object; written compactly.
inline std::string Edit(std::string_view json, const std::function<void(boost::json::object&)>& edit) {
  boost::json::value v = boost::json::parse(json);
  edit(v.as_object());
  return base::ToJson(v);
}

inline boost::json::object& Head(boost::json::object& message) { return message["head"].as_object(); }
inline boost::json::object& MaskOf(boost::json::object& message) {
  return message["record"].as_object()["mask"].as_object();
}
inline boost::json::array& MaskFields(boost::json::object& message) {
  return MaskOf(message)["mask_fields"].as_array();
}
inline boost::json::object& Display(boost::json::object& message) {
  return message["record"].as_object()["display"].as_object();
}
inline boost::json::array& DisplayFields(boost::json::object& message) {
  return Display(message)["display_fields"].as_array();
}

inline base::Time At(std::string_view rfc3339) { return *base::Time::ParseRfc3339(rfc3339); }

// A frame as the service stores a received, verified request.
inline frames::Frame Received(std::string payload, std::string id = "f-20260827T133007-001-9c4e") {
  frames::Frame f;
  f.id = std::move(id);
  f.ts = At("2026-08-27T15:30:07.25+02:00");
  f.direction = std::string(frames::kReceived);
  f.peer.address = "10.0.0.7:8443";
  f.peer.node_id = "CSU / E:DE*PID*E*IWS*00100017";
  f.verification = std::string(frames::kValid);
  f.jwt = "e30.e30.sig";
  f.payload = std::move(payload);
  // What the frame store derives from the payload when it adds the frame.
  frames::Description d = frames::Describe(f.payload);
  f.record_type = d.record_type;
  f.record_direction = d.record_direction;
  f.origin = d.origin;
  f.target = d.target;
  return f;
}

}  // namespace velk::mask::testing
