/*
 * Tests the frame store against a real log file in a fresh temporary directory, through a
 * TestPlatform that fixes the clock and the random bytes and can make opening, reading or writing
 * fail on demand. Log text is built with Line, Request and Response, so that the head keys of
 * requests match the reference keys of responses. A Store is opened through OpenStore. The tests
 * check replay of the log's tail, appending, request/response pairing, queries, read and
 * verification state, and subscriptions. Tests that check what survives a restart close and reset
 * one store before opening the next on the same log.
 */
#include "frames/store.hpp"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "frames/message.hpp"

namespace velk::frames {
namespace {

namespace fs = std::filesystem;

// A platform with a fixed clock and fixed random bytes; files are real unless a failure is set.
class TestPlatform : public Platform {
 public:
  // 15:30:07.5 at +02:00 is 13:30:07.5 UTC. Ids and timestamps come out in UTC, so Add's ids read
  // "20260827T133007".
  base::Time now = *base::Time::ParseRfc3339("2026-08-27T15:30:07.5+02:00");
  // When set, RandomBytes reports failure, and AddSettlesTheFrameAndAppendsIt expects the id's
  // random part to become "0000".
  bool random_fails = false;
  std::string read_open_error;    // OpenRead fails with this reason
  std::string append_open_error;  // OpenAppend fails with this reason
  std::string write_error;        // writes fail with this reason
  size_t read_error_after = 0;    // when above 0: reading fails after this many bytes
  // CountingAppend counts each write that gets past write_error, before the inner write runs. It
  // is atomic because ConcurrentAddsWriteWholeLines adds frames from four threads.
  std::atomic<int> writes{0};

  base::Time Now() override { return now; }
  bool RandomBytes(unsigned char* out, size_t size) override {
    if (random_fails) return false;
    // The first byte is 0x9c and every later byte is 0x4e. The tests expect these to show up as
    // the "9c4e" ending of generated ids.
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(i == 0 ? 0x9c : 0x4e);
    return true;
  }
  base::Result<std::unique_ptr<ReadFile>> OpenRead(const std::string& path) override {
    // The failure comes before any file is touched. Its text becomes the reason at the end of
    // Store::Open's error, as in "frames: read <path>: permission denied".
    if (!read_open_error.empty()) return base::Fail(base::Error(read_open_error));
    auto file = Platform::OpenRead(path);
    // A failed open is passed through unchanged. The file is wrapped only when a byte limit is
    // set.
    if (!file || read_error_after == 0) return file;
    return std::unique_ptr<ReadFile>(new FailingRead(std::move(*file), read_error_after));
  }
  base::Result<std::unique_ptr<AppendFile>> OpenAppend(const std::string& path) override {
    if (!append_open_error.empty()) return base::Fail(base::Error(append_open_error));
    auto file = Platform::OpenAppend(path);
    if (!file) return file;
    // Every opened append file is wrapped, so write_error is checked on each write rather than at
    // open. A store that opened fine can then start failing appends.
    return std::unique_ptr<AppendFile>(new CountingAppend(std::move(*file), this));
  }

 private:
  class FailingRead : public ReadFile {
   public:
    FailingRead(std::unique_ptr<ReadFile> inner, size_t limit) : inner_(std::move(inner)), left_(limit) {}
    base::Result<size_t> Read(char* buf, size_t size) override {
      // Once the budget is spent, every later read fails with this text, which replay puts into
      // its truncation warning.
      if (left_ == 0) return base::Fail(base::Error("read log: input/output error"));
      // Each request is clamped to the remaining budget, so the read that reaches the limit
      // returns short data instead of failing. For example, a limit of first.size() + 10 lets the
      // whole first line and 10 bytes of the second through.
      auto n = inner_->Read(buf, std::min(size, left_));
      // Only successful reads use up the budget.
      if (n) left_ -= *n;
      return n;
    }
    // Seeking passes straight through and leaves the budget as it is.
    base::Status Seek(uint64_t offset) override { return inner_->Seek(offset); }

   private:
    std::unique_ptr<ReadFile> inner_;
    size_t left_;
  };
  class CountingAppend : public AppendFile {
   public:
    CountingAppend(std::unique_ptr<AppendFile> inner, TestPlatform* p) : inner_(std::move(inner)), p_(p) {}
    // LastByte is not gated by write_error, so the store can still learn whether the log ends in a
    // line feed while writes are set to fail.
    base::Result<std::optional<char>> LastByte() override { return inner_->LastByte(); }
    base::Status Write(std::string_view data) override {
      // write_error is read through p_ on every call, so a test can set it after the store has
      // opened its file.
      if (!p_->write_error.empty()) return base::Fail(base::Error(p_->write_error));
      ++p_->writes;
      return inner_->Write(data);
    }
    base::Status Close() override { return inner_->Close(); }

   private:
    std::unique_ptr<AppendFile> inner_;
    // Not owned. It points at the fixture's platform_, which outlives every store a test opens in
    // its body.
    TestPlatform* p_;
  };
};

// Gives each test an empty temporary directory holding the log path, plus a TestPlatform that the
// store reaches through OpenStore.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "frames_test_XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl then names the directory it created.
    // If it fails, ASSERT stops the test before path_ is used.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "velk-frames.jsonl").string();
  }
  // remove_all also removes a directory that OpenErrors put at the log's path.
  void TearDown() override { fs::remove_all(dir_); }

