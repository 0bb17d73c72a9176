/*
 * Drives the mask routes through a real Router with a captured reply and checks the web overlay.
 * The Routes fixture opens a frame store in a per-process temporary directory and builds a Library
 * on it. It registers the routes, feeds two received requests through Respond, then subscribes to
 * the store so each case can count its "mask.updated" events. Table cases in one test run in order
 * on the same library, so later cases see the state earlier ones left. The overlay tests use small
 * in-memory file trees and the embedded trees with a library built without a store.
 */
#include "mask/http.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/embedded.hpp"
#include "base/file.hpp"
#include "mask/library.hpp"
#include "mask/testing.hpp"

namespace velk::mask {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Keeps the one reply in response; StartStream returns null since the handlers shown only call
// Reply.
class FakeExchange : public https::Exchange {
 public:
  explicit FakeExchange(https::Request r) : req_(std::move(r)) {}
  const https::Request& request() const override { return req_; }
  void Reply(https::Response r) override { response = std::move(r); }
  std::shared_ptr<https::Stream> StartStream(int, https::Headers) override { return nullptr; }
  https::Response response;

 private:
  https::Request req_;
};

// Matches the name exactly and returns the first hit. An absent header reads as the empty string,
// which is how error replies are checked for having no Cache-Control.
std::string Header(const https::Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs apart; remove_all first clears anything left by an
    // earlier run with the same id.
    dir_ = fs::temp_directory_path() / ("mask_http_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto store = frames::Store::Open((dir_ / "velk-frames.jsonl").string(), 500);
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
    auto lib = New(testing::Cat(), store_.get(), "LDU", "P:LDU-1", {});
    ASSERT_TRUE(lib) << lib.error().Text();
    lib_ = *lib;
    lib_->Routes(router_);
    ASSERT_TRUE(lib_->Respond(testing::Received(testing::Example("mask_output_request"), "f-1")));
    ASSERT_TRUE(lib_->Respond(testing::Received(testing::Example("mask_output_request", "example_meter"), "f-2")));
    // Subscribing after the setup calls keeps what they publish out of the first Events() count,
    // which the cases expect to be zero.
    sub_ = store_->Subscribe();
  }
  void TearDown() override {
    sub_.Cancel();
    // The library holds the raw store pointer given to New, so it is released before the store.
    lib_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  // target and path get the same string because no query is used. A handler that never replied
  // would leave a default response here.
  https::Response Serve(std::string method, std::string path, std::string body = "") {
    https::Request req;
    req.method = std::move(method);
    req.target = path;
    req.path = path;
    req.body = std::move(body);
    auto ex = std::make_shared<FakeExchange>(req);
    router_.Serve(ex);
    return ex->response;
  }

  int Events() {
    int n = 0;
    // Drain empties the subscription, so each call counts only events since the previous call.
    for (const auto& e : sub_.Drain()) n += e.type == "mask.updated";
    return n;
  }

  fs::path dir_;
  std::unique_ptr<frames::Store> store_;
  std::shared_ptr<Library> lib_;
  httpapi::Router router_;
  frames::Subscription sub_;
};

TEST_F(Routes, State) {
  auto res = Serve("GET", "/api/mask/state");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, *lib_->MarshalState()) << "the bytes as they are, no line feed";
  EXPECT_EQ(Header(res, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(Header(res, "Cache-Control"), "no-store");
}

TEST_F(Routes, Active) {
  const struct {
    const char* name;
    std::string body;
    int status;
    std::string answer;
    int events;
  } cases[] = {
      {"empty body", "", 400, R"({"error":"could not read the request: incomplete JSON"})", 0},
      {"cut short", R"({"mask_id":"I:1)", 400, R"({"error":"could not read the request: incomplete JSON"})", 0},
      {"not JSON", "mask_id=I:1000", 400, R"({"error":"could not read the request: syntax error"})", 0},
      {"wrong shape", "[1]", 400, R"({"error":"could not read the request: expected object, got array"})", 0},
      {"wrong member type", R"({"mask_id":1000})", 400,
       R"({"error":"could not read the request: mask_id: expected string, got number"})", 0},
      {"unknown id", R"({"mask_id":"I:9"})", 404, R"({"error":"no mask \"I:9\" in the library"})", 0},
      {"no id", "{}", 404, R"({"error":"no mask \"\" in the library"})", 0},
      {"known id", R"({"mask_id":"I:1000","other":1})", 200, R"({"active":"I:1000"})", 1},
      {"known id, any case, trailing bytes ignored", R"({"MASK_ID":"I:1200"} and more)", 200,
       R"({"active":"I:1200"})", 1},
  };
  for (const auto& c : cases) {
    auto res = Serve("POST", "/api/mask/active", c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.answer + "\n") << c.name;
    EXPECT_EQ(Header(res, "Content-Type"), "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(Header(res, "Cache-Control"), c.status == 200 ? "no-store" : "") << c.name;
    EXPECT_EQ(Events(), c.events) << c.name;
  }
  // The last accepted case wins: I:1000 was set first, then I:1200.
  EXPECT_EQ(json::parse(*lib_->MarshalState()).at("active"), "I:1200");
}

TEST_F(Routes, Settings) {
  const struct {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"nothing given", "{}", 200, R"({"auto_reply":true,"strict":true})"},
      {"null body", "null", 200, R"({"auto_reply":true,"strict":true})"},
      {"only strict", R"({"strict":false})", 200, R"({"auto_reply":true,"strict":false})"},
      {"null counts as not given", R"({"strict":null,"Auto_Reply":false})", 200,
       R"({"auto_reply":false,"strict":false})"},
      {"wrong type", R"({"strict":"yes"})", 400,
       R"({"error":"could not read the request: strict: expected boolean, got string"})"},
  };
  // State carries over. "null counts as not given" keeps strict false from "only strict" and sets
  // auto_reply false, giving {"auto_reply":false,"strict":false}, which the final check reads
  // back.
  for (const auto& c : cases) {
    auto res = Serve("PUT", "/api/mask/settings", c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.answer + "\n") << c.name;
    // Every accepted request publishes one event, even "{}" that changes nothing; a 400 publishes
    // none.
    EXPECT_EQ(Events(), c.status == 200 ? 1 : 0) << c.name;
  }
  EXPECT_EQ(lib_->CurrentSettings(), (Settings{false, false}));
}

TEST_F(Routes, BodiesAreReadUpTo64KiB) {
  https::Request head;
  head.method = "POST";
  head.path = "/api/mask/active";
  // BodyLimit reports the limit registered for a method and path, before any body is read.
  EXPECT_EQ(router_.BodyLimit(head), kBodyLimit);
  head.method = "PUT";
  head.path = "/api/mask/settings";
  EXPECT_EQ(router_.BodyLimit(head), kBodyLimit);
  // A value not complete within the bytes kept is unreadable.
  std::string cut = R"({"mask_id":")" + std::string(kBodyLimit, 'x');
  // The 12-byte prefix plus 65536 x's is cut back to exactly kBodyLimit bytes. The string value
  // never closes, so decoding reports incomplete JSON and the route answers 400.
  cut.resize(kBodyLimit);
  EXPECT_EQ(Serve("POST", "/api/mask/active", cut).status, 400);
}

