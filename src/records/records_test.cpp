/*
 * Exercises Store in a fresh temporary root per test. SetUp makes the root with mkdtemp and points
 * dir_ at data/records below it, which does not exist yet, so every Open also exercises directory
 * creation; TearDown removes the whole root. MustOpen opens with kExamples unless given other
 * examples, and turns an Open error into a test failure that returns null, which is why tests
 * assert on the pointer. Put writes files behind the store's back to stand for hand edits. Counts
 * follow kExamples' seeding: three mask_output_request records, one ping_request and one odd.
 */
#include "records/records.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/format.hpp"

namespace velk::records {

// Placed in Record's own namespace so that gtest finds it by argument-dependent lookup and prints
// Records readably in failure messages.
void PrintTo(const Record& r, std::ostream* os) {
  *os << "{" << r.schema << "/" << r.name << (r.shipped ? " shipped " : " ") << r.modified.Format() << " "
      << r.size << "}";
}

namespace {

namespace fs = std::filesystem;

// The shared tail of the record-name error; the escaped dash is the same character the store uses.
const std::string kNameError = " is not a usable record name \u2014 letters, digits, space, . _ - only";

// Examples as the catalog hands them over: schema -> example -> bytes.
const catalog::ExampleMap kExamples = {
    {"mask_output_request",
     {{"example", R"({"m": 0})"}, {"example_chargepoint", "{\"m\": 1}\n"}, {"example_meter", "[2]"}}},
    {"ping_request", {{"example", R"({"ping": "x"})"}}},
    {"bad schema!", {{"example", "{}"}}},              // no schema name: never seeded
    {"odd", {{"-hidden", "{}"}, {"example", "{}"}}},  // "-hidden" is no record name: not written
};

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "records-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Two levels that do not exist yet, so Open must create both data and records.
    dir_ = (root_ / "data" / "records").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<Store> MustOpen(const catalog::ExampleMap& examples = kExamples) {
    auto s = Store::Open(dir_, examples);
    if (!s) {
      // Reports the cause and returns null instead of aborting, so the caller's ASSERT_TRUE stops
      // the test.
      ADD_FAILURE() << s.error().Text();
      return nullptr;
    }
    return std::move(*s);
  }

  std::string FileOf(const std::string& schema, const std::string& name) const {
    return dir_ + "/" + schema + "/" + name + ".json";
  }
  static std::string Contents(const std::string& path) {
    auto b = base::ReadFile(path);
    // Returns the error text in angle brackets instead of failing, so a mismatch shows its cause
    // inside the EXPECT_EQ output.
    return b ? *b : "<" + b.error().Text() + ">";
  }
  static void Put(const std::string& path, std::string_view bytes) {
    // Writes the bytes exactly, with no line feed added; the temporary stream is closed at the end
    // of the statement.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::vector<std::string> Names(const std::vector<Record>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.name);
    return out;
  }

  fs::path root_;
  std::string dir_;
};

TEST_F(RecordsTest, OpenCreatesTheDirectoryAndSeedsEveryGroup) {
  auto store = MustOpen();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Dir(), dir_);
  EXPECT_TRUE(store->Warnings().empty());
  // The umask can only be read by setting it, so it is set and then restored at once.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  // Directories get 0755 less the umask.
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms(0755 & ~mask));

  // The bytes as given, a line feed added when missing.
  EXPECT_EQ(Contents(FileOf("mask_output_request", "example")), "{\"m\": 0}\n");
  EXPECT_EQ(Contents(FileOf("mask_output_request", "example_chargepoint")), "{\"m\": 1}\n");
  EXPECT_EQ(Contents(FileOf("mask_output_request", "example_meter")), "[2]\n");
  EXPECT_EQ(Contents(FileOf("ping_request", "example")), "{\"ping\": \"x\"}\n");
  // Record files are expected to have exactly 0644, regardless of the umask.
  EXPECT_EQ(fs::status(FileOf("ping_request", "example")).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_FALSE(fs::exists(dir_ + "/bad schema!"));
  EXPECT_TRUE(fs::exists(FileOf("odd", "example")));
  EXPECT_FALSE(fs::exists(FileOf("odd", "-hidden")));
  // Nothing but the records: no temporary files left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/mask_output_request"), fs::directory_iterator()), 3);

  auto list = store->List("mask_output_request");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(Names(*list), (std::vector<std::string>{"example", "example_chargepoint", "example_meter"}));
  for (const Record& r : *list) {
    EXPECT_TRUE(r.shipped);
    EXPECT_EQ(r.schema, "mask_output_request");
    EXPECT_FALSE(r.modified.IsZero());
  }
  // The text {"m": 0} is 8 bytes, plus the appended line feed makes 9. The text [2] plus its line
  // feed makes 4.
  EXPECT_EQ((*list)[0].size, 9);
  EXPECT_EQ((*list)[2].size, 4);
  // 3 records in mask_output_request, 1 in ping_request and 1 in odd. The bad schema is not seeded
  // and "-hidden" is not written.
  EXPECT_EQ(store->Count(), 5);
}

