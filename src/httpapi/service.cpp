// The service's configuration, route table, task pool and the read-only routes: identity,
// catalog, schema and example documents, the event stream and the static web files.
#include "httpapi/service.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/embedded.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "httpapi/respond.hpp"
#include "httpapi/service_detail.hpp"

namespace velk::httpapi {

// A small pool of threads for the automatic-reply tasks, so that judging and signing a reply
// never runs on a thread that serves HTTP. Tasks still queued at destruction are dropped;
// running ones finish first.
class Service::Tasks {
 public:
  // Each worker loops: it waits until work or a stop arrives, takes the oldest task under the
  // lock, and runs it with the lock released so a long task does not block Post or the other
  // workers.
  explicit Tasks(size_t threads) {
    for (size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        while (true) {
          std::function<void()> task;
          {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Stopping is checked before the queue, so tasks still queued at shutdown are dropped
            // rather than run.
            if (stopping_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
          }
          task();
        }
      });
    }
  }
  // The flag is set under mu_ so no worker can miss the wake-up between its predicate check and
  // its wait; the joins then wait for any task already running.
  ~Tasks() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      // Once shutdown has begun, a posted task is discarded without notice.
      if (stopping_) return;
      queue_.push_back(std::move(task));
    }
    // Only one worker is woken, since one task was added; notifying after the lock is released
    // spares the woken thread an immediate block on mu_.
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;
};

// The router is held by shared_ptr because Handler hands this same object to the HTTPS server.
Service::Service(Config config) : cfg_(std::move(config)), router_(std::make_shared<Router>()) {}

Service::~Service() = default;

// Defaults are filled first: an owned logger when none was given, the start time when it is zero,
// and the built-in web tree, which must contain index.html or New fails. Then the identity parts,
// the two-thread task pool and the routes are built, in that order, before Reverify runs.
base::Result<std::unique_ptr<Service>> Service::New(Config config) {
  std::unique_ptr<Service> s(new Service(std::move(config)));
  if (s->cfg_.logger == nullptr) {
    s->own_logger_ = std::make_unique<base::Logger>();
    s->cfg_.logger = s->own_logger_.get();
  }
  if (s->cfg_.started.IsZero()) s->cfg_.started = base::Time::Now();
  if (s->cfg_.web == nullptr) {
    s->cfg_.web = &embedded::Web();
    if (auto index = s->cfg_.web->ReadFile("index.html"); !index) {
      return base::Fail(base::Wrap("httpapi: web assets", index.error()));
    }
  }
  s->BuildIdentityParts();
  s->tasks_ = std::make_unique<Tasks>(2);
  s->Routes();
  s->Reverify();
  return s;
}

void Service::PostTask(std::function<void()> task) { tasks_->Post(std::move(task)); }

void Service::Routes() {
  Router& r = *router_;
  // Each handler captures this as a raw pointer, so the handlers rely on the Service outliving
  // every request the router serves.
  auto bind = [this](void (Service::*fn)(Call&)) { return [this, fn](Call& c) { (this->*fn)(c); }; };
  r.Handle("POST /velk", bind(&Service::HandleInbound), kFrameBodyLimit);
  r.Handle("GET /api/identity", bind(&Service::HandleIdentity));
  r.Handle("GET /api/catalog", bind(&Service::HandleCatalog));
  r.Handle("GET /api/example/{base}/{variant}", bind(&Service::HandleExample));
  r.Handle("GET /api/example/{base}", bind(&Service::HandleExample));
  r.Handle("POST /api/send", bind(&Service::HandleSend), kFrameBodyLimit);
  r.Handle("GET /api/frames", bind(&Service::HandleFrameList));
  r.Handle("GET /api/frames/{id}", bind(&Service::HandleFrame));
  r.Handle("POST /api/frames/read", bind(&Service::HandleMarkAllRead));
  r.Handle("POST /api/frames/{id}/read", bind(&Service::HandleMarkRead));
  r.Handle("POST /api/frames/{id}/verify", bind(&Service::HandleVerifyFrame));
  r.Handle("GET /api/peers", bind(&Service::HandlePeerList));
  r.Handle("PUT /api/peers", bind(&Service::HandlePeerSave));
  r.Handle("DELETE /api/peers/{name}", bind(&Service::HandlePeerDelete));
  r.Handle("POST /api/peers/{name}/fetch-key", bind(&Service::HandleFetchKey));
  r.Handle("GET /api/records/{schema}", bind(&Service::HandleRecordList));
  r.Handle("GET /api/records/{schema}/{name}", bind(&Service::HandleRecordRead));
  r.Handle("PUT /api/records/{schema}/{name}", bind(&Service::HandleRecordSave), kFrameBodyLimit);
  r.Handle("DELETE /api/records/{schema}/{name}", bind(&Service::HandleRecordDelete));
  r.Handle("GET /api/events", bind(&Service::HandleEvents));
  r.Handle("GET /schema/1.3.0/{name}", bind(&Service::HandleSchema));
  // Plug-in routes, when a callback is set, are added before the static files. The static files
  // claim "/", which answers any GET path that no other pattern matches.
  if (cfg_.routes) cfg_.routes(r);
  r.Handle("GET /", bind(&Service::HandleStatic));
}

