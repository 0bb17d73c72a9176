/*
 * Unit tests for the base helpers: error sentinels and wrapping, quoting and number formatting,
 * JSON writing, indenting and reading, RFC 3339 time parsing, the log line prefix, atomic file
 * writes and the in-memory file tree. Each test feeds fixed inputs and compares exact output text,
 * so any change in a formatter's spacing, escaping or digit choice shows up here. The TempDir
 * fixture gives each file test its own fresh directory under the system temporary directory and
 * removes it afterwards.
 */
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/filetree.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/logger.hpp"
#include "base/time.hpp"

namespace velk::base {
namespace {

// Two distinct sentinels; Is matches by object address, so kErrOther must not match an error built
// only from kErrTest.
inline const Sentinel kErrTest{"test: fixed failure"};
inline const Sentinel kErrOther{"test: other failure"};

TEST(Error, SentinelSurvivesWrapping) {
  // Wrap and Wrapf each prepend their context and ": ", so the inner context ends up between the
  // outer one and the sentinel text.
  Error e = Wrapf(Wrap("inner", kErrTest), "outer {}", 7);
  EXPECT_EQ(e.Text(), "outer 7: inner: test: fixed failure");
  EXPECT_TRUE(Is(e, kErrTest));
  EXPECT_FALSE(Is(e, kErrOther));
  // WithText replaces the text but copies the sentinel list, so the reworded error still matches.
  Error reworded = Error(kErrTest).WithText("test: fixed failure, got \"x\"");
  EXPECT_TRUE(Is(reworded, kErrTest));
  // An Error built from a plain string carries no sentinels, whatever its text.
  EXPECT_FALSE(Is(Error("test: fixed failure"), kErrTest)) << "same text is not the same error";
}

TEST(Format, Quote) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad \xff\xc3", R"("bad \xff\xc3")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Exponent form starts once the decimal exponent reaches 6 or drops below -4: 123456 stays plain
// while 1e6 becomes 1e+06, and 0.0001 stays plain while 0.00001 becomes 1e-05.
TEST(Format, Bound) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},          {1, "1"},         {100, "100"},       {-3, "-3"},
      {2.5, "2.5"},      {0.1, "0.1"},     {123456, "123456"}, {1e6, "1e+06"},
      {1234567, "1.234567e+06"},            {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"}, {1e21, "1e+21"}, {1e100, "1e+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBound(c.in), c.want) << c.in;
}

TEST(Format, TrimSpace) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""}, {" \t\n\v\f\r", ""}, {"a", "a"}, {"  a b \r\n", "a b"}, {"\x01a\x01", "\x01a\x01"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

// Unlike FormatBound, JSON numbers stay plain up to 1e20 and down to 1e-6, use exponents without
// sign padding, keep the full round-trip digits of 0.1 + 0.2, and turn NaN into null.
TEST(Json, Numbers) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},         {1, "1"},          {-2.5, "-2.5"},        {1e6, "1000000"},
      {1e20, "100000000000000000000"},     {1e21, "1e+21"},       {1e-6, "0.000001"},
      {1e-7, "1e-7"},   {1.25e-8, "1.25e-8"}, {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatJsonNumber(c.in), c.want) << c.in;
  EXPECT_EQ(FormatJsonNumber(std::numeric_limits<double>::quiet_NaN()), "null");
}