TEST_F(RecordsTest, SeedsFromTheBuiltInExamples) {
  auto catalog = catalog::Catalog::Load();
  ASSERT_TRUE(catalog.has_value()) << catalog.error().Text();
  auto store = MustOpen(catalog->Examples());
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Warnings().empty());
  auto list = store->List("mask_output_request");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(Names(*list), (std::vector<std::string>{"example", "example_chargepoint", "example_meter"}));
  std::string meter(*catalog->Example("mask_output_request", "example_meter"));
  // The same line-feed rule the store applies when seeding.
  if (!meter.ends_with('\n')) meter += '\n';
  EXPECT_EQ(Contents(FileOf("mask_output_request", "example_meter")), meter);
  EXPECT_EQ(store->Count(), 69);
}

TEST_F(RecordsTest, EachGroupIsSeededOnlyOnce) {
  ASSERT_TRUE(MustOpen());
  // Each change below must survive a second Open: a deleted shipped record, an edited one, a
  // removed group, and a plain file carrying a schema's name.
  ASSERT_TRUE(fs::remove(FileOf("mask_output_request", "example_meter")));
  Put(FileOf("ping_request", "example"), "{\"mine\": true}\n");
  fs::remove_all(dir_ + "/odd");
  Put(dir_ + "/ping_request_file", "");  // anything of a schema's name is left alone
  catalog::ExampleMap more = kExamples;
  // This schema's name is already taken by the plain file written above, so it must not be seeded
  // and must not raise a warning.
  more["ping_request_file"]["example"] = "{}";

  auto store = MustOpen(more);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Warnings().empty());
  EXPECT_FALSE(fs::exists(FileOf("mask_output_request", "example_meter")));
  EXPECT_EQ(Contents(FileOf("ping_request", "example")), "{\"mine\": true}\n");
  EXPECT_TRUE(fs::exists(FileOf("odd", "example")));  // the whole group was gone: seeded again
  EXPECT_TRUE(fs::is_regular_file(dir_ + "/ping_request_file"));
  // 2 left in mask_output_request, 1 in ping_request and 1 in the reseeded odd. The top-level file
  // is not counted.
  EXPECT_EQ(store->Count(), 4);
}

TEST_F(RecordsTest, SeedingProblemsAreWarnings) {
  ASSERT_TRUE(fs::create_directories(dir_));
  // stat reports ENOENT through the dangling link, so seeding tries mkdir, which fails with
  // EEXIST.
  fs::create_symlink(root_ / "nowhere", dir_ + "/ping_request");  // dangling: cannot be created
  // A link to itself makes stat fail with ELOOP, which becomes the stat warning.
  fs::create_symlink(dir_ + "/odd", dir_ + "/odd");                // a loop: cannot be looked at
  auto store = MustOpen();
  ASSERT_TRUE(store);
  // Warnings follow the map's ascending key order, so "odd" comes before "ping_request".
  EXPECT_EQ(store->Warnings(),
            (std::vector<std::string>{
                "records: odd: stat " + dir_ + "/odd: too many levels of symbolic links",
                "records: create " + dir_ + "/ping_request: mkdir " + dir_ + "/ping_request: file exists",
            }));
  // Only mask_output_request's three records are counted. The dangling link and the loop have no
  // stat info, so Count does not treat them as groups.
  EXPECT_EQ(store->Count(), 3);  // the other group was seeded all the same
}

