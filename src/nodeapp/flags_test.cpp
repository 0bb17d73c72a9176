/*
 * Checks FlagSet parsing through the node's RegisterFlags registration, with table-driven cases
 * for accepted forms and for malformed command lines. Each case runs on a fresh FlagSet and
 * Options. It also checks that the usage texts follow the Defaults passed in, that SplitList trims
 * and drops empty items, and that AdoptFlatFiles moves the old flat files into the data
 * subdirectory exactly once.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "nodeapp/flags.hpp"
#include "nodeapp/nodeapp.hpp"

namespace velk::nodeapp {
namespace {

TEST(Flags, Forms) {
  // Each case lists the expected port, data dir, insecure-peers value and leftover arguments.
  // "boolean alone is on" shows that a later occurrence overrides an earlier one, and "stops at a
  // non-flag" shows that flags after the first positional argument stay unparsed.
  const struct {
    const char* name;
    std::vector<std::string> args;
    int64_t port;
    std::string dir;
    bool insecure;
    std::vector<std::string> rest;
  } cases[] = {
      {"defaults", {}, 8444, "", true, {}},
      {"one dash, next argument", {"-port", "9000"}, 9000, "", true, {}},
      {"two dashes, joined", {"--port=9001", "--data-dir=/x"}, 9001, "/x", true, {}},
      {"boolean switched off", {"-insecure-peers=false"}, 8444, "", false, {}},
      {"boolean alone is on", {"-insecure-peers=false", "--insecure-peers"}, 8444, "", true, {}},
      {"stops at a non-flag", {"-port", "1", "run", "-port", "2"}, 1, "", true, {"run", "-port", "2"}},
      {"double dash ends flags", {"--", "-port"}, 8444, "", true, {"-port"}},
  };
  // A fresh FlagSet and Options per case, so that no case sees flags registered or values written
  // by the previous one.
  for (const auto& c : cases) {
    FlagSet f("velkmask");
    Options o;
    RegisterFlags(f, o, Defaults{.port = 8444});
    auto p = f.Parse(c.args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kOk) << c.name << ": " << p.complaint;
    EXPECT_EQ(o.port, c.port) << c.name;
    EXPECT_EQ(o.data_dir, c.dir) << c.name;
    EXPECT_EQ(o.insecure_peers, c.insecure) << c.name;
    EXPECT_EQ(p.rest, c.rest) << c.name;
  }
}

TEST(Flags, BadCommandLines) {
  // Complaint texts are compared exactly; help cases expect an empty complaint because the kHelp
  // path sets only the outcome.
  const struct {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    const char* complaint;
  } cases[] = {
      {{"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-port", "x1"}, FlagSet::Outcome::kError, "invalid value \"x1\" for flag -port: parse error"},
      {{"-port"}, FlagSet::Outcome::kError, "flag needs an argument: -port"},
      {{"-print-identity=maybe"}, FlagSet::Outcome::kError, "invalid boolean value \"maybe\" for -print-identity"},
      {{"---port=1"}, FlagSet::Outcome::kError, "bad flag syntax: ---port=1"},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    FlagSet f("velkmask");
    Options o;
    RegisterFlags(f, o, Defaults{.port = 8444});
    auto p = f.Parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(p.complaint, c.complaint) << c.args[0];
  }
}

TEST(Flags, HelpTextsFollowTheDefaults) {
  FlagSet mask("velkmask");
  Options o;
  // Defaults change the help texts, not only the default values. With node type, peer and subdir
  // given they appear in the text; without them the texts fall back to CSU, beside the binary and
  // this node itself.
  RegisterFlags(mask, o, Defaults{.port = 8444, .default_peer = "localhost:8443", .node_type = "LDU",
                                  .data_subdir = "velk-mask-data"});
  std::string usage = mask.Usage();
  EXPECT_NE(usage.find("three uppercase letters (default: LDU, or the stored value)"), std::string::npos);
  EXPECT_NE(usage.find("(default: velk-mask-data/ beside the binary)"), std::string::npos);
  EXPECT_NE(usage.find("prefilled in the browser (default: localhost:8443)"), std::string::npos);
  // Pins the exact layout Usage writes: two spaces, dash, name and type, a newline, then the
  // tab-indented help and the default clause.
  EXPECT_NE(usage.find("  -port int\n    \tport to listen on (default 8444)\n"), std::string::npos) << usage;

  FlagSet plain("other");
  RegisterFlags(plain, o, Defaults{.port = 8443});
  usage = plain.Usage();
  EXPECT_NE(usage.find("(default: CSU, or the stored value)"), std::string::npos);
  EXPECT_NE(usage.find("(default: beside the binary)"), std::string::npos);
  EXPECT_NE(usage.find("(default: localhost:<port>, this node itself)"), std::string::npos);
}

TEST(SplitList, TrimsAndDropsEmptyItems) {
  // Duplicates are kept; only empty or whitespace-only items are removed.
  EXPECT_EQ(SplitList(" a , ,b "), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitList("a,a"), (std::vector<std::string>{"a", "a"}));
  EXPECT_TRUE(SplitList("").empty());
  EXPECT_TRUE(SplitList("  ").empty());
}

TEST(AdoptFlatFiles, MovesTheOldLayoutOnce) {
  namespace fs = std::filesystem;
  // The directory name carries the process id so separate test processes do not share it, and it
  // is cleared first in case an earlier run left it behind.
  fs::path base = fs::temp_directory_path() / ("velk-adopt-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base);
  std::ofstream(base / "velk-key.pem") << "k";
  std::ofstream(base / "velk-peers.json") << "{}";
  std::ofstream(base / "unrelated.txt") << "x";
  std::string target = (base / "velk-mask-data").string();

  // Only the known old-layout files move, and they come back as a list of names; unrelated files
  // stay in base.
  auto moved = AdoptFlatFiles(base.string(), target);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(*moved, (std::vector<std::string>{"velk-key.pem", "velk-peers.json"}));
  EXPECT_TRUE(fs::exists(base / "velk-mask-data" / "velk-key.pem"));
  EXPECT_TRUE(fs::exists(base / "unrelated.txt"));

  // A second call finds nothing left to move and succeeds with an empty list.
  auto again = AdoptFlatFiles(base.string(), target);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  fs::remove_all(base);
}

}  // namespace
}  // namespace velk::nodeapp
