/*
 * Tests NormalizeAddress against a table, then drive Store through real files in a fresh directory
 * per test. The fixture opens stores with a clock that the test moves by hand. Tests write files
 * by hand with Spit, read them back with Slurp, and compare exact text, warnings and error texts.
 * Many tests reopen the store to check what reached the disk. Because the clock is read at each
 * Remember, a test assigns clock_ before the call it wants timed.
 */
#include "peers/peers.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.hpp"

namespace velk::peers {
namespace {

namespace fs = std::filesystem;

// A failed read yields "<missing>" rather than an error, so a comparison against expected content
// still fails and shows what was found.
std::string Slurp(const fs::path& path) {
  base::Result<std::string> data = base::ReadFile(path);
  return data ? *data : std::string("<missing>");
}

// Binary mode keeps the bytes exactly as given. The temporary stream is closed at the end of the
// statement, before the next Open reads the file.
void Spit(const fs::path& path, std::string_view data) { std::ofstream(path, std::ios::binary) << data; }

// Whole-second times. The fixture's default of 1'700'000'000 appears in the file as
// "2023-11-14T22:13:20Z", as the round-trip test checks.
base::Time At(int64_t unix_seconds) { return base::Time::FromUnix(unix_seconds, 0, 0); }

// A fresh P-384 public key in PEM form, with its kid.
struct TestKey {
  std::string pem;
  std::string kid;
};
// EXPECT rather than ASSERT is used because gtest's ASSERT macros only compile in functions
// returning void.
TestKey NewKey() {
  base::Result<jws::PrivateKey> key = jws::GenerateKey();
  EXPECT_TRUE(key);
  // The kid is computed here from the key pair, and tests compare it with the kid the store
  // computes from the public PEM alone, so the two must agree.
  return {*jws::EncodePublicKeyPEM(key->Public()), *jws::Kid(*key)};
}

// The names in a list, in its order.
std::vector<std::string> Names(const std::vector<Peer>& peers) {
  std::vector<std::string> out;
  for (const Peer& p : peers) out.push_back(p.name);
  return out;
}

// A temporary data directory, and a clock the test moves by hand.
class PeersTest : public ::testing::Test {
 protected:
  // The directory name carries the process id and the test name, so concurrently running test
  // processes and tests do not share files. remove_all first clears what a crashed earlier run
  // left behind.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("velk-peers-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Uses the same name as kFileName, because warnings quote the file name and tests match
    // "velk-peers.json" in them.
    path_ = dir_ / "velk-peers.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Store> Open() {
    // The lambda returns clock_ as it is at each call, so assigning clock_ between calls changes
    // the time the store sees.
    base::Result<std::unique_ptr<Store>> s = Store::Open(path_.string(), [this] { return clock_; });
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  fs::path dir_;
  fs::path path_;
  // 1'700'000'000 seconds is written to the file as "2023-11-14T22:13:20Z".
  base::Time clock_ = At(1'700'000'000);  // read by Remember; set between calls
};

TEST(NormalizeAddress, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  https://10.0.0.7:8443/velk?x=1 \t", "10.0.0.7:8443"},
      {"NODE-A:8443", "node-a:8443"},
      {"[FE80::1]:8443/", "[fe80::1]:8443"},
      {"NODE-A", "node-a"},
      {"::1", "::1"},
      {"", ""},
      {"   ", ""},
      {"http://Peer.Example:8080/", "peer.example:8080"},
      {"https://http://h:1", "h:1"},            // both schemes, in that order
      {"HTTPS://h:1", "https:"},               // schemes match in lower case only; cut at "/"
      {"h:1#frag", "h:1"},
      {"h:1?q", "h:1"},
      {"Host:", "host:"},                      // an empty port still splits
      {"[::1]", "[::1]"},                       // brackets without port: no split, kept
      {"FE80::1:8443", "fe80::1:8443"},         // several colons outside brackets: no split
      {"[FE80::1]x:8443", "[fe80::1]x:8443"},   // junk between bracket and port
      {"a]b:1", "a]b:1"},                       // a stray bracket does not split
      {"h:PORT", "h:PORT"},                     // the port is kept as it is
  };
  // The message names the input so a failing row can be told apart.
  for (const Case& c : cases) EXPECT_EQ(NormalizeAddress(c.in), c.want) << "input " << c.in;
}

TEST_F(PeersTest, MissingFileIsAnEmptyDirectoryAndNotCreated) {
  auto s = Open();
  EXPECT_TRUE(s->List().empty());
  EXPECT_TRUE(s->Warnings().empty());
  EXPECT_EQ(s->Path(), path_.string());
  // Open only reads, so the file appears only at the first write.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(PeersTest, FileRoundTripAndExactFormat) {
  TestKey k = NewKey();
  {
    auto s = Open();
    Peer b{.name = "beta", .address = "HTTPS://x"};  // odd but legal: normalised to "https:"
    // Saved first, yet written second, since the file is sorted by name.
    ASSERT_TRUE(s->Save("", b));
    auto a = s->Save("", Peer{.name = "  alpha ", .address = " https://Peer.Example:8443/velk ",
                              .public_key_pem = "\n" + k.pem + "  ", .node_id = "LDU / P:A"});
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->name, "alpha");
    EXPECT_EQ(a->address, "peer.example:8443");
    // The generated PEM ends in one white-space character that trimming removes.
    EXPECT_EQ(a->public_key_pem, k.pem.substr(0, k.pem.size() - 1));  // trimmed
    EXPECT_EQ(a->kid, k.kid);
    EXPECT_TRUE(a->HasKey());
    // The address is known and node_id is already set, so only last_seen changes. It comes right
    // after a write and may be held back. The closing brace destroys the store, which flushes, so
    // the file checked below has the time.
    s->Remember("peer.example:8443", "ignored, node_id is set");
  }
  std::string pem_json = k.pem.substr(0, k.pem.size() - 1);
  // Turns each line feed into the two-character JSON escape. Stepping by 2 skips past the inserted
  // pair.
  for (size_t i = 0; (i = pem_json.find('\n', i)) != std::string::npos; i += 2) pem_json.replace(i, 1, "\\n");
  // The exact layout: two-blank indent, fixed member order, empty optional members omitted,
  // last_seen always present, and a final line feed.
  EXPECT_EQ(Slurp(path_), "{\n"
                          "  \"peers\": [\n"
                          "    {\n"
                          "      \"name\": \"alpha\",\n"
                          "      \"address\": \"peer.example:8443\",\n"
                          "      \"public_key_pem\": \"" + pem_json + "\",\n"
                          "      \"node_id\": \"LDU / P:A\",\n"
                          "      \"kid\": \"" + k.kid + "\",\n"
                          "      \"last_seen\": \"2023-11-14T22:13:20Z\"\n"
                          "    },\n"
                          "    {\n"
                          "      \"name\": \"beta\",\n"
                          "      \"address\": \"https:\",\n"
                          "      \"last_seen\": \"0001-01-01T00:00:00Z\"\n"
                          "    }\n"
                          "  ]\n"
                          "}\n");
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms(0644));