TEST_F(RecordsTest, OpenErrorsAndTheCleanPath) {
  Put((root_ / "file").string(), "x");
  // The walk reaches the regular file, and mkdir below it fails with ENOTDIR.
  auto under_file = Store::Open((root_ / "file" / "records").string(), kExamples);
  ASSERT_FALSE(under_file.has_value());
  const std::string p = (root_ / "file" / "records").string();
  EXPECT_EQ(under_file.error().Text(), "records: create " + p + ": mkdir " + p + ": not a directory");

  // The trailing empty component adds a "/", and "a/.." is collapsed lexically even though a does
  // not exist.
  auto store = Store::Open((root_ / "a" / ".." / "b" / "records" / "").string(), {});
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  EXPECT_EQ((*store)->Dir(), (root_ / "b" / "records").string());
}

TEST_F(RecordsTest, NameRules) {
  const std::string n64(64, 'a');
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> record_names = {
      {"a b.c-d_e", true}, {n64, true},   {"0", true},     {"example", true},
      {n64 + "a", false},  {"-a", false}, {".a", false},   {" a", false},
      {"_a", false},       {"a/b", false}, {"a\\b", false}, {"", false},
      {".", false},        {"..", false},  {"a\n", false},  {"caf\u00e9", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& tc : record_names) {
    EXPECT_EQ(IsRecordName(tc.name), tc.ok) << base::Quote(tc.name);
  }
  const std::vector<Case> schema_names = {
      {"ping_request", true}, {n64, true},       {"_", true},      {n64 + "a", false},
      {"", false},            {"a-b", false},    {"a.b", false},   {"..", false},
      {"a/b", false},         {"a b", false},
  };
  for (const Case& tc : schema_names) {
    EXPECT_EQ(IsSchemaName(tc.name), tc.ok) << base::Quote(tc.name);
  }

  auto store = MustOpen();
  ASSERT_TRUE(store);
  // "{" is not valid JSON, yet the name error is reported, because path runs before the JSON
  // check.
  auto bad_name = store->Save("ping_request", "-a", "{");  // the name is judged before the bytes
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(bad_name.error().Text(), "records: \"-a\"" + kNameError);
  auto bad_schema = store->Read("a-b", "x");
  ASSERT_FALSE(bad_schema.has_value());
  EXPECT_EQ(bad_schema.error().Text(), "records: \"a-b\" is not a schema name");
  auto bad_list = store->List("");
  ASSERT_FALSE(bad_list.has_value());
  EXPECT_EQ(bad_list.error().Text(), "records: \"\" is not a schema name");
  auto bad_delete = store->Delete("ping_request", "a\tb");
  ASSERT_FALSE(bad_delete.has_value());
  // Quote shows the tab as \t inside the message.
  EXPECT_EQ(bad_delete.error().Text(), "records: \"a\\tb\"" + kNameError);
}

// Names from the browser never reach a path outside the records directory.
TEST_F(RecordsTest, TraversalIsRefused) {
  auto store = MustOpen();
  ASSERT_TRUE(store);
  const std::string victim = (root_ / "data" / "victim.json").string();
  Put(victim, "{\"keep\": 1}\n");
  // Each pair breaks a name rule, so all three calls fail before any file access.
  const std::vector<std::pair<std::string, std::string>> attempts = {
      {"ping_request", "../../victim"}, {"ping_request", ".."}, {"..", "victim"},
      {"..", "data/victim"},            {"x", "..\\..\\victim"}, {"ping_request", "/etc/passwd"},
      {"ping_request/..", "victim"},
  };
  for (const auto& [schema, name] : attempts) {
    SCOPED_TRACE(schema + " | " + name);
    EXPECT_FALSE(store->Read(schema, name).has_value());
    EXPECT_FALSE(store->Save(schema, name, "{\"evil\": 1}").has_value());
    EXPECT_FALSE(store->Delete(schema, name).has_value());
  }
  for (const std::string schema : {"..", "../..", "ping_request/..", "/etc", "."}) {
    auto list = store->List(schema);
    ASSERT_FALSE(list.has_value()) << schema;
    EXPECT_EQ(list.error().Text(), "records: " + base::Quote(schema) + " is not a schema name");
  }
  EXPECT_EQ(Contents(victim), "{\"keep\": 1}\n");
  // Nothing appeared beside the records directory, and no group was made for "x".
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "data"), fs::directory_iterator()), 2);
  EXPECT_FALSE(fs::exists(dir_ + "/x"));
  // Still the five seeded records, so nothing was written or removed.
  EXPECT_EQ(store->Count(), 5);
}