  // EXPECT is used rather than ASSERT because the helper returns a value. A failed open gives
  // nullptr, so callers ASSERT_TRUE(s) before using it. The streamed s.error() is evaluated only
  // when the expectation fails.
  std::unique_ptr<Store> OpenStore(int tail = 500) {
    auto s = Store::Open(path_, tail, platform_);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }
  void WriteLog(std::string_view text) {
    // Opening the stream truncates any earlier log, which lets loops such as LongLines rewrite the
    // file for each case. Binary mode keeps the bytes exactly as given.
    std::ofstream(path_, std::ios::binary) << text;
  }
  // A missing or unreadable log reads as the empty string.
  std::string ReadLog() { return base::ReadFile(path_).value_or(""); }

  fs::path dir_;
  std::string path_;
  TestPlatform platform_;
};

// A head for request number n between two fixed nodes.
std::string Head(std::string_view type, std::string_view direction, int n, bool from_csu = true) {
  // a runs from CSU-1 to LDU-1, and b runs the other way. Requests use a, and responses use b.
  std::string a = R"("origin_type":"CSU","origin_id":"P:CSU-1","target_type":"LDU","target_id":"P:LDU-1")";
  std::string b = R"("origin_type":"LDU","origin_id":"P:LDU-1","target_type":"CSU","target_id":"P:CSU-1")";
  // Only type, direction and the pagination number n vary. Two heads differ in n, so they give
  // different head keys, and Request(1) always gives the same one.
  return R"({"record_type":")" + std::string(type) + R"(","record_direction":")" + std::string(direction) +
         R"(","record_udt":"2026-08-27T13:30:07Z","record_pagination":)" + std::to_string(n) + "," +
         (from_csu ? a : b) + R"(,"error_code":"000000"})";
}
// The references are null, so a request has no reference keys. It takes part in pairing only as
// the frame being answered.
std::string Request(int n) { return R"({"head":)" + Head("ping", "request", n) + R"(,"references":null})"; }
// A response whose references carry the heads of the given requests.
std::string Response(std::vector<int> requests, int n = 900) {
  std::string refs;
  for (int r : requests) {
    if (!refs.empty()) refs += ',';
    // Each reference embeds exactly the head that Request(r) builds, so the response's reference
    // keys match the head keys of those requests, in the given order.
    refs += R"({"reference_id":"G:x","head":)" + Head("ping", "request", r) + "}";
  }
  // The response's own head uses n = 900 and the reversed nodes, so it never matches a request's
  // head key.
  return R"({"head":)" + Head("ping", "response", n, false) + R"(,"references":[)" + refs + "]}";
}

// Fields left empty here are the ones Add fills in, as AddSettlesTheFrameAndAppendsIt shows.
Frame NewFrame(std::string_view direction, std::string payload, std::string address = "peer:8443") {
  Frame f;
  f.direction = std::string(direction);
  f.payload = std::move(payload);
  f.peer.address = std::move(address);
  return f;
}

// A log line of a frame with this id and payload.
std::string Line(std::string id, std::string_view direction, std::string payload, bool unread = false) {
  // Line builds a frame the way Add would settle it, but with a caller-chosen id and a fixed
  // timestamp, so replayed logs have known ids.
  Frame f = NewFrame(direction, std::move(payload));
  f.id = std::move(id);
  f.ts = *base::Time::ParseRfc3339("2026-08-27T13:30:07Z");
  Description d = Describe(f.payload);
  f.record_type = d.record_type;
  f.record_direction = d.record_direction;
  f.origin = d.origin;
  f.target = d.target;
  f.verification = std::string(kNoKey);
  // The unread flag is written to the line, but replay loads every frame as read, as
  // UnreadableLinesAreCountedAmongTheHeldOnes checks.
  f.unread = unread;
  return ToJson(f) + "\n";
}

std::vector<std::string> Ids(const Store& s) {
  std::vector<std::string> ids;
  // Empty filters and limit 0 list every frame, newest first.
  for (const Meta& m : s.List("", "", 0)) ids.push_back(m.id);
  return ids;
}

// ---------------------------------------------------------------------------------------------
// Replay

TEST_F(StoreTest, ReplayKeepsTheNewestLines) {
  std::string log;
  for (int i = 0; i < 600; ++i) {
    log += Line("f-" + std::to_string(i), kSent, Request(i));
    if (i % 100 == 0) log += "\n   \t\n";  // blank lines do not count
  }
  WriteLog(log);
  // Tails 500, 0 and -3 all hold 500 frames, so a tail of zero or below falls back to 500.
  for (int tail : {500, 0, -3}) {
    auto s = OpenStore(tail);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Len(), 500) << tail;
    auto ids = Ids(*s);
    EXPECT_EQ(ids.front(), "f-599") << "the store's first frame is the file's last line";
    // f-599 down to f-100 is exactly 500 frames.
    EXPECT_EQ(ids.back(), "f-100");
    EXPECT_TRUE(s->Warnings().empty());
  }
  auto s = OpenStore(3);
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"f-599", "f-598", "f-597"}));
}

TEST_F(StoreTest, UnreadableLinesAreCountedAmongTheHeldOnes) {
  // With tail 5, the five non-blank lines from the end are f-4, f-3, f-2, the no-id line and f-1.
  // The blank line does not count, so this sixth line is never decoded.
  std::string log = "{broken\n";  // outside the tail: never decoded, not counted
  log += Line("f-1", kSent, Request(1));
  log += "{\"payload\":{},\"direction\":\"sent\"}\n";  // valid JSON, no id
  log += "{\"id\":\"f-2\",\"payload\":\n";            // broken JSON
  log += "  \n";
  log += "{\"id\":\"f-3\",\"unread\":1}\n";  // wrong type
  // Leading spaces still decode, and a payload that is not JSON is kept as its raw text.
  log += "  " + Line("f-4", kReceived, "not json", true);
  WriteLog(log);
  auto s = OpenStore(5);
  ASSERT_TRUE(s);
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"f-4", "f-1"}));
  // Three of the five held lines are unreadable: the one with no id, the broken JSON and the wrong
  // type.
  EXPECT_EQ(s->Warnings(), (std::vector<std::string>{"3 unreadable line(s) in " + path_ + " were skipped"}));
  auto f4 = s->Get("f-4");
  ASSERT_TRUE(f4);
  EXPECT_FALSE(f4->unread) << "frames load as read";
  EXPECT_EQ(f4->payload, "not json");
  EXPECT_EQ(s->UnreadCount(), 0);
}