TEST(DecodeFirstValue, ReadsOneValue) {
  // Leading space is skipped and the second object ignored, while "  " holds no value at all.
  EXPECT_EQ(base::ToJson(*DecodeFirstValue(R"( {"a":1} {"b":2})")), R"({"a":1})");
  EXPECT_EQ(base::ToJson(*DecodeFirstValue("5")), "5");
  EXPECT_EQ(DecodeFirstValue("  ").error().Text(), "incomplete JSON");
  EXPECT_EQ(DecodeFirstValue("{]").error().Text(), "syntax error");
}

// --- The web overlay ---

const char kIndex[] =
    "<!doctype html>\n<html>\n  <head>\n    <title>velk</title>\n  </head>\n  <body></body>\n</html>\n";
const char kExtended[] =
    "<!doctype html>\n<html>\n  <head>\n    <title>velk</title>\n"
    "    <link rel=\"stylesheet\" href=\"/mask.css\" />\n"
    "    <script type=\"module\" src=\"/js/mask-app.js\"></script>\n"
    "  </head>\n  <body></body>\n</html>\n";

// Uses a null store; these tests only call Web.
std::shared_ptr<Library> Plain() {
  auto lib = New(testing::Cat(), nullptr, "LDU", "P:LDU-1", {});
  EXPECT_TRUE(lib);
  return *lib;
}