TEST(Json, StringEscapes) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"a\"b\\", R"("a\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f\x01\x1f", R"("\u0008\u000c\u0001\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"ok \xff!", R"("ok \ufffd!")"},
      {"\xc3\xa9\x7f", "\"\xc3\xa9\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// The writer puts commas only between siblings, keeps an empty array as [], and Raw drops
// whitespace outside strings while keeping a number's spelling such as 2.50.
TEST(Json, WriterPlacesCommasAndRaw) {
  JsonWriter w;
  w.BeginObject()
      .Key("a").Int(1)
      .Key("list").BeginArray().String("x").Bool(true).Null().EndArray()
      .Key("empty").BeginArray().EndArray()
      .Key("raw").Raw("{ \"k\" : [1, 2.50 ,\"a b\"] }")
      .Key("n").Double(0.5)
      .EndObject();
  EXPECT_EQ(w.Take(), R"({"a":1,"list":["x",true,null],"empty":[],"raw":{"k":[1,2.50,"a b"]},"n":0.5})");
}

// Indenting uses two spaces per level and ": " after keys, keeps empty containers on one line,
// keeps numbers as written, and ignores structural characters inside strings.
TEST(Json, IndentKeepsTokens) {
  EXPECT_EQ(IndentJson(R"({"a":1.50,"b":[],"c":{},"d":["x y",{"e":null}]})"),
            "{\n  \"a\": 1.50,\n  \"b\": [],\n  \"c\": {},\n  \"d\": [\n    \"x y\",\n    {\n"
            "      \"e\": null\n    }\n  ]\n}");
  EXPECT_EQ(IndentJson("[ ]"), "[]");
  EXPECT_EQ(IndentJson(R"("a,b:{")"), R"("a,b:{")");
}

// Exactly one value with optional surrounding whitespace is valid; trailing values, unclosed
// containers, trailing commas, empty input and invalid UTF-8 inside a string all fail.
TEST(JsonRead, ParseAcceptsExactlyOneValue) {
  EXPECT_TRUE(IsValidJson(" {} \n"));
  EXPECT_TRUE(IsValidJson("3"));
  EXPECT_FALSE(IsValidJson("{} {}"));
  EXPECT_FALSE(IsValidJson("{"));
  EXPECT_FALSE(IsValidJson("[1,]"));
  EXPECT_FALSE(IsValidJson(""));
  EXPECT_FALSE(IsValidJson("\"\xff\""));
}

// An exact name match wins over the case-insensitive fallback, which is what NAME and other rely
// on.
TEST(JsonRead, FindMemberPrefersExactName) {
  auto v = ParseJson(R"({"Name":1,"name":2,"OTHER":3})");
  ASSERT_TRUE(v);
  const auto& o = v->as_object();
  EXPECT_EQ(FindMember(o, "name")->as_int64(), 2);
  EXPECT_EQ(FindMember(o, "NAME")->as_int64(), 1);
  EXPECT_EQ(FindMember(o, "other")->as_int64(), 3);
  EXPECT_EQ(FindMember(o, "missing"), nullptr);
}

// Each member keeps its raw value bytes, interior spacing included, and the members keep their
// order; names have escapes decoded, and a brace inside a string does not end the value.
// Non-objects and truncated input fail.
TEST(JsonRead, RawMembersKeepBytesAndOrder) {
  auto m = RawMembers(" { \"z\" : [ 1 ,2 ] , \"a\\u0062\":{\"x\": \"}\"}, \"n\": 1.0e2 } ");
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].name, "z");
  EXPECT_EQ((*m)[0].raw, "[ 1 ,2 ]");
  EXPECT_EQ((*m)[1].name, "ab");
  EXPECT_EQ((*m)[1].raw, R"({"x": "}"})");
  EXPECT_EQ((*m)[2].raw, "1.0e2");
  EXPECT_FALSE(RawMembers("[1]"));
  EXPECT_FALSE(RawMembers("{\"a\":"));
}

// Formatting keeps the parsed offset, trims trailing zeros of the fraction, and normalises
// lower-case t and z to upper case.
TEST(Time, ParseAndFormatKeepTheZone) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"2018-07-27T14:30:07+01:00", "2018-07-27T14:30:07+01:00"},
      {"2024-02-29T23:59:59.120000000Z", "2024-02-29T23:59:59.12Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.000000001-05:30", "1969-12-31T23:59:59.000000001-05:30"},
      {"2020-01-01t00:00:00z", "2020-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRfc3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().Text();
    EXPECT_EQ(t->Format(), c.want);
  }
  // Utc shifts the clock by the offset; the loop then rejects a date alone, an impossible calendar
  // day, a missing offset, hour 24, an empty fraction, an offset without a colon, and a space in
  // place of T.
  auto t = Time::ParseRfc3339("2018-07-27T14:30:07+01:00");
  EXPECT_EQ(t->Utc().Format(), "2018-07-27T13:30:07Z");
  EXPECT_EQ(t->UnixSeconds(), 1532698207);
  for (const char* bad : {"2018-07-27", "2023-02-29T00:00:00Z", "2018-07-27T14:30:07", "2018-07-27T24:00:00Z",
                          "2018-07-27T14:30:07.Z", "2018-07-27T14:30:07+0100", "2018-07-27 14:30:07Z"}) {
    EXPECT_FALSE(Time::ParseRfc3339(bad)) << bad;
  }
  // A default-constructed Time is zero and still formats as a full UTC timestamp.
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().Format(), "0001-01-01T00:00:00Z");
}