// A frame line padded to exactly `size` bytes.
std::string PaddedLine(std::string id, size_t size) {
  std::string head = R"({"id":")" + id + R"(","jwt":")";
  std::string tail = R"("})";
  // size counts the line without its line feed. It must be at least the length of head plus tail,
  // or the subtraction wraps around.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(StoreTest, LongLines) {
  const struct {
    const char* name;
    size_t size;
    bool ends_with_line_feed;
    std::vector<std::string> ids;
    std::vector<std::string> warnings;
  } cases[] = {
      {"longest line loads", kMaxLogLine - 1, true, {"f-3", "big", "f-1"}, {}},
      {"longest last line loads", kMaxLogLine - 1, false, {"big", "f-1"}, {}},
      {"4 MiB line ends reading", kMaxLogLine, true, {"f-1"}, {"frame log truncated while reading: line too long"}},
      {"4 MiB last line ends reading", kMaxLogLine, false, {"f-1"}, {"frame log truncated while reading: line too long"}},
      {"longer line ends reading", kMaxLogLine + 70000, true, {"f-1"}, {"frame log truncated while reading: line too long"}},
  };
  for (const auto& c : cases) {
    std::string log = Line("f-1", kSent, "{}") + PaddedLine("big", c.size);
    // The line feed ends the big line and puts f-3 after it. Without it, the big line is the
    // file's last line.
    if (c.ends_with_line_feed) log += "\n" + Line("f-3", kSent, "{}");
    WriteLog(log);
    auto s = OpenStore();
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(Ids(*s), c.ids) << c.name;
    EXPECT_EQ(s->Warnings(), c.warnings) << c.name;
  }
}

TEST_F(StoreTest, ReadErrorKeepsTheLinesReadSoFar) {
  std::string first = Line("f-1", kSent, "{}");
  WriteLog(first + Line("f-2", kSent, "{}") + Line("f-3", kSent, "{}"));
  // The reader gets the whole f-1 line and 10 bytes of f-2. The partial f-2 is dropped without
  // counting as unreadable, and only the truncation warning appears.
  platform_.read_error_after = first.size() + 10;
  auto s = OpenStore();
  ASSERT_TRUE(s);
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"f-1"}));
  EXPECT_EQ(s->Warnings(), (std::vector<std::string>{"frame log truncated while reading: read log: input/output error"}));
}

TEST_F(StoreTest, MissingLogIsCreated) {
  auto s = OpenStore();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Len(), 0);
  EXPECT_TRUE(s->Warnings().empty());
  // Open creates a missing log instead of failing.
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_EQ(s->LogPath(), path_);
  // The created log must not be writable by others.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::others_write, fs::perms::none);
}

TEST_F(StoreTest, OpenErrors) {
  platform_.read_open_error = "permission denied";
  // The log exists, so the injected OpenRead failure is what Open meets, and it is reported with
  // the verb "read".
  WriteLog("");
  auto s = Store::Open(path_, 500, platform_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "frames: read " + path_ + ": permission denied");

  platform_.read_open_error.clear();
  // Reading now succeeds and opening for append fails, which is reported with the verb "open".
  platform_.append_open_error = "read-only file system";
  s = Store::Open(path_, 500, platform_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "frames: open " + path_ + ": read-only file system");

  // Through the real platform: a directory in the log's place.
  fs::remove(path_);
  fs::create_directory(path_);
  // This overload takes no platform. Only the "frames: " prefix is checked because the operating
  // system's message text varies.
  s = Store::Open(path_, 500);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("frames: ", 0), 0u) << s.error().Text();
}

TEST_F(StoreTest, FramesAddedAfterACutLastLineSurviveTheNextRestart) {
  std::string whole = Line("f-1", kSent, Request(1));
  std::string cut = Line("f-2", kSent, Request(2));
  // Half of the line stays in the log, with no line feed, as a crash mid-write would leave it.
  cut.resize(cut.size() / 2);  // a crash in the middle of the write
  WriteLog(whole + cut);
  std::string added[2];
  {
    auto s = OpenStore();
    ASSERT_TRUE(s);
    // The cut line counts as unreadable.
    EXPECT_EQ(s->Warnings(), (std::vector<std::string>{"1 unreadable line(s) in " + path_ + " were skipped"}));
    for (auto& id : added) {
      Frame f = NewFrame(kReceived, Request(3));
      ASSERT_TRUE(s->Add(f));
      id = f.id;
    }
    EXPECT_TRUE(s->Close());
  }
  // The first whole.size() + cut.size() + 1 bytes must be the old text plus a line feed. The store
  // ends the cut line before appending, so the first added frame starts on its own line.
  EXPECT_EQ(ReadLog().substr(0, whole.size() + cut.size() + 1), whole + cut + "\n");
  auto s = OpenStore();
  ASSERT_TRUE(s);
  // On the next replay the cut line is still unreadable, but both frames appended after it load.
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{added[1], added[0], "f-1"}));
  EXPECT_EQ(s->Warnings(), (std::vector<std::string>{"1 unreadable line(s) in " + path_ + " were skipped"}));
}