TEST(Web, LaysTheMaskViewOverTheApplication) {
  const base::FileEntry app_files[] = {
      {"index.html", kIndex}, {"js/app.js", "app"}, {"mask.css", "the app's own"}, {"css/app.css", "css"}};
  const base::FileEntry mask_files[] = {
      {"mask.css", "mask css"}, {"js/mask-app.js", "mask app"}, {"js/mask-render.js", "render"},
      {"index.html", "not this one"}};
  base::FileTree app(app_files);
  base::FileTree view(mask_files);
  auto lib = Plain();
  // mask.css is in both trees and the view's copy must win. The view's own index.html must give
  // way to the extended application index.
  auto web = lib->Web(app, view);
  ASSERT_TRUE(web) << web.error().Text();
  EXPECT_EQ(*web->ReadFile("index.html"), kExtended);
  EXPECT_EQ(*web->ReadFile("mask.css"), "mask css");
  EXPECT_EQ(*web->ReadFile("js/mask-app.js"), "mask app");
  EXPECT_EQ(*web->ReadFile("js/mask-render.js"), "render");
  EXPECT_EQ(*web->ReadFile("js/app.js"), "app");
  EXPECT_EQ(*web->ReadFile("css/app.css"), "css");
  // Each name appears once, sorted, with the extended index included.
  EXPECT_EQ(web->Files(), (std::vector<std::string_view>{"css/app.css", "index.html", "js/app.js", "js/mask-app.js",
                                                         "js/mask-render.js", "mask.css"}));
  EXPECT_FALSE(web->ReadFile("nothing.js"));

  // A second overlay leaves the first one's index intact.
  auto again = lib->Web(app, view);
  ASSERT_TRUE(again);
  // Reads the first tree, not the second, to show the second call left its index readable.
  EXPECT_EQ(*web->ReadFile("index.html"), kExtended);
}

TEST(Web, Errors) {
  const base::FileEntry no_index[] = {{"js/app.js", "app"}};
  const base::FileEntry no_head[] = {{"index.html", "<!doctype html><title>x</title>"}};
  const base::FileEntry none[] = {{"mask.css", "x"}};
  // The top tree has no index, which Web never reads from it.
  base::FileTree top(none);
  auto lib = Plain();
  auto a = lib->Web(base::FileTree(no_index), top);
  ASSERT_FALSE(a);
  // Wrap puts its prefix before the tree's own error, and Is still finds ErrNotExist through the
  // wrap.
  EXPECT_EQ(a.error().Text(), "mask: index.html: open index.html: file does not exist");
  EXPECT_TRUE(base::Is(a.error(), base::ErrNotExist));
  auto b = lib->Web(base::FileTree(no_head), top);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "mask: index.html has no </head> to extend");
}

TEST(Web, ExtendIndex) {
  EXPECT_EQ(*ExtendIndex(kIndex), kExtended);
  // Only the first closing tag with two spaces before it is extended.
  EXPECT_EQ(*ExtendIndex("a\n  </head>\n  </head>"),
            "a\n    <link rel=\"stylesheet\" href=\"/mask.css\" />\n"
            "    <script type=\"module\" src=\"/js/mask-app.js\"></script>\n  </head>\n  </head>");
  // Without that indent the lines still go before the first closing tag.
  EXPECT_EQ(*ExtendIndex("<head><title>x</title></head>"),
            "<head><title>x</title>    <link rel=\"stylesheet\" href=\"/mask.css\" />\n"
            "    <script type=\"module\" src=\"/js/mask-app.js\"></script>\n</head>");
  // An opening tag alone offers no closing tag to insert before.
  EXPECT_EQ(ExtendIndex("<head>").error().Text(), "mask: index.html has no </head> to extend");
}

TEST(Web, BuiltInTrees) {
  auto lib = Plain();
  auto index = embedded::Web().ReadFile("index.html");
  ASSERT_TRUE(index);
  auto web = lib->Web();
  // Both outcomes are checked, so the test holds whether or not the embedded index has a head yet.
  if (index->find("</head>") == std::string_view::npos) {
    // The application's index is still a placeholder without a head to extend.
    ASSERT_FALSE(web);
    EXPECT_EQ(web.error().Text(), "mask: index.html has no </head> to extend");
    return;
  }
  ASSERT_TRUE(web) << web.error().Text();
  EXPECT_EQ(*web->ReadFile("index.html"), *ExtendIndex(*index));
  // Every mask file other than the index must pass through byte for byte.
  for (std::string_view path : embedded::MaskWeb().Files()) {
    if (path != "index.html") {
      EXPECT_EQ(*web->ReadFile(path), *embedded::MaskWeb().ReadFile(path)) << path;
    }
  }
}

}  // namespace
}  // namespace velk::mask