// Only the prefix's shape is checked because it holds the current time: 20 characters with a slash
// at index 4 and a space at index 19, then the message and a newline.
TEST(Time, LogPrefixShape) {
  std::string line;
  Logger log([&](std::string_view l) { line = l; });
  log.Logf("hello {}", 1);
  ASSERT_EQ(line.size(), 20u + 8u);
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[19], ' ');
  EXPECT_EQ(line.substr(20), "hello 1\n");
}

class TempDir : public ::testing::Test {
 protected:
  // The directory name includes the process id and the test name so concurrent runs and different
  // tests don't share a directory; leftovers from an earlier run are removed first.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velk-base-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Owner access is restored first because a test may leave the directory read-only, which would
    // stop remove_all from deleting its contents.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

// The second write must replace the first, end with exactly mode 0644 whatever the umask, and
// leave only the target file in the directory.
TEST_F(TempDir, AtomicWriteReplacesAndSetsPermissions) {
  auto path = dir_ / "f.json";
  ASSERT_TRUE(WriteFileAtomic(path, "old", std::filesystem::perms(0600)));
  ASSERT_TRUE(WriteFileAtomic(path, "new content", std::filesystem::perms(0644)));
  EXPECT_EQ(*ReadFile(path), "new content");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "no temporary left";
}

TEST_F(TempDir, AtomicWriteFailureKeepsOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  auto path = dir_ / "f.json";
  ASSERT_TRUE(WriteFileAtomic(path, "old", std::filesystem::perms(0644)));
  // A read-only directory makes creating the temporary file fail, so the target must keep its old
  // bytes.
  std::filesystem::permissions(dir_, std::filesystem::perms(0500));
  auto st = WriteFileAtomic(path, "new", std::filesystem::perms(0644));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("create ")) << st.error().Text();
  EXPECT_EQ(*ReadFile(path), "old");
}

// The ENOENT text is the system message with its first letter lowered, and the error carries
// ErrNotExist.
TEST_F(TempDir, ReadMissingFileCarriesNotExist) {
  auto r = ReadFile(dir_ / "absent");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  EXPECT_EQ(r.error().Text(), "open " + (dir_ / "absent").string() + ": no such file or directory");
}

// Entries are given out of order and the tree sorts them. A directory path is not a readable file,
// a bare name prefix like inp is not a directory, and the root lists input and top.json with each
// directory shown once.
TEST(FileTree, ListsAndWalksInNameOrder) {
  const FileEntry entries[] = {
      {"input/b[example].txt", "2"}, {"input/a[example].txt", "1"},
      {"input/sub/a[example].txt", "3"}, {"input/c/x.txt", "4"}, {"top.json", "{}"},
  };
  FileTree tree(entries);
  EXPECT_EQ(*tree.ReadFile("input/b[example].txt"), "2");
  EXPECT_TRUE(Is(tree.ReadFile("input").error(), ErrNotExist));
  EXPECT_TRUE(tree.IsDir("input/sub"));
  EXPECT_FALSE(tree.IsDir("inp"));
  auto root = tree.ReadDir(".");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 2u);
  EXPECT_EQ((*root)[0].name, "input");
  EXPECT_TRUE((*root)[0].is_dir);
  std::vector<std::string> seen;
  // Walk reports each directory before its contents and children in name order; this visitor marks
  // directories with a trailing slash.
  ASSERT_TRUE(tree.Walk("input", [&](std::string_view p, bool is_dir) -> Status {
    seen.push_back(std::string(p) + (is_dir ? "/" : ""));
    return {};
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"input/", "input/a[example].txt", "input/b[example].txt",
                                            "input/c/", "input/c/x.txt", "input/sub/",
                                            "input/sub/a[example].txt"}));
}

}  // namespace
}  // namespace velk::base