// The address is normalized first, and any address that already splits into host and port is
// returned as is. A colon-free name gets the default port: "node" with port 8444 becomes
// "node:8444". Text with several colons is taken as a bare IPv6 address and bracketed: "::1"
// becomes "[::1]:8444".
std::string Service::WithPort(std::string_view address) const {
  std::string a = peers::NormalizeAddress(address);
  if (a.empty()) return a;
  if (detail::SplitHostPort(a)) return a;
  if (a.find(':') == std::string::npos) return a + ":" + std::to_string(cfg_.default_port);
  return "[" + a + "]:" + std::to_string(cfg_.default_port);
}

// Keys are written in name order, leaving room for the two counts HandleIdentity inserts. The head
// stays open after fingerprint, so its text starts with the brace and ends with that member, and
// "frames" sorts right after it.
void Service::BuildIdentityParts() {
  const identity::Identity& id = *cfg_.identity;
  // Members in the order of their names.
  base::JsonWriter head;
  head.BeginObject()
      .Key("advertise").String(cfg_.advertise)
      .Key("alg").String("ES384")
      .Key("cert_not_after").String(id.cert.not_after.Utc().Format())
      .Key("default_peer").String(cfg_.default_peer)
      .Key("files").BeginObject()
      .Key("cert").String(id.cert_path)
      .Key("frames").String(cfg_.frames->LogPath())
      .Key("key").String(id.key_path)
      .Key("node").String(id.node_path)
      .Key("peers").String(cfg_.peers->Path())
      .Key("records").String(cfg_.records->Dir())
      .EndObject()
      .Key("fingerprint").String(id.fingerprint);
  identity_head_ = head.Take();
  base::JsonWriter middle;
  middle.BeginObject()
      .Key("kid").String(id.kid)
      .Key("label").String(id.Label())
      .Key("node_id").String(id.node_id)
      .Key("node_type").String(id.node_type)
      .Key("public_key_pem").String(id.public_key_pem)
      .Key("short_kid").String(id.ShortKid())
      .Key("started").String(cfg_.started.Format())
      .EndObject();
  identity_middle_ = middle.Take();
  // Dropping the first and last characters removes the braces, leaving kid through started as bare
  // comma-separated members.
  identity_middle_ = identity_middle_.substr(1, identity_middle_.size() - 2);  // the members alone
}

// Splices the live counts between the constant parts so the document stays in name order: the
// head, "frames", the middle members, "unread" and the closing brace. The reserve adds 48 bytes
// beyond the constant parts for the inserted keys and numbers.
void Service::HandleIdentity(Call& c) {
  // Served often (the page polls it); only the frame counts change.
  std::string doc;
  doc.reserve(identity_head_.size() + identity_middle_.size() + 48);
  doc += identity_head_;
  doc += ",\"frames\":";
  doc += std::to_string(cfg_.frames->Len());
  doc += ',';
  doc += identity_middle_;
  doc += ",\"unread\":";
  doc += std::to_string(cfg_.frames->UnreadCount());
  doc += '}';
  c.Reply(JsonResponse(200, std::move(doc)));
}

void Service::HandleCatalog(Call& c) {
  base::JsonWriter w;
  catalog::WriteJson(w, *cfg_.catalog);
  c.Reply(JsonResponse(200, w.Take()));
}

void Service::HandleSchema(Call& c) {
  std::string name(c.Param("name"));
  // Both ping_request.json and ping_request look up ping_request; the schema text is then sent
  // unchanged.
  if (name.ends_with(".json")) name.resize(name.size() - 5);
  auto doc = cfg_.catalog->Schema(name);
  if (!doc) {
    c.Reply(ErrorResponse(404, fmt::format("no schema named {}", base::Quote(name))));
    return;
  }
  c.Reply(https::Response{200, {{"Content-Type", "application/schema+json; charset=utf-8"}}, std::string(*doc)});
}