TEST_F(StoreTest, OpeningAnIntactLogWritesNothing) {
  std::string log = Line("f-1", kSent, "{}");
  WriteLog(log);
  { auto s = OpenStore(); }
  // An intact log already ends in a line feed, so opening it and dropping the store must leave its
  // bytes unchanged.
  EXPECT_EQ(ReadLog(), log);
}

// ---------------------------------------------------------------------------------------------
// Adding

TEST_F(StoreTest, AddSettlesTheFrameAndAppendsIt) {
  auto s = OpenStore();
  // The subscription is taken before the adds, so it sees one event per Add.
  auto sub = s->Subscribe();
  Frame f = NewFrame(kReceived, Request(7));
  f.unread = true;
  ASSERT_TRUE(s->Add(f));
  // The id is built from "f-", the UTC time of now to the second, a counter within that second
  // (001) and the random suffix.
  EXPECT_EQ(f.id, "f-20260827T133007-001-9c4e");
  EXPECT_EQ(f.ts, platform_.now);
  EXPECT_EQ(f.record_type, "ping");
  EXPECT_EQ(f.record_direction, "request");
  EXPECT_EQ(f.origin, "CSU / P:CSU-1");
  EXPECT_EQ(f.target, "LDU / P:LDU-1");
  EXPECT_EQ(f.verification, "no-key");
  // The head key joins the head's type, direction, time, pagination and both node types and ids
  // with '|'.
  EXPECT_EQ(f.head_key, "ping|request|2026-08-27T13:30:07Z|7|CSU|P:CSU-1|LDU|P:LDU-1");

  // Set values stay; the second id of the same second counts on.
  Frame g = NewFrame(kSent, Request(8));
  // Values that are already set are kept, and Add fills in only the empty ones, such as
  // record_direction here.
  g.record_type = "mine";
  g.origin = "me";
  g.verification = std::string(kSelf);
  ASSERT_TRUE(s->Add(g));
  EXPECT_EQ(g.id, "f-20260827T133007-002-9c4e");
  EXPECT_EQ(g.record_type, "mine");
  EXPECT_EQ(g.record_direction, "request");
  EXPECT_EQ(g.origin, "me");
  EXPECT_EQ(g.verification, "self");

  platform_.random_fails = true;
  Frame h = NewFrame(kSent, "");
  // Worked example: 23:59:59.999 at -01:00 is 2027-01-01T00:59:59.999Z, so the id reads
  // "20270101T005959" with the second cut off. The counter goes on to 003 even though the second
  // differs from the earlier ids. The failed RandomBytes gives "0000".
  h.ts = *base::Time::ParseRfc3339("2026-12-31T23:59:59.999-01:00");
  h.id.clear();
  ASSERT_TRUE(s->Add(h));
  EXPECT_EQ(h.id, "f-20270101T005959-003-0000");

  auto events = sub.Drain();
  ASSERT_EQ(events.size(), 3u);
  // The event type is "frame." followed by the frame's direction. The event carries the frame as
  // added, with unread still true.
  EXPECT_EQ(events[0].type, "frame.received");
  EXPECT_EQ(events[0].frame.id, f.id);
  EXPECT_TRUE(events[0].frame.unread);
  EXPECT_EQ(events[1].type, "frame.sent");

  // The log holds exactly the three ToJson lines, in the order they were added.
  EXPECT_EQ(ReadLog(), ToJson(f) + "\n" + ToJson(g) + "\n" + ToJson(h) + "\n");
  auto got = s->Get(f.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, f.payload);
  EXPECT_FALSE(s->Get("f-unknown"));
}

TEST_F(StoreTest, FailedAppendKeepsTheFrameAndAnnouncesIt) {
  auto s = OpenStore();
  auto sub = s->Subscribe();
  platform_.write_error = "no space left on device";
  Frame f = NewFrame(kSent, "{}");
  auto st = s->Add(f);
  ASSERT_FALSE(st);
  // Add returns the append error, but the frame is still stored and its event is still published.
  EXPECT_EQ(st.error().Text(), "frames: append to " + path_ + ": no space left on device");
  EXPECT_TRUE(s->Get(f.id));
  EXPECT_EQ(sub.Drain().size(), 1u);
}

TEST_F(StoreTest, AddAfterCloseKeepsTheFrameInMemory) {
  auto s = OpenStore();
  ASSERT_TRUE(s->Close());
  Frame f = NewFrame(kSent, "{}");
  // After Close, Add still succeeds and keeps the frame in memory, but nothing reaches the log.
  EXPECT_TRUE(s->Add(f));
  EXPECT_EQ(s->Len(), 1);
  EXPECT_TRUE(s->Close()) << "closing twice succeeds";
  EXPECT_EQ(ReadLog(), "");
}

// ---------------------------------------------------------------------------------------------
// Pairing

TEST_F(StoreTest, ResponsePairsWithTheRequestItReferences) {
  auto s = OpenStore();
  Frame req = NewFrame(kSent, Request(1));
  ASSERT_TRUE(s->Add(req));
  Frame resp = NewFrame(kReceived, Response({1}));
  ASSERT_TRUE(s->Add(resp));
  // Pairing fills in the caller's Frame as well as both stored frames.
  EXPECT_EQ(resp.in_reply_to, req.id);
  EXPECT_EQ(s->Get(req.id)->answered_by, resp.id);
  EXPECT_EQ(s->Get(resp.id)->in_reply_to, req.id);

  // A second response finds the request answered.
  Frame again = NewFrame(kReceived, Response({1}));
  ASSERT_TRUE(s->Add(again));
  // An answered request is no longer a candidate, and it keeps its first answer.
  EXPECT_EQ(again.in_reply_to, "");
  EXPECT_EQ(s->Get(req.id)->answered_by, resp.id);
}

