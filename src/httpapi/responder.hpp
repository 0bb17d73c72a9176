// The contract between the service and a device that answers received frames.
//
// The service asks the responder about every received frame, readable or not, on an automatic
// reply task of its own (never on a thread that serves HTTP). When Respond returns a payload,
// the service signs it with the node key, delivers it to the frame's sender as a reply to the
// frame, and then calls Replied with the outcome. Implementations guard their own state; both
// operations may run on several tasks at once.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "frames/frame.hpp"

namespace velk::httpapi {

class Responder {
 public:
  virtual ~Responder() = default;

  // The JSON text of a complete reply message when the frame should be answered; std::nullopt
  // when it should not.
  virtual std::optional<std::string> Respond(const frames::Frame& frame) = 0;

  // Told after an automatic reply was attempted, only for frames Respond answered. `reply` is
  // the sent frame as logged (absent when signing failed); `error` is absent on success.
  virtual void Replied(const frames::Frame& request, const frames::Frame* reply, const base::Error* error) = 0;
};

}  // namespace velk::httpapi
