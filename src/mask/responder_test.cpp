// The library as the service's responder: two nodes assembled in this process as the program
// assembles them, on loopback, each with its own mask library. Node A sends from several threads
// at once; B judges every frame on its automatic-reply tasks and answers; A receives the answers
// (its library never answers a response). Run under ThreadSanitizer by scripts/test.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/logger.hpp"
#include "client/client.hpp"
#include "frames/store.hpp"
#include "https/server.hpp"
#include "httpapi/service.hpp"
#include "identity/identity.hpp"
#include "mask/library.hpp"
#include "mask/testing.hpp"
#include "peers/peers.hpp"
#include "records/records.hpp"
#include "testsupport/process.hpp"

namespace velk::mask {
namespace {

namespace json = boost::json;
using testing::Edit;
using testing::Example;

// A node as the program assembles it, with a mask library as responder, listening on loopback.
struct InProcessNode {
  std::unique_ptr<testsupport::TempDir> dir;
  base::Logger logger{[](std::string_view) {}};
  identity::Identity id;
  std::unique_ptr<frames::Store> frames;
  std::unique_ptr<peers::Store> peers;
  std::unique_ptr<records::Store> records;
  std::unique_ptr<client::Client> client;
  std::shared_ptr<Library> lib;
  std::unique_ptr<httpapi::Service> service;
  std::unique_ptr<https::Server> server;
  int port = 0;

  std::string Address() const { return "localhost:" + std::to_string(port); }

  // Stops serving and sending, in the order that lets every callback still find what it uses.
  ~InProcessNode() {
    if (server) (void)server->Shutdown(std::chrono::seconds(2));
    if (client) client->Close();
    service.reset();
  }
};

std::unique_ptr<InProcessNode> StartNode(const std::string& name) {
  auto n = std::make_unique<InProcessNode>();
  n->dir = std::make_unique<testsupport::TempDir>(name);
  n->port = testsupport::FreePort();
  auto id = identity::LoadOrCreate({.dir = n->dir->path(), .default_node_type = "LDU"});
  if (!id) ADD_FAILURE() << id.error().Text();
  if (!id) return nullptr;
  n->id = std::move(*id);
  auto frames = frames::Store::Open(n->dir->path() + "/velk-frames.jsonl", 500);
  auto peers = peers::Store::Open(n->dir->path() + "/velk-peers.json");
  auto records = records::Store::Open(n->dir->path() + "/records", testing::Cat().Examples());
  auto client = client::Client::New({.insecure = true, .advertise = n->Address(), .node_label = n->id.Label()});
  if (!frames || !peers || !records || !client) ADD_FAILURE() << "a store or the client did not open";
  if (!frames || !peers || !records || !client) return nullptr;
  n->frames = std::move(*frames);
  n->peers = std::move(*peers);
  n->records = std::move(*records);
  n->client = std::move(*client);
  auto lib = New(testing::Cat(), n->frames.get(), n->id.node_type, n->id.node_id, Settings{});
  if (!lib) ADD_FAILURE() << lib.error().Text();
  if (!lib) return nullptr;
  n->lib = *lib;

  httpapi::Config cfg;
  cfg.identity = &n->id;
  cfg.catalog = &testing::Cat();
  cfg.frames = n->frames.get();
  cfg.peers = n->peers.get();
  cfg.records = n->records.get();
  cfg.client = n->client.get();
  cfg.advertise = n->Address();
  cfg.default_peer = n->Address();
  cfg.default_port = n->port;
  cfg.logger = &n->logger;
  cfg.routes = [lib = n->lib](httpapi::Router& router) { lib->Routes(router); };
  cfg.responder = n->lib.get();
  auto service = httpapi::Service::New(cfg);
  if (!service) ADD_FAILURE() << service.error().Text();
  if (!service) return nullptr;
  n->service = std::move(*service);

  https::Options so;
  so.port = static_cast<uint16_t>(n->port);
  so.cert_pem = n->id.tls.cert_pem;
  so.key_pem = n->id.tls.key_pem;
  so.threads = 2;
  so.logger = &n->logger;
  auto server = https::Server::Listen(so, n->service->Handler());
  if (!server) ADD_FAILURE() << server.error().Text();
  if (!server) return nullptr;
  n->server = std::move(*server);
  n->server->Start([](base::Status) {});
  return n;
}

// Makes `to` know `from` by its address and public key, so that frames from it verify.
void Introduce(InProcessNode& to, const InProcessNode& from, const std::string& name) {
  peers::Peer p;
  p.name = name;
  p.address = from.Address();
  p.public_key_pem = from.id.public_key_pem;
  auto saved = to.peers->Save("", p);
  ASSERT_TRUE(saved) << saved.error().Text();
}

// A mask_output request for a clean two-field mask.
std::string MaskRequest(const std::string& mask_id) {
  return Edit(Example("mask_output_request"), [&](json::object& m) {
    m["record"].as_object()["mask"] = json::parse(R"({"mask_sign":"MASK.TINY","mask_id":"","mask_subject_id":null,
      "mask_specs":{"TEXT.CHARS":10,"TEXT.LINES":2},
      "mask_fields":[
        {"field_sign":"LABEL.A","field_type":"OUTPUT.LABEL","field_id":"I:2","field_position_text_line":1,
         "field_position_text_char":1,"field_text_length":5,"field_nohide":false,"field_mandatory":false},
        {"field_sign":"VALUE.A","field_type":"OUTPUT.TEXT","field_id":"I:3","field_position_text_line":2,
         "field_position_text_char":1,"field_text_length":3,"field_nohide":false,"field_mandatory":false}]})");
    m["record"].as_object()["mask"].as_object()["mask_id"] = mask_id;
  });
}

// Values for that mask.
std::string ValuesRequest(const std::string& mask_id) {
  return Edit(Example("display_output_request"), [&](json::object& m) {
    m["record"].as_object()["display"] = json::parse(R"({"display_sign":"DISPLAY.TINY","display_mask_sign":"MASK.TINY",
      "display_mask_id":"","display_subject_id":null,"display_regions":["de-DE"],
      "display_fields":[{"field_sign":"LABEL.A","field_type":"OUTPUT.LABEL","field_id":"I:2","field_value":["a"]},
                        {"field_sign":"VALUE.A","field_type":"OUTPUT.TEXT","field_id":"I:3","field_value":["x"]}]})");
    m["record"].as_object()["display"].as_object()["display_mask_id"] = mask_id;
  });
}