TEST_F(StoreTest, RequestLoggedAfterItsAnswerPairsWithIt) {
  // The peer's automatic answer arrives before this node has logged the request it sent.
  auto s = OpenStore();
  Frame early = NewFrame(kReceived, Response({1}));
  ASSERT_TRUE(s->Add(early));
  // No request with that head is stored yet, so the early response stays unpaired until a request
  // arrives.
  EXPECT_EQ(early.in_reply_to, "");
  Frame other = NewFrame(kReceived, Response({2}));
  ASSERT_TRUE(s->Add(other));
  Frame req = NewFrame(kSent, Request(1));
  ASSERT_TRUE(s->Add(req));
  // The later request finds the waiting response whose reference key equals its head key. The
  // response that references request 2 stays unpaired.
  EXPECT_EQ(req.answered_by, early.id);
  EXPECT_EQ(s->Get(early.id)->in_reply_to, req.id);
  EXPECT_EQ(s->Get(other.id)->in_reply_to, "");

  // A second request with the same head finds the answer taken; a received request never pairs
  // with a received response.
  Frame again = NewFrame(kSent, Request(1));
  ASSERT_TRUE(s->Add(again));
  // early is already taken, so a second request with the same head gets no answer.
  EXPECT_EQ(again.answered_by, "");
  Frame wrong = NewFrame(kReceived, Request(2));
  ASSERT_TRUE(s->Add(wrong));
  EXPECT_EQ(wrong.answered_by, "");

  // The pairing survives a restart.
  ASSERT_TRUE(s->Close());
  s.reset();
  s = OpenStore();
  // Both links survive replay of the log after a restart.
  EXPECT_EQ(s->Get(req.id)->answered_by, early.id);
  EXPECT_EQ(s->Get(early.id)->in_reply_to, req.id);
  EXPECT_EQ(s->Get(again.id)->answered_by, "");
}

TEST_F(StoreTest, PairingNeedsTheOtherDirection) {
  const struct {
    std::string_view request, response;
    bool pairs;
  } cases[] = {
      {kSent, kReceived, true},
      {kReceived, kSent, true},
      {kReceived, kReceived, false},
      {kSent, kSent, false},
  };
  for (const auto& c : cases) {
    // The log is removed so that each case starts from an empty store.
    fs::remove(path_);
    auto s = OpenStore();
    Frame req = NewFrame(c.request, Request(1));
    ASSERT_TRUE(s->Add(req));
    Frame resp = NewFrame(c.response, Response({1}));
    ASSERT_TRUE(s->Add(resp));
    // Only opposite directions pair. Two sent or two received frames never do.
    EXPECT_EQ(resp.in_reply_to, c.pairs ? req.id : "") << c.request << " " << c.response;
    EXPECT_EQ(s->Get(req.id)->answered_by, c.pairs ? resp.id : "");
  }
}

TEST_F(StoreTest, InReplyToMarksThatFrameOnly) {
  auto s = OpenStore();
  Frame req = NewFrame(kReceived, Request(1));
  ASSERT_TRUE(s->Add(req));
  // An unknown id stays and pairs with nothing, although the references would match.
  Frame stray = NewFrame(kSent, Response({1}));
  // An in_reply_to naming an id the store does not hold is kept as it is and turns off matching by
  // references.
  stray.in_reply_to = "f-gone";
  ASSERT_TRUE(s->Add(stray));
  EXPECT_EQ(stray.in_reply_to, "f-gone");
  EXPECT_EQ(s->Get(req.id)->answered_by, "");
  // A known id is marked, whatever the payload.
  Frame reply = NewFrame(kSent, "not json");
  reply.in_reply_to = req.id;
  ASSERT_TRUE(s->Add(reply));
  // A known in_reply_to pairs even though the payload is not JSON and has no references.
  EXPECT_EQ(s->Get(req.id)->answered_by, reply.id);
  // An answered frame keeps its first answer.
  Frame late = NewFrame(kSent, "{}");
  late.in_reply_to = req.id;
  ASSERT_TRUE(s->Add(late));
  EXPECT_EQ(s->Get(req.id)->answered_by, reply.id);
}

TEST_F(StoreTest, LiveResponsePairsWithTheNewestRequest) {
  auto s = OpenStore();
  // Two identical requests (a resend), and an older request for another reference key.
  Frame other = NewFrame(kSent, Request(2));
  Frame first = NewFrame(kSent, Request(1));
  Frame second = NewFrame(kSent, Request(1));
  for (Frame* f : {&other, &first, &second}) ASSERT_TRUE(s->Add(*f));
  // The reference keys name request 2 first; the newest candidate still wins.
  Frame resp = NewFrame(kReceived, Response({2, 1}));
  ASSERT_TRUE(s->Add(resp));
  EXPECT_EQ(resp.in_reply_to, second.id);
  Frame resp2 = NewFrame(kReceived, Response({1, 2}));
  ASSERT_TRUE(s->Add(resp2));
  EXPECT_EQ(resp2.in_reply_to, first.id);
  Frame resp3 = NewFrame(kReceived, Response({1, 2}));
  ASSERT_TRUE(s->Add(resp3));
  // first is taken by resp2, so resp3 gets the only one left, other.
  EXPECT_EQ(resp3.in_reply_to, other.id);
}