  auto again = Open();
  EXPECT_TRUE(again->Warnings().empty());
  std::optional<Peer> a = again->Get("alpha");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->HasKey());
  EXPECT_EQ(a->kid, k.kid);
  EXPECT_EQ(a->node_id, "LDU / P:A");
  EXPECT_EQ(a->last_seen, At(1'700'000'000));
  // alpha was seen and beta never was, so alpha comes first by time; the names agree anyway.
  EXPECT_EQ(Names(again->List()), (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(PeersTest, TimesKeepTheirZoneThroughTheFile) {
  // A zone offset and milliseconds must come back unchanged when another Save rewrites the file.
  Spit(path_, R"({"peers":[{"name":"n","address":"h:1","last_seen":"2024-01-02T03:04:05.123+01:00"}]})");
  auto s = Open();
  ASSERT_TRUE(s->Save("", Peer{.name = "other", .address = "h:2"}));
  EXPECT_NE(Slurp(path_).find("\"last_seen\": \"2024-01-02T03:04:05.123+01:00\""), std::string::npos) << Slurp(path_);
}

TEST_F(PeersTest, EmptyDirectoryIsWrittenWithAnEmptyArray) {
  auto s = Open();
  ASSERT_TRUE(s->Save("", Peer{.name = "a", .address = "h:1"}));
  base::Result<bool> gone = s->Delete("a");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  // An empty directory is still written, with "[]" on the same line as its member name.
  EXPECT_EQ(Slurp(path_), "{\n  \"peers\": []\n}\n");
}

TEST_F(PeersTest, DamagedFileStartsEmptyWithAWarningAndIsLeftAlone) {
  struct Case {
    const char* name;
    const char* content;
    const char* reason;
  };
  const Case cases[] = {
      {"cut short", R"({"peers":[{"name":"a")", "velk-peers.json is not valid JSON (incomplete JSON)"},
      {"array at top", "[]", "velk-peers.json is not valid JSON (cannot read array into the peer file object)"},
      {"peers not an array", R"({"peers":{}})", "velk-peers.json is not valid JSON (member \"peers\" is object, expected array)"},
      {"entry not an object", R"({"peers":[1]})", "velk-peers.json is not valid JSON (peers[0] is number, expected object)"},
      {"name not text", R"({"peers":[{"name":"a","address":"h:1"},{"name":7}]})",
       "velk-peers.json is not valid JSON (peers[1]: member \"name\" is number, expected string)"},
      {"bad time", R"({"peers":[{"name":"a","address":"h:1","last_seen":"yesterday"}]})",
       "velk-peers.json is not valid JSON (peers[0]: member \"last_seen\": parsing time \"yesterday\""},
  };
  for (const Case& c : cases) {
    Spit(path_, c.content);
    auto s = Open();
    EXPECT_TRUE(s->List().empty()) << c.name;
    ASSERT_EQ(s->Warnings().size(), 1u) << c.name;
    // starts_with, because the "bad time" reason continues past the expected prefix.
    EXPECT_TRUE(s->Warnings()[0].starts_with(c.reason)) << c.name << ": " << s->Warnings()[0];
    EXPECT_TRUE(s->Warnings()[0].ends_with("); starting with no known peers")) << c.name;
    // Open never writes, so the damaged file stays byte for byte.
    EXPECT_EQ(Slurp(path_), c.content) << c.name;
  }
}

TEST_F(PeersTest, NullsAndUnknownMembersAreTolerated) {
  // Shows that member names match regardless of case, that null entries are skipped, that a null
  // kid counts as missing, and that unknown members are ignored.
  Spit(path_, R"({"PEERS":[null,{"Name":"a","ADDRESS":"h:1","kid":null,"extra":[1,2]}],"more":true})");
  auto s = Open();
  EXPECT_TRUE(s->Warnings().empty());
  EXPECT_EQ(Names(s->List()), std::vector<std::string>{"a"});
}

TEST_F(PeersTest, EntriesAreCleanedOnLoadAndAtTheNextWrite) {
  TestKey k = NewKey();
  TestKey k2 = NewKey();
  std::string pem = k.pem;
  std::string pem2 = k2.pem;
  for (std::string* p : {&pem, &pem2}) {
    // Escapes the PEM line feeds so the text can sit inside a JSON string.
    for (size_t i = 0; (i = p->find('\n', i)) != std::string::npos; i += 2) p->replace(i, 1, "\\n");
  }
  // Per entry: a blank address and an empty name are dropped; "broken key" loads without a key; of
  // the two "dup" entries the later wins; a stored kid is kept even when the key would give
  // another.
  Spit(path_, R"({"peers":[
    {"name":"blank address","address":"  "},
    {"name":"","address":"h:1"},
    {"name":"broken key","address":"h:2","public_key_pem":"not a pem","kid":"0011223344556677"},
    {"name":"dup","address":"h:3"},
    {"name":"dup","address":"https://H:4/x","public_key_pem":")" + pem + R"("},
    {"name":"stale kid","address":"h:5","public_key_pem":")" + pem2 + R"(","kid":"kept-as-stored"}
  ]})");
  auto s = Open();
  EXPECT_EQ(s->Warnings(), std::vector<std::string>{"public key of peer \"broken key\" is unusable (jws: no PUBLIC "
                                                    "KEY or CERTIFICATE PEM block found); it will show as having no key"});
  // None has been seen, so List falls back to name order.
  EXPECT_EQ(Names(s->List()), (std::vector<std::string>{"broken key", "dup", "stale kid"}));
  std::optional<Peer> broken = s->Get("broken key");
  EXPECT_FALSE(broken->HasKey());
  EXPECT_EQ(broken->public_key_pem, "");
  std::optional<Peer> dup = s->Get("dup");
  EXPECT_EQ(dup->address, "h:4");  // the later entry won, address normalised
  EXPECT_TRUE(dup->HasKey());
  EXPECT_EQ(dup->kid, k.kid);  // computed when missing
  EXPECT_EQ(s->Get("stale kid")->kid, "kept-as-stored");

  // Adding an unknown address is more than a refresh, so the file is written at once. That write
  // drops the unusable PEM text. With an empty label, the peer is named after its address.
  s->Remember("h:9", "");
  auto again = Open();
  // No warning on reopening, because the unusable PEM text is no longer in the file.
  EXPECT_TRUE(again->Warnings().empty());
  // "h:9" was just seen, so it leads; the others remain at the zero time, in name order.
  EXPECT_EQ(Names(again->List()), (std::vector<std::string>{"h:9", "broken key", "dup", "stale kid"}));
  std::string text = Slurp(path_);
  EXPECT_EQ(text.find("not a pem"), std::string::npos) << text;
  EXPECT_EQ(text.find("blank address"), std::string::npos) << text;
}

TEST_F(PeersTest, SaveRefusesBadInputAndChangesNothing) {
  auto s = Open();
  struct Case {
    const char* name;
    Peer peer;
    const char* error;
  };
  const Case cases[] = {
      {"no name", Peer{.name = " \t", .address = "h:1"}, "peers: a peer needs a name"},
      {"no address", Peer{.name = "a", .address = " https:// "}, "peers: a peer needs a host:port address"},
      {"bad key", Peer{.name = "a\"b", .address = "h:1", .public_key_pem = "junk"},
       "peers: public key of \"a\\\"b\": jws: no PUBLIC KEY or CERTIFICATE PEM block found"},
  };
  for (const Case& c : cases) {
    base::Result<Peer> r = s->Save("", c.peer);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
  EXPECT_TRUE(s->List().empty());
  // No error path writes, so the file is never created.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(PeersTest, SaveKeepsLastSeenAcrossRenameAndReplace) {
  TestKey k = NewKey();
  auto s = Open();
  // Save sets no last_seen from the clock; only the Remember below gives A a time.
  ASSERT_TRUE(s->Save("", Peer{.name = "A", .address = "h:1", .public_key_pem = k.pem}));
  clock_ = At(1'700'000'100);
  s->Remember("h:1", "LDU / P:A");
  const base::Time seen = At(1'700'000'100);

  // Rename A to B: A disappears, B takes its last_seen; fields come from the argument only.
  base::Result<Peer> b = s->Save("A", Peer{.name = "B", .address = "h:1"});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->last_seen, seen);
  EXPECT_FALSE(b->HasKey());
  EXPECT_EQ(b->node_id, "");
  EXPECT_FALSE(s->Get("A"));

  // Saving B again without a time keeps the stored one; an explicit time wins.
  EXPECT_EQ(s->Save("B", Peer{.name = "B", .address = "h:2"})->last_seen, seen);
  EXPECT_EQ(s->Save("", Peer{.name = "B", .address = "h:2", .last_seen = At(5)})->last_seen, At(5));

  // A rename onto an existing name replaces it.
  ASSERT_TRUE(s->Save("", Peer{.name = "C", .address = "h:3"}));
  // C is removed as a rename, and the existing B is replaced, leaving one peer.
  ASSERT_TRUE(s->Save("C", Peer{.name = "B", .address = "h:3"}));
  EXPECT_EQ(Names(s->List()), std::vector<std::string>{"B"});
  EXPECT_EQ(s->Get("B")->address, "h:3");

  // A previous name that does not exist is no rename.
  ASSERT_TRUE(s->Save("nobody", Peer{.name = "D", .address = "h:4"}));
  EXPECT_EQ(s->List().size(), 2u);
}

TEST_F(PeersTest, RememberAddsNamesUniquelyAndRefreshesKnownPeers) {
  auto s = Open();
  // Occupies the label as a name, so new peers with that label get " (2)", then " (3)".
  ASSERT_TRUE(s->Save("", Peer{.name = "LDU / P:X", .address = "other:1"}));
  s->Remember(" https://New.Peer:8443/velk ", "LDU / P:X");
  s->Remember("third:1", "LDU / P:X");
  s->Remember("fourth:1", "");
  // White space normalises to an empty address, which Remember ignores.
  s->Remember("  ", "LDU / P:Y");  // nothing

  std::optional<Peer> p2 = s->Get("LDU / P:X (2)");
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->address, "new.peer:8443");
  EXPECT_EQ(p2->node_id, "LDU / P:X");
  EXPECT_EQ(p2->last_seen, At(1'700'000'000));
  EXPECT_FALSE(p2->HasKey());
  EXPECT_EQ(s->Get("LDU / P:X (3)")->address, "third:1");
  EXPECT_EQ(s->Get("fourth:1")->node_id, "");
  // One saved peer plus three added by Remember.
  EXPECT_EQ(s->List().size(), 4u);

  // A known address: last_seen moves, node_id is set only when it was empty.
  clock_ = At(1'700'000'500);
  // "FOURTH:1" normalises to the known "fourth:1". Its node_id was empty, so the label is taken.
  s->Remember("FOURTH:1", "CSU / P:F");
  // node_id is already set, so only last_seen moves.
  s->Remember("new.peer:8443", "CSU / P:OTHER");
  EXPECT_EQ(s->Get("fourth:1")->node_id, "CSU / P:F");
  EXPECT_EQ(s->Get("LDU / P:X (2)")->node_id, "LDU / P:X");
  EXPECT_EQ(s->Get("LDU / P:X (2)")->last_seen, At(1'700'000'500));
  EXPECT_EQ(s->List().size(), 4u);

  // The file follows every change; a refresh of last_seen alone may be held back briefly, and
  // is written by Flush and when the store goes away.
  auto again = Open();
  EXPECT_EQ(again->Get("fourth:1")->node_id, "CSU / P:F");
  EXPECT_EQ(again->Get("fourth:1")->last_seen, At(1'700'000'500));
  clock_ = At(1'700'000'600);
  // A change of last_seen alone, which may be held back; Flush must write it.
  s->Remember("third:1", "");
  ASSERT_TRUE(s->Flush());
  EXPECT_EQ(Open()->Get("LDU / P:X (3)")->last_seen, At(1'700'000'600));
  clock_ = At(1'700'000'700);
  s->Remember("third:1", "");
  // Destroying the store flushes the held-back refresh.
  s.reset();
  EXPECT_EQ(Open()->Get("LDU / P:X (3)")->last_seen, At(1'700'000'700));
}

TEST_F(PeersTest, ListOrdersByLastSeenThenName) {
  auto s = Open();
  for (const char* n : {"d", "c", "b", "a"}) ASSERT_TRUE(s->Save("", Peer{.name = n, .address = std::string(n) + ":1"}));
  clock_ = At(100);
  s->Remember("c:1", "");
  clock_ = At(200);
  s->Remember("b:1", "");
  // b (200) and c (100) lead by latest time. a and d were never seen, so they follow in name
  // order.
  EXPECT_EQ(Names(s->List()), (std::vector<std::string>{"b", "c", "a", "d"}));
}

TEST_F(PeersTest, LookupsByAddressPreferTheKeyedPeer) {
  TestKey k = NewKey();
  auto s = Open();
  ASSERT_TRUE(s->Save("", Peer{.name = "keyed", .address = "h:1", .public_key_pem = k.pem}));
  ASSERT_TRUE(s->Save("", Peer{.name = "bare", .address = "h:1", .last_seen = At(1'900'000'000)}));
  ASSERT_TRUE(s->Save("", Peer{.name = "old bare", .address = "h:2", .last_seen = At(1)}));
  ASSERT_TRUE(s->Save("", Peer{.name = "new bare", .address = "h:2", .last_seen = At(2)}));

  // "bare" was seen last, but the keyed peer wins for the same address.
  EXPECT_EQ(s->NameFor("https://H:1/velk"), "keyed");
  std::optional<jws::PublicKey> key = s->KeyFor("h:1");
  ASSERT_TRUE(key);
  EXPECT_EQ(*jws::Kid(*key), k.kid);
  // Without any key, the first in List order; no key to give.
  EXPECT_EQ(s->ByAddress("h:2")->name, "new bare");
  EXPECT_FALSE(s->KeyFor("h:2"));
  // Unknown and empty addresses find nothing.
  EXPECT_FALSE(s->ByAddress("h:3"));
  EXPECT_EQ(s->NameFor(""), "");
  // " " normalises to empty, which finds nothing.
  EXPECT_FALSE(s->KeyFor(" "));

  // Remember updates the peer that lookups choose.
  clock_ = At(1'950'000'000);
  // Only the peer that ByAddress picks is updated, so "bare" keeps its older time.
  s->Remember("h:1", "");
  EXPECT_EQ(s->Get("keyed")->last_seen, At(1'950'000'000));
  EXPECT_EQ(s->Get("bare")->last_seen, At(1'900'000'000));
}

TEST_F(PeersTest, DeleteOfAnUnknownNameDoesNotWrite) {
  auto s = Open();
  base::Result<bool> r = s->Delete("ghost");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // An unknown name makes no write, so no file is created.
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_TRUE(s->Save("", Peer{.name = "a", .address = "h:1"}));
  // Lookup is by exact bytes, so "A" does not match "a".
  EXPECT_FALSE(*s->Delete("A"));  // names are exact
  EXPECT_EQ(s->List().size(), 1u);
}

TEST_F(PeersTest, UnreadableFileFailsOpen) {
  // A directory at the file's path makes the read fail. Only this case fails Open. No clock is
  // passed here.
  fs::create_directories(path_);
  base::Result<std::unique_ptr<Store>> s = Store::Open(path_.string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "peers: read " + path_.string() + ": read " + path_.string() + ": is a directory");
}

TEST_F(PeersTest, WriteErrorsLeaveTheChangeInMemoryAndNoTemporaryFile) {
  auto s = Open();
  // A file cannot be renamed over a directory, so each write from now on fails at its last step.
  fs::create_directories(path_);  // after Open: writes now fail at the rename
  base::Result<Peer> saved = s->Save("", Peer{.name = "a", .address = "h:1"});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Text().starts_with("peers: write " + path_.string() + ": rename ")) << saved.error().Text();
  EXPECT_TRUE(s->Get("a"));  // the change stays in memory

  base::Result<bool> gone = s->Delete("a");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Text().starts_with("peers: write " + path_.string() + ": ")) << gone.error().Text();
  EXPECT_FALSE(s->Get("a"));

  // Remember returns nothing, so only the change in memory can be checked.
  s->Remember("h:2", "");  // the error is dropped
  EXPECT_TRUE(s->Get("h:2"));

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  // The one entry left is the directory standing at the file's path; no temporary file remains.
  EXPECT_EQ(left, std::vector<std::string>{"velk-peers.json"});  // no temporary file stays behind
}

// A write that runs out of room (here: the file size limit, which binds root as well) must leave
// the previous file whole; writing in place would leave a cut file that reads as invalid JSON.
TEST_F(PeersTest, WriteThatRunsOutOfRoomLeavesThePreviousFileWhole) {
  auto s = Open();
  ASSERT_TRUE(s->Save("", Peer{.name = "a", .address = "h:1"}));
  const std::string before = Slurp(path_);
  ASSERT_LT(before.size(), 200u);

  // The old limit and signal action are kept so both can be restored after the write.
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore{};
  struct sigaction old_action{};
  // With SIGXFSZ ignored, a write beyond the limit returns an error instead of ending the process.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit small = old;
  // The current file is under 200 bytes, as asserted above, and the 300-character name pushes the
  // new file past the limit.
  small.rlim_cur = 200;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit is restored right after this one write, so later reads and cleanup are not bound by
  // it.
  base::Result<Peer> saved = s->Save("", Peer{.name = std::string(300, 'b'), .address = "h:2"});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Text().starts_with("peers: write " + path_.string() + ": write ")) << saved.error().Text();
  // The failed write left the old file byte for byte.
  EXPECT_EQ(Slurp(path_), before);
  auto again = Open();
  EXPECT_TRUE(again->Warnings().empty());
  EXPECT_EQ(Names(again->List()), std::vector<std::string>{"a"});
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"velk-peers.json"});
}

TEST_F(PeersTest, ConcurrentRememberOfOneNewAddressAddsOnePeer) {
  auto s = Open();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Eight threads each remember "busy:1" and their own address five times, while reading under
    // the shared lock. Because Remember checks for the address and adds the peer under one
    // exclusive lock, "busy:1" must be added once: 8 own addresses plus 1 makes 9.
    threads.emplace_back([&s, i] {
      for (int j = 0; j < 5; ++j) {
        s->Remember("busy:1", "LDU / P:B");
        s->Remember("t" + std::to_string(i) + ":1", "");
        (void)s->List();
        (void)s->KeyFor("busy:1");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(s->List().size(), 9u);
  EXPECT_TRUE(s->Get("LDU / P:B"));
  // Each new peer was written when it was added, so the file holds all 9 while the store is still
  // open.
  auto again = Open();
  EXPECT_EQ(again->List().size(), 9u);
}

}  // namespace
}  // namespace velk::peers