TEST_F(RecordsTest, SaveAndRead) {
  auto store = MustOpen();
  ASSERT_TRUE(store);

  // Over a shipped one: still shipped.
  auto over = store->Save("ping_request", "example", R"({"ping": "mine"})");
  ASSERT_TRUE(over.has_value()) << over.error().Text();
  EXPECT_TRUE(over->shipped);
  // {"ping": "mine"} is 16 bytes, plus the appended line feed makes 17.
  EXPECT_EQ(over->size, 17);  // the added line feed counts
  EXPECT_EQ(*store->Read("ping_request", "example"), "{\"ping\": \"mine\"}\n");

  // A new schema group, a lone number, a text that already ends in a line feed.
  auto fresh = store->Save("fresh", "a b.c-d_e", "1");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(FileOf("fresh", "a b.c-d_e").c_str(), &st), 0);
  // The size is 2: "1" plus the line feed.
  EXPECT_EQ(*fresh, (Record{"a b.c-d_e", "fresh", false,
                            base::Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)), 2}));
  EXPECT_EQ(fresh->modified.OffsetSeconds(), base::LocalOffset(st.st_mtim.tv_sec));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto kept = store->Save("fresh", "lf", "[1, 2]\n");
  ASSERT_TRUE(kept.has_value());
  // Already ends in a line feed, so the 7 bytes are stored as they are.
  EXPECT_EQ(kept->size, 7);

  // A shorter text replaces the whole file.
  ASSERT_TRUE(store->Save("fresh", "lf", "[]").has_value());
  EXPECT_EQ(*store->Read("fresh", "lf"), "[]\n");
  // Only "a b.c-d_e" and "lf": the rewrite left no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/fresh"), fs::directory_iterator()), 2);

  // An unfinished value, no value, two values, and a trailing comma are each refused.
  for (const std::string_view bad : {"{", "", "{} {}", "{\"a\": 1,}"}) {
    auto r = store->Save("fresh", "bad", bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "records: payload is not valid JSON");
  }
  EXPECT_FALSE(fs::exists(FileOf("fresh", "bad")));

  // Any schema name that fits is readable; the catalog check is the caller's.
  Put(FileOf("fresh", "by hand"), "{}");
  // A file put there by hand is returned byte for byte, without a line feed being added.
  EXPECT_EQ(*store->Read("fresh", "by hand"), "{}");
  auto missing = store->Read("fresh", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "records: no record fresh/nope");
  auto no_group = store->Read("never", "nope");
  ASSERT_FALSE(no_group.has_value());
  // A missing group gives the same message as a missing file.
  EXPECT_EQ(no_group.error().Text(), "records: no record never/nope");
}

TEST_F(RecordsTest, Delete) {
  auto store = MustOpen();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Delete("ping_request", "example").has_value());
  EXPECT_FALSE(fs::exists(FileOf("ping_request", "example")));
  EXPECT_TRUE(fs::is_directory(dir_ + "/ping_request"));  // empty groups stay
  auto again = store->Delete("ping_request", "example");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "records: no record ping_request/example");
  // 3 in mask_output_request and 1 in odd; the empty ping_request group adds none.
  EXPECT_EQ(store->Count(), 4);
}