TEST_F(StoreTest, ReplayedResponsePairsWithTheOldestRequestBeforeIt) {
  WriteLog(Line("resp-0", kReceived, Response({1})) +  // before any request: unpaired
           Line("req-a", kSent, Request(1)) + Line("req-b", kSent, Request(1)) +
           Line("req-c", kSent, Request(2)) + Line("resp-1", kReceived, Response({2, 1})) +
           Line("resp-2", kReceived, Response({1})) + Line("req-d", kSent, Request(1)));
  auto s = OpenStore();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Get("resp-0")->in_reply_to, "");
  // The candidates before resp-1 are req-a, req-b and req-c. Replay picks the oldest, req-a, even
  // though key 2 is listed first.
  EXPECT_EQ(s->Get("resp-1")->in_reply_to, "req-a") << "oldest candidate, whatever the key order";
  EXPECT_EQ(s->Get("req-a")->answered_by, "resp-1");
  EXPECT_EQ(s->Get("resp-2")->in_reply_to, "req-b");
  EXPECT_EQ(s->Get("req-c")->answered_by, "");
  // After replay a new response takes the newest unanswered request.
  Frame resp = NewFrame(kReceived, Response({1, 2}));
  ASSERT_TRUE(s->Add(resp));
  // req-c and req-d are still unanswered after replay. A live response takes the newest, req-d,
  // and the next one gets req-c.
  EXPECT_EQ(resp.in_reply_to, "req-d");
  Frame resp2 = NewFrame(kReceived, Response({1, 2}));
  ASSERT_TRUE(s->Add(resp2));
  EXPECT_EQ(resp2.in_reply_to, "req-c");
}

TEST_F(StoreTest, ReplayPairsOnlyAmongTheHeldFrames) {
  // A response pairs during reading with a request that a later line then pushes out of the
  // tail; the pairing must not survive, and the broken line counts only while held.
  std::string log = Line("req-a", kSent, Request(1)) + Line("req-b", kSent, Request(1)) +
                    Line("resp-1", kReceived, Response({1})) + "{broken\n" +
                    Line("resp-2", kReceived, Response({1})) + Line("req-c", kSent, Request(2));
  const struct {
    int tail;
    std::vector<std::string> ids;
    std::vector<std::pair<std::string, std::string>> pairs;  // response, request
    int unreadable;
  } cases[] = {
      {6, {"req-c", "resp-2", "resp-1", "req-b", "req-a"}, {{"resp-1", "req-a"}, {"resp-2", "req-b"}}, 1},
      {5, {"req-c", "resp-2", "resp-1", "req-b"}, {{"resp-1", "req-b"}, {"resp-2", ""}}, 1},
      {4, {"req-c", "resp-2", "resp-1"}, {{"resp-1", ""}, {"resp-2", ""}}, 1},
      {2, {"req-c", "resp-2"}, {{"resp-2", ""}}, 0},
  };
  for (const auto& c : cases) {
    WriteLog(log);
    auto s = OpenStore(c.tail);
    ASSERT_TRUE(s);
    EXPECT_EQ(Ids(*s), c.ids) << c.tail;
    for (const auto& [resp, req] : c.pairs) {
      EXPECT_EQ(s->Get(resp)->in_reply_to, req) << c.tail << " " << resp;
      if (!req.empty()) {
        EXPECT_EQ(s->Get(req)->answered_by, resp) << c.tail;
      }
    }
    // With these tails req-a is outside the held lines, so the store must not hold it even though
    // it was read before later lines pushed it out.
    if (c.tail <= 5) {
      EXPECT_FALSE(s->Get("req-a")) << c.tail;
    }
    std::vector<std::string> warnings;
    if (c.unreadable > 0) warnings.push_back("1 unreadable line(s) in " + path_ + " were skipped");
    EXPECT_EQ(s->Warnings(), warnings) << c.tail;
  }
}

TEST_F(StoreTest, ReplayRestoresPairingAndLoggedInReplyTo) {
  auto s = OpenStore();
  Frame req = NewFrame(kReceived, Request(1));
  ASSERT_TRUE(s->Add(req));
  Frame reply = NewFrame(kSent, Response({1}));
  ASSERT_TRUE(s->Add(reply));
  Frame by_id = NewFrame(kSent, "{}");
  Frame req2 = NewFrame(kReceived, Request(5));
  ASSERT_TRUE(s->Add(req2));
  by_id.in_reply_to = req2.id;
  ASSERT_TRUE(s->Add(by_id));
  ASSERT_TRUE(s->Close());
  s.reset();
  s = OpenStore();
  EXPECT_EQ(s->Get(req.id)->answered_by, reply.id);
  EXPECT_EQ(s->Get(reply.id)->in_reply_to, req.id);
  EXPECT_EQ(s->Get(req2.id)->answered_by, by_id.id);
}

// ---------------------------------------------------------------------------------------------
// Queries and read state

