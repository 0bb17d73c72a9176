// The node's HTTPS service: one router carrying the protocol endpoint through which peers
// deliver signed frames (POST /velk), the browser's API and the web application.
//
//   httpapi::Config cfg{.identity = &id, .catalog = &cat, .frames = frames.get(), ...};
//   auto service = httpapi::Service::New(cfg);      // re-verifies the replayed frames
//   https::Server::Listen(opts, (*service)->Handler());
//
// Inbound frames are verified against the sender's stored key, logged, acknowledged with 202
// and handed to the Responder (when configured) on an automatic-reply task of the service's
// own small pool; the reply is signed and delivered without blocking any thread on the network.
// Every frame this node sends goes through Deliver.
//
// Thread safety: the configuration is read-only after New; the stores guard themselves.
// Handlers run concurrently on the HTTPS server's threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/filetree.hpp"
#include "base/logger.hpp"
#include "base/time.hpp"
#include "catalog/catalog.hpp"
#include "client/client.hpp"
#include "frames/store.hpp"
#include "httpapi/responder.hpp"
#include "httpapi/router.hpp"
#include "identity/identity.hpp"
#include "peers/peers.hpp"
#include "records/records.hpp"

namespace velk::httpapi {

// Inbound frames and saved records keep at most this many body bytes.
inline constexpr size_t kFrameBodyLimit = 1 << 20;

struct Config {
  const identity::Identity* identity = nullptr;
  const catalog::Catalog* catalog = nullptr;
  frames::Store* frames = nullptr;
  peers::Store* peers = nullptr;
  records::Store* records = nullptr;
  client::Client* client = nullptr;
  std::string advertise;     // the address this node advertises
  std::string default_peer;  // the default peer address offered to the browser
  int default_port = 0;      // this node's port; assumed for peer addresses without one
  base::Logger* logger = nullptr;  // absent: a logger on standard error
  base::Time started;              // zero: the time of New
  const base::FileTree* web = nullptr;  // absent: the built-in web tree
  std::function<void(Router&)> routes;  // adds a plug-in's routes; may be empty
  Responder* responder = nullptr;       // answers received frames; may be absent
};

// The outcome of a delivery: the sent frame as logged (absent when signing failed) and the
// error (absent when the peer accepted the frame).
struct Delivery {
  std::optional<frames::Frame> frame;
  std::optional<base::Error> error;
};

class Service {
 public:
  // Builds the router and re-verifies the stored received frames. Error:
  // "httpapi: web assets: %w" when the built-in web tree has no index.html.
  [[nodiscard]] static base::Result<std::unique_ptr<Service>> New(Config config);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::shared_ptr<https::Handler> Handler() const { return router_; }

  // Signs the message, posts it to the address, logs the sent frame and remembers the peer.
  // `done` is called once, on some thread, when the post ended.
  void Deliver(std::string address, std::string address_source, std::string in_reply_to, std::string message,
               client::Context context, std::function<void(Delivery)> done);

  // Re-checks every received frame's signature against its peer's current key and updates the
  // frames whose verification changed.
  void Reverify();

  // The peer address in normal form with this node's port added when it has none; "" stays "".
  std::string WithPort(std::string_view address) const;

 private:
  explicit Service(Config config);
  class Tasks;

  void Routes();
  std::string Verify(std::string_view address, std::string_view jwt) const;
  void RespondTo(const frames::Frame& frame);
  // Runs the task on the automatic-reply pool.
  void PostTask(std::function<void()> task);

  // Routes.
  void HandleInbound(Call& c);
  void HandleIdentity(Call& c);
  // The identity document's members that never change while the node runs, as JSON text: those
  // before "frames" (from the opening brace) and those between "frames" and "unread".
  void BuildIdentityParts();
  void HandleCatalog(Call& c);
  void HandleSchema(Call& c);
  void HandleExample(Call& c);
  void HandleSend(Call& c);
  void HandleFrameList(Call& c);
  void HandleFrame(Call& c);
  void HandleMarkAllRead(Call& c);
  void HandleMarkRead(Call& c);
  void HandleVerifyFrame(Call& c);
  void HandlePeerList(Call& c);
  void HandlePeerSave(Call& c);
  void HandlePeerDelete(Call& c);
  void HandleFetchKey(Call& c);
  void HandleRecordList(Call& c);
  void HandleRecordRead(Call& c);
  void HandleRecordSave(Call& c);
  void HandleRecordDelete(Call& c);
  void HandleEvents(Call& c);
  void HandleStatic(Call& c);

  // Constant after New.
  Config cfg_;
  std::unique_ptr<base::Logger> own_logger_;
  std::string identity_head_, identity_middle_;  // constant after New
  std::shared_ptr<Router> router_;
  std::unique_ptr<Tasks> tasks_;
};

}  // namespace velk::httpapi