// File-system failures, made with entries of the wrong kind (the tests may run as root).
TEST_F(RecordsTest, FileSystemFailures) {
  // Entries of the wrong kind make the calls fail even for root, where permission bits would not.
  auto store = MustOpen();
  ASSERT_TRUE(store);
  Put(dir_ + "/plain", "");
  ASSERT_TRUE(fs::create_directory(FileOf("ping_request", "dir")));

  auto list = store->List("plain");
  ASSERT_FALSE(list.has_value());
  // opendir on a regular file fails with ENOTDIR, not ENOENT, so List reports an error instead of
  // an empty list.
  EXPECT_EQ(list.error().Text(), "records: list plain: open " + dir_ + "/plain: not a directory");

  auto create = store->Save("plain", "x", "{}");
  ASSERT_FALSE(create.has_value());
  EXPECT_EQ(create.error().Text(),
            "records: create " + dir_ + "/plain: mkdir " + dir_ + "/plain: not a directory");

  auto read = store->Read("ping_request", "dir");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Text(), "records: read ping_request/dir: read " + FileOf("ping_request", "dir") +
                                     ": is a directory");

  auto write = store->Save("ping_request", "dir", "{}");
  ASSERT_FALSE(write.has_value());
  const std::string& text = write.error().Text();
  // The temporary file gets a varying suffix after ".tmp-", so only the start and end of the
  // message are compared.
  EXPECT_TRUE(text.starts_with("records: write ping_request/dir: rename " + FileOf("ping_request", "dir") +
                               ".tmp-"))
      << text;
  EXPECT_TRUE(text.ends_with(" " + FileOf("ping_request", "dir") + ": is a directory")) << text;
  // Only example and dir remain: the temporary file from the failed rename is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/ping_request"), fs::directory_iterator()), 2);

  auto del = store->Delete("ping_request", "dir");
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().Text(),
            "records: delete ping_request/dir: remove " + FileOf("ping_request", "dir") + ": is a directory");
}

TEST_F(RecordsTest, ListOrderFilterAndCount) {
  auto store = MustOpen();
  ASSERT_TRUE(store);
  const std::string group = "mask_output_request";
  for (const char* name : {"alpha", "Zeta", "B"}) ASSERT_TRUE(store->Save(group, name, "{}").has_value());
  Put(dir_ + "/" + group + "/notes.txt", "{}");
  Put(dir_ + "/" + group + "/bad!.json", "{}");  // not listed, but counted
  Put(dir_ + "/" + group + "/.json", "{}");      // likewise
  ASSERT_TRUE(fs::create_directory(dir_ + "/" + group + "/sub.json"));
  fs::create_symlink(root_ / "nowhere", dir_ + "/" + group + "/ghost.json");
  Put(dir_ + "/loose.json", "{}");  // not in a group: not counted

  auto list = store->List(group);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  // Shipped records first, then byte order, so "B" and "Zeta" come before "alpha" and "ghost".
  EXPECT_EQ(Names(*list), (std::vector<std::string>{"example", "example_chargepoint", "example_meter", "B",
                                                    "Zeta", "alpha", "ghost"}));
  const Record& ghost = list->back();  // its information cannot be had
  EXPECT_EQ(ghost, (Record{"ghost", group, false, base::Time(), 0}));
  // 5 seeded, 3 saved, plus bad!.json, .json and ghost.json, which Count includes. notes.txt, the
  // sub.json directory and the top-level loose.json are not counted.
  EXPECT_EQ(store->Count(), 5 + 3 + 3);

  auto none = store->List("nothing_saved");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(Record, Json) {
  base::JsonWriter w;
  w.BeginArray();
  WriteJson(w, Record{"a <b>", "ping_request", true, *base::Time::ParseRfc3339("2026-08-27T15:30:07.5+02:00"), 12});
  WriteJson(w, Record{"x", "s", false, base::Time(), 0});
  w.EndArray();
  EXPECT_EQ(w.View(),
            R"([{"name":"a \u003cb\u003e","schema":"ping_request","shipped":true,)"
            R"("modified":"2026-08-27T15:30:07.5+02:00","size":12},)"
            R"({"name":"x","schema":"s","shipped":false,"modified":"0001-01-01T00:00:00Z","size":0}])");
}

// Readers see one whole record or the other while writers replace it.
TEST_F(RecordsTest, ConcurrentUse) {
  auto store = MustOpen();
  ASSERT_TRUE(store);
  const std::string small = "[1]\n";
  // Over 20000 bytes, so that a reader catching a partly written file would be likely to see it.
  const std::string large = "[" + std::string(20000, ' ') + "2]\n";
  ASSERT_TRUE(store->Save("ping_request", "busy", small).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto b = store->Read("ping_request", "busy");
        if (!b || (*b != small && *b != large)) ++torn;
        auto l = store->List("ping_request");
        // The seeded example plus "busy".
        if (!l || l->size() != 2) ++torn;
        // The 5 seeded records plus "busy".
        if (store->Count() != 6) ++torn;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Alternates between the large and small texts, so every save changes both the content and the
    // size.
    ASSERT_TRUE(store->Save("ping_request", "busy", i % 2 ? small : large).has_value());
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace velk::records