TEST_F(StoreTest, ListFilters) {
  auto s = OpenStore();
  std::vector<std::string> ids;
  for (auto [dir, addr] : {std::pair{kSent, "a:1"}, {kReceived, "a:1"}, {kReceived, "b:2"}, {kSent, "b:2"}}) {
    Frame f = NewFrame(dir, "{}", addr);
    ASSERT_TRUE(s->Add(f));
    ids.push_back(f.id);
  }
  auto list = [&](std::string_view dir, std::string_view peer, int limit) {
    std::vector<std::string> out;
    for (const Meta& m : s->List(dir, peer, limit)) out.push_back(m.id);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(list("", "", 0), (V{ids[3], ids[2], ids[1], ids[0]}));
  // Limits 0 and -1 both mean no limit.
  EXPECT_EQ(list("", "", -1), (V{ids[3], ids[2], ids[1], ids[0]}));
  EXPECT_EQ(list("", "", 1), (V{ids[3]}));
  EXPECT_EQ(list("received", "", 0), (V{ids[2], ids[1]}));
  EXPECT_EQ(list("", "a:1", 0), (V{ids[1], ids[0]}));
  // A limit above the number of matches returns just the matches.
  EXPECT_EQ(list("sent", "b:2", 5), (V{ids[3]}));
  EXPECT_EQ(list("sent", "c:3", 0), V{});
}

TEST_F(StoreTest, PeersSummary) {
  auto s = OpenStore();
  auto add = [&](std::string_view dir, std::string addr, std::string name, std::string node, bool unread,
                 const char* ts) {
    Frame f = NewFrame(dir, "{}", std::move(addr));
    f.peer.name = std::move(name);
    f.peer.node_id = std::move(node);
    f.unread = unread;
    f.ts = *base::Time::ParseRfc3339(ts);
    ASSERT_TRUE(s->Add(f));
  };
  add(kReceived, "a:1", "Alpha", "", true, "2026-01-01T10:00:00Z");
  add(kSent, "b:2", "", "CSU / P:B", false, "2026-01-01T12:00:00Z");
  // This is 09:00 UTC, older than Alpha's frame, although it is added later.
  add(kReceived, "a:1", "", "CSU / P:A", false, "2026-01-01T11:00:00+02:00");  // 09:00Z, older
  add(kReceived, "b:2", "Beta", "", true, "2026-01-01T08:00:00Z");

  auto all = s->Peers("");
  ASSERT_EQ(all.size(), 2u);
  // Peers are ordered by their newest frame. b:2's newest is 12:00Z and a:1's is 10:00Z, so b:2
  // comes first.
  EXPECT_EQ(all[0].address, "b:2");
  EXPECT_EQ(all[0].name, "Beta");
  EXPECT_EQ(all[0].node_id, "CSU / P:B");
  EXPECT_EQ(all[0].count, 2);
  EXPECT_EQ(all[0].unread, 1);
  // last is the greatest timestamp among the peer's frames, not the one added last.
  EXPECT_EQ(all[0].last.Format(), "2026-01-01T12:00:00Z");
  EXPECT_EQ(all[1].address, "a:1");
  EXPECT_EQ(all[1].name, "Alpha");
  // name and node_id are taken from whichever of the peer's frames carries a value: Alpha from one
  // frame and CSU / P:A from another.
  EXPECT_EQ(all[1].node_id, "CSU / P:A");
  EXPECT_EQ(all[1].count, 2);
  EXPECT_EQ(all[1].last.Format(), "2026-01-01T10:00:00Z");

  auto received = s->Peers("received");
  ASSERT_EQ(received.size(), 2u);
  // Received only: a:1 has two frames with the newest at 10:00Z, and b:2 has one at 08:00Z. b:2's
  // node_id came from a sent frame, so it is empty here.
  EXPECT_EQ(received[0].address, "a:1");
  EXPECT_EQ(received[1].address, "b:2");
  EXPECT_EQ(received[1].node_id, "");
  base::JsonWriter w;
  WriteJson(w, received[1]);
  // The empty node_id is left out of the JSON.
  EXPECT_EQ(w.View(), R"({"address":"b:2","name":"Beta","count":1,"unread":1,"last":"2026-01-01T08:00:00Z"})");
}

TEST_F(StoreTest, ReadStateAndVerification) {
  auto s = OpenStore();
  Frame a = NewFrame(kReceived, "{}");
  a.unread = true;
  // b copies a with an empty id, so both get their own ids and both stay unread.
  Frame b = a;
  ASSERT_TRUE(s->Add(a));
  ASSERT_TRUE(s->Add(b));
  auto sub = s->Subscribe();
  EXPECT_EQ(s->UnreadCount(), 2);
  EXPECT_EQ(s->Len(), 2);

  EXPECT_TRUE(s->MarkRead(a.id));
  // MarkRead returns false when nothing changes: the frame is already read or the id is unknown.
  EXPECT_FALSE(s->MarkRead(a.id));
  EXPECT_FALSE(s->MarkRead("f-unknown"));
  EXPECT_EQ(s->UnreadCount(), 1);
  auto events = sub.Drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "frame.updated");
  EXPECT_EQ(events[0].frame.id, a.id);
  EXPECT_FALSE(events[0].frame.unread);

  // MarkAllRead returns how many frames changed. When that count is 0, it publishes nothing.
  EXPECT_EQ(s->MarkAllRead(), 1);
  EXPECT_EQ(s->MarkAllRead(), 0);
  events = sub.Drain();
  ASSERT_EQ(events.size(), 1u) << "nothing published when nothing changed";
  // The event for MarkAllRead carries an empty frame.
  EXPECT_EQ(ToJson(events[0]),
            R"({"type":"frame.updated","frame":{"id":"","ts":"0001-01-01T00:00:00Z","direction":"",)"
            R"("peer":{"address":""},"record_type":"","record_direction":"","origin":"","target":"",)"
            R"("verification":"","unread":false}})");
  EXPECT_EQ(s->UnreadCount(), 0);

  // Add settled a's verification to no-key, so setting the same value is no change and is reported
  // as false.
  EXPECT_FALSE(s->SetVerification(a.id, "no-key"));
  EXPECT_TRUE(s->SetVerification(a.id, "valid"));
  EXPECT_FALSE(s->SetVerification("f-unknown", "valid"));
  events = sub.Drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].frame.verification, "valid");
  EXPECT_EQ(s->Get(a.id)->verification, "valid");
}