void Service::HandleExample(Call& c) {
  std::string base(c.Param("base"));
  std::string variant(c.Param("variant"));
  // The one-segment example route has no variant parameter, so Param yields "" and the catalog's
  // default variant is used.
  if (variant.empty()) variant = catalog::kDefaultVariant;
  auto doc = cfg_.catalog->Example(base, variant);
  if (!doc) {
    c.Reply(ErrorResponse(404, fmt::format("no example {}[{}]", base, variant)));
    return;
  }
  c.Reply(https::Response{200, {{"Content-Type", "application/json; charset=utf-8"}}, std::string(*doc)});
}

namespace {

// Keeps the events of one subscription flowing into one stream, in order.
struct EventPump : std::enable_shared_from_this<EventPump> {
  // The mutex serializes Pump against itself and against the end-of-stream callback, so events
  // keep their order and are never written after the stream is reset.
  std::mutex mu;
  frames::Subscription sub;
  std::shared_ptr<https::Stream> stream;

  // Moves the queued events into the stream; closes the stream once the subscription ended.
  void Pump() {
    std::lock_guard lock(mu);
    // A null stream means the connection has already ended.
    if (!stream) return;
    for (auto& e : sub.Drain()) {
      // Each event becomes one server-sent event: an "event:" line with its type, a "data:" line
      // with its JSON, and a blank line to end it.
      stream->Write("event: " + e.type + "\ndata: " + frames::ToJson(e) + "\n\n");
    }
    if (sub.Ended()) stream->Close();
  }
};

}  // namespace

// Opens a streaming response and then wires a frame subscription to it. The subscription callback
// holds only a weak pointer, while the OnEnd callback owns the pump, so the pump lives exactly as
// long as the stream's callbacks.
void Service::HandleEvents(Call& c) {
  auto stream = c.exchange()->StartStream(
      200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}, {"Connection", "keep-alive"}});
  // Without a stream, as from the test fake, there is nothing to write.
  if (!stream) return;
  stream->Write(": connected\n\n");
  auto pump = std::make_shared<EventPump>();
  std::weak_ptr<EventPump> weak = pump;
  {
    // Holding the mutex makes any Pump that the new subscription triggers wait until both stream
    // and sub are set.
    std::lock_guard lock(pump->mu);
    pump->stream = stream;
    pump->sub = cfg_.frames->Subscribe([weak] {
      if (auto p = weak.lock()) p->Pump();
    });
  }
  // Lines starting with ':' are comments that event-stream clients ignore, which makes them usable
  // as keepalives.
  stream->SetHeartbeat(std::chrono::seconds(25), ": keepalive\n\n");
  // The pump lives as long as the stream; when the stream ends, the subscription is cancelled.
  stream->OnEnd([pump] {
    // Cancel runs before the lock is taken so that a Pump in progress can finish; resetting the
    // stream under the lock then turns any later Pump into a no-op.
    pump->sub.Cancel();
    std::lock_guard lock(pump->mu);
    pump->stream.reset();
  });
  // Delivers events queued before the callbacks were wired, and closes at once if the subscription
  // has already ended.
  pump->Pump();
}

void Service::HandleStatic(Call& c) {
  // The path is decoded before the lookup, so "/my%20file" reads "my file". A path ending in '/'
  // or the root gets index.html appended: "/docs/" reads "docs/index.html".
  std::string path = PercentDecode(c.request().path);
  if (path == "/index.html") {
    // Redirects "/index.html" to "/" so the index page has a single address.
    c.Reply(https::Response{301, {{"Location", "/"}}, ""});
    return;
  }
  std::string name = path.substr(1);
  if (name.empty() || name.ends_with('/')) name += "index.html";
  auto data = cfg_.web->ReadFile(name);
  if (!data) {
    // This matches the router's own plain-text 404 body.
    c.Reply(https::Response{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"});
    return;
  }
  c.Reply(https::Response{200, {{"Content-Type", detail::ContentType(name)}}, std::string(*data)});
}

namespace detail {

// The bracketed form needs "]:" right after the address, and the port may be empty. Otherwise
// exactly one colon is required, so "::1" does not split, while "[::1]:8444" gives "::1" and
// "8444".
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view a) {
  if (a.starts_with('[')) {
    size_t close = a.find(']');
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') return std::nullopt;
    return std::make_pair(std::string(a.substr(1, close - 1)), std::string(a.substr(close + 2)));
  }
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos || a.find(':') != colon) return std::nullopt;
  return std::make_pair(std::string(a.substr(0, colon)), std::string(a.substr(colon + 1)));
}

std::string ContentType(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},               {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  // The first suffix that matches, in table order, decides the type; an unknown extension falls
  // back to application/octet-stream.
  for (const auto& [ext, type] : kTypes) {
    if (name.ends_with(ext)) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace detail

}  // namespace velk::httpapi