// Sends the messages from `threads` threads at once, each thread its own list in order, every
// delivery awaited before the thread's next one. Returns the transport statuses.
std::vector<int> SendConcurrently(InProcessNode& from, const InProcessNode& to,
                                  const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::vector<int>> statuses(lists.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < lists.size(); ++t) {
    threads.emplace_back([&, t] {
      for (const auto& message : lists[t]) {
        std::promise<httpapi::Delivery> done;
        from.service->Deliver(to.Address(), std::string(frames::kConfigured), "", message,
                              client::Context::WithTimeout(std::chrono::seconds(60)),
                              [&done](httpapi::Delivery d) { done.set_value(std::move(d)); });
        httpapi::Delivery d = done.get_future().get();
        if (d.error) ADD_FAILURE() << d.error->Text();
        statuses[t].push_back(d.frame && d.frame->trans ? d.frame->trans->status : 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> all;
  for (const auto& s : statuses) all.insert(all.end(), s.begin(), s.end());
  return all;
}

json::value State(const Library& lib) { return json::parse(*lib.MarshalState()); }

// Waits until the library has `count` outcomes, each with a finished delivery, at most 60 s.
json::value WaitForReplies(const Library& lib, size_t count) {
  json::value state = State(lib);
  for (int i = 0; i < 1200; ++i) {
    const json::array& outcomes = state.at("outcomes").as_array();
    bool done = outcomes.size() >= count;
    for (const auto& o : outcomes) {
      const json::value* reply = o.as_object().if_contains("reply");
      done = done && reply != nullptr && !reply->as_object().contains("pending");
    }
    if (done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state = State(lib);
  }
  return state;
}

// The number of received frames in the store.
size_t ReceivedCount(const frames::Store& store) {
  size_t n = 0;
  store.Each([&n](const frames::Frame& f) { n += f.direction == frames::kReceived ? 1 : 0; });
  return n;
}

TEST(Responder, ConcurrentInboundFramesAreEachAnsweredOnce) {
  constexpr int kThreads = 4;
  auto a = StartNode("resp-a");
  auto b = StartNode("resp-b");
  ASSERT_TRUE(a && b);
  Introduce(*b, *a, "node a");
  Introduce(*a, *b, "node b");

  // While the frames flow, the operator reads B's state and flips its strict switch (the masks
  // and values are clean, so both settings accept them).
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    bool strict = true;
    while (!stop.load()) {
      (void)b->lib->MarshalState();
      (void)b->frames->List("received", "", 20);
      b->lib->UpdateSettings(std::nullopt, strict = !strict);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  // Two masks and a ping per thread, then the values of both masks and another ping, so that
  // no values can overtake their mask.
  std::vector<std::vector<std::string>> masks(kThreads), values(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < 2; ++k) {
      std::string id = "I:" + std::to_string(t) + std::to_string(k);
      masks[t].push_back(MaskRequest(id));
      values[t].push_back(ValuesRequest(id));
    }
    masks[t].push_back(Example("ping_request"));
    values[t].push_back(Example("ping_request"));
  }
  const size_t per_phase = kThreads * 3;
  for (int status : SendConcurrently(*a, *b, masks)) EXPECT_EQ(status, 202);
  json::value state = WaitForReplies(*b->lib, per_phase);
  ASSERT_EQ(state.at("outcomes").as_array().size(), per_phase);
  for (int status : SendConcurrently(*a, *b, values)) EXPECT_EQ(status, 202);
  state = WaitForReplies(*b->lib, 2 * per_phase);
  stop = true;
  reader.join();

  // B judged every frame once, accepted it and delivered one answer to each.
  const json::array& outcomes = state.at("outcomes").as_array();
  ASSERT_EQ(outcomes.size(), 2 * per_phase);
  std::set<std::string> judged, answers;
  for (const auto& o : outcomes) {
    judged.insert(std::string(o.at("frame_id").as_string()));
    EXPECT_EQ(o.at("code"), "000000") << json::serialize(o);
    const json::object& reply = o.at("reply").as_object();
    EXPECT_EQ(reply.at("status"), 202) << json::serialize(o);
    EXPECT_FALSE(reply.contains("error")) << json::serialize(o);
    answers.insert(std::string(reply.at("frame_id").as_string()));
  }
  EXPECT_EQ(judged.size(), 2 * per_phase);
  EXPECT_EQ(answers.size(), 2 * per_phase);
  EXPECT_EQ(b->lib->Count(), 2u * kThreads);
  for (const auto& m : state.at("masks").as_array()) EXPECT_EQ(m.at("has_values"), true) << json::serialize(m);

  // A received every answer, each verified with B's key and paired with its request; A's own
  // library judged them as responses and answered none.
  for (int i = 0; i < 200 && ReceivedCount(*a->frames) < 2 * per_phase; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::set<std::string> answered_by;
  a->frames->Each([&](const frames::Frame& f) {
    if (f.direction == frames::kReceived) {
      EXPECT_EQ(f.verification, frames::kValid) << f.id;
      EXPECT_EQ(f.record_direction, "response") << f.id;
    } else {
      EXPECT_FALSE(f.answered_by.empty()) << f.id << " " << f.record_type;
      answered_by.insert(f.answered_by);
    }
  });
  EXPECT_EQ(ReceivedCount(*a->frames), 2 * per_phase);
  EXPECT_EQ(answered_by.size(), 2 * per_phase);
  json::value a_state = State(*a->lib);
  for (int i = 0; i < 200 && a_state.at("outcomes").as_array().size() < 2 * per_phase; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    a_state = State(*a->lib);
  }
  ASSERT_EQ(a_state.at("outcomes").as_array().size(), 2 * per_phase);
  for (const auto& o : a_state.at("outcomes").as_array()) {
    EXPECT_EQ(o.at("no_reply"), "a response: correlated, never answered") << json::serialize(o);
    EXPECT_FALSE(o.as_object().contains("reply"));
  }
  // B verified A's frames with the key it was given.
  b->frames->Each([](const frames::Frame& f) {
    if (f.direction == frames::kReceived) {
      EXPECT_EQ(f.verification, frames::kValid) << f.id;
    }
  });
}

}  // namespace
}  // namespace velk::mask