TEST_F(StoreTest, EachWalksNewestFirst) {
  auto s = OpenStore();
  std::vector<std::string> added;
  for (int i = 0; i < 3; ++i) {
    Frame f = NewFrame(kSent, "{}");
    ASSERT_TRUE(s->Add(f));
    // Each id is inserted at the front, so added ends up newest first, the order Each must walk
    // in.
    added.insert(added.begin(), f.id);
  }
  std::vector<std::string> seen;
  s->Each([&](const Frame& f) { seen.push_back(f.id); });
  EXPECT_EQ(seen, added);
}

// ---------------------------------------------------------------------------------------------
// Subscriptions

TEST_F(StoreTest, StalledSubscriberMissesEventsBeyondItsQueue) {
  auto s = OpenStore();
  int notified = 0;
  auto stalled = s->Subscribe([&] { ++notified; });
  auto reader = s->Subscribe();
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    Frame f = NewFrame(kSent, "{}");
    ASSERT_TRUE(s->Add(f));
    ids.push_back(f.id);
    auto e = reader.TryPop();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->frame.id, f.id);
  }
  // The stalled subscriber is notified only for events that enter its queue, and 32 fit.
  EXPECT_EQ(notified, 32) << "notified for each queued event only";
  auto events = stalled.Drain();
  ASSERT_EQ(events.size(), kEventQueueSize);
  EXPECT_EQ(events.front().frame.id, ids[0]);
  // The queue keeps the oldest 32 events and drops the later ones. Meanwhile reader, popped after
  // every add, misses nothing.
  EXPECT_EQ(events.back().frame.id, ids[31]);
  // Room again: the next event arrives.
  s->Publish(Event{std::string(kMaskUpdated), {}});
  auto e = stalled.TryPop();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "mask.updated");
  EXPECT_FALSE(stalled.TryPop());
  // Dropped events do not end the subscription.
  EXPECT_FALSE(stalled.Ended());
}

TEST_F(StoreTest, CancelActsOnce) {
  auto s = OpenStore();
  int notified = 0;
  auto sub = s->Subscribe([&] { ++notified; });
  auto other = s->Subscribe();
  s->Publish(Event{std::string(kMaskUpdated), {}});
  // The second Cancel does nothing.
  sub.Cancel();
  sub.Cancel();
  s->Publish(Event{std::string(kMaskUpdated), {}});
  // The notification after Cancel is not sent, so the count stays at 1.
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(sub.TryPop()) << "events queued before cancelling stay readable";
  EXPECT_FALSE(sub.TryPop());
  EXPECT_TRUE(sub.Ended());
  EXPECT_EQ(other.Drain().size(), 2u) << "the other subscription is untouched";
  EXPECT_FALSE(other.Ended());
}

TEST_F(StoreTest, CloseEndsEverySubscription) {
  auto s = OpenStore();
  int notified = 0;
  auto a = s->Subscribe([&] { ++notified; });
  auto b = s->Subscribe([&] { ++notified; });
  s->Publish(Event{std::string(kMaskUpdated), {}});
  EXPECT_EQ(notified, 2);
  ASSERT_TRUE(s->Close());
  // Close notifies each subscriber one more time, so the count goes from 2 to 4.
  EXPECT_EQ(notified, 4) << "told once more that the queue ended";
  // A subscription reports Ended only once its queue is empty.
  EXPECT_FALSE(a.Ended()) << "one event still queued";
  EXPECT_TRUE(a.TryPop());
  EXPECT_TRUE(a.Ended());
  EXPECT_EQ(b.Drain().size(), 1u);
  EXPECT_TRUE(b.Ended());
  a.Cancel();  // after Close: nothing happens
  a.Cancel();
  s->Publish(Event{std::string(kMaskUpdated), {}});
  // After Close, Publish reaches no one, Cancel does nothing, and a new subscription starts
  // already ended.
  EXPECT_EQ(notified, 4);
  auto late = s->Subscribe([&] { ++notified; });
  EXPECT_TRUE(late.Ended());
}

TEST_F(StoreTest, SubscriptionOutlivesTheStore) {
  Subscription sub;
  {
    auto s = OpenStore();
    sub = s->Subscribe();
    s->Publish(Event{std::string(kMaskUpdated), {}});
  }
  // The event published before the store was destroyed can still be read, and the subscription
  // then reports that it ended.
  EXPECT_TRUE(sub.TryPop());
  EXPECT_TRUE(sub.Ended());
  sub.Cancel();
}

TEST_F(StoreTest, ConcurrentAddsWriteWholeLines) {
  auto s = OpenStore();
  std::atomic<int> woken{0};
  auto sub = s->Subscribe([&] { ++woken; });
  std::vector<std::thread> threads;
  constexpr int kThreads = 4, kEach = 150;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Sent responses and received requests from other threads can pair with each other while
        // Add, List and Drain run at the same time.
        Frame f = NewFrame(t % 2 ? kSent : kReceived, t % 2 ? Response({i}) : Request(i));
        EXPECT_TRUE(s->Add(f));
        (void)s->List("", "", 5);
        (void)sub.Drain();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(s->Len(), kThreads * kEach);
  ASSERT_TRUE(s->Close());
  s.reset();
  // The tail must cover all 600 frames. No warnings means every appended line was whole and
  // readable.
  s = OpenStore(kThreads * kEach);
  EXPECT_EQ(s->Len(), kThreads * kEach);
  EXPECT_TRUE(s->Warnings().empty());
  std::set<std::string> ids;
  s->Each([&](const Frame& f) { ids.insert(f.id); });
  // Ids stay unique even when many frames are added from different threads in the same second.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach)) << "ids are unique";
}

}  // namespace
}  // namespace velk::frames
