// Validations per second of the schema validator on the mask_output request document and its
// example message (a 17-field mask), valid and with the defects of bench/ajv/invalid-edits.json;
// parsing is measured on its own, and so is a pattern-cache hit. bench/schema_vs_ajv.sh runs
// this next to ajv on the same document and messages and prints the ratios.
//
//   schema_bench [--schema-doc=PATH] [--schema-message=PATH] [--schema-edits=PATH]
//                [Google Benchmark flags]
//
// Without the paths, the files are looked up in the directories above the binary, in the source
// tree its build directory was configured from, then above the current directory:
// schema/1.3.0/mask_output_request.json,
// input/mask_output_request[example].txt and bench/ajv/invalid-edits.json.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "base/file.hpp"
#include "base/json_read.hpp"
#include "schema/pattern.hpp"
#include "schema/schema.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using velk::schema::Schema;

struct Inputs {
  std::string document;  // schema document bytes
  std::string message;   // example message bytes
  json::value valid;
  json::value invalid;
};

Inputs* g_inputs = nullptr;

[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "schema_bench: %s\n", text.c_str());
  std::exit(2);
}

// The first of `start` and its parents that holds `relative`.
fs::path FindUp(fs::path start, const fs::path& relative) {
  std::error_code ec;
  for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / relative, ec)) return dir / relative;
    if (dir == dir.root_path()) break;
  }
  return {};
}

// The source tree a build directory above `start` was configured from, or empty.
fs::path SourceOfBuild(fs::path start) {
  fs::path cache = FindUp(start, "CMakeCache.txt");
  if (cache.empty()) return {};
  auto text = velk::base::ReadFile(cache);
  if (!text) return {};
  constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  size_t at = text->find(kKey);
  if (at == std::string::npos) return {};
  at += kKey.size();
  return fs::path(text->substr(at, text->find('\n', at) - at));
}

fs::path Locate(const std::string& given, const fs::path& relative) {
  if (!given.empty()) return given;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  fs::path found = ec ? fs::path() : FindUp(exe.parent_path(), relative);
  if (found.empty() && !ec) {
    fs::path source = SourceOfBuild(exe.parent_path());
    if (!source.empty()) found = FindUp(source, relative);
  }
  if (found.empty()) found = FindUp(fs::current_path(), relative);
  if (found.empty()) Die("cannot find " + relative.string() + "; give its path on the command line");
  return found;
}

std::string Read(const fs::path& path) {
  auto bytes = velk::base::ReadFile(path);
  if (!bytes) Die(bytes.error().Text());
  return *bytes;
}

Inputs Load(const std::string& doc_path, const std::string& message_path, const std::string& edits_path) {
  Inputs in;
  in.document = Read(Locate(doc_path, "schema/1.3.0/mask_output_request.json"));
  in.message = Read(Locate(message_path, "input/mask_output_request[example].txt"));
  auto valid = velk::base::ParseJson(in.message);
  if (!valid) Die("message: " + valid.error().Text());
  in.valid = *valid;
  in.invalid = *valid;
  auto edits = velk::base::ParseJson(Read(Locate(edits_path, "bench/ajv/invalid-edits.json")));
  if (!edits) Die("edits: " + edits.error().Text());
  for (const auto& edit : edits->at("edits").as_array()) {
    std::error_code ec;
    json::value* target = in.invalid.find_pointer(edit.at("pointer").as_string(), ec);
    if (target == nullptr) Die("edit " + std::string(edit.at("pointer").as_string()) + ": no such member");
    *target = edit.at("value");
  }
  return in;
}

Schema MustParse(const std::string& document) {
  auto schema = Schema::Parse(document);
  if (!schema) Die(schema.error().Text());
  return *schema;
}

void BM_ValidateValid(benchmark::State& state) {
  Schema schema = MustParse(g_inputs->document);
  if (!schema.Validate(g_inputs->valid).empty()) Die("the example message does not conform");
  for (auto _ : state) {
    auto issues = schema.Validate(g_inputs->valid);
    benchmark::DoNotOptimize(issues);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateValid);

void BM_ValidateInvalid(benchmark::State& state) {
  Schema schema = MustParse(g_inputs->document);
  const size_t count = schema.Validate(g_inputs->invalid).size();
  if (count == 0) Die("the invalid message passes");
  for (auto _ : state) {
    auto issues = schema.Validate(g_inputs->invalid);
    benchmark::DoNotOptimize(issues);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["issues"] = static_cast<double>(count);
}
BENCHMARK(BM_ValidateInvalid);

// The device's head check alone.
void BM_ValidateAtHead(benchmark::State& state) {
  Schema schema = MustParse(g_inputs->document);
  const json::value& head = g_inputs->valid.at("head");
  for (auto _ : state) {
    auto issues = schema.ValidateAt("#/$defs/definition_head", head, "/head");
    benchmark::DoNotOptimize(issues);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateAtHead);

// Decoding the message, which the device does once per received request before validating.
void BM_ParseMessage(benchmark::State& state) {
  for (auto _ : state) {
    auto value = velk::base::ParseJson(g_inputs->message);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(g_inputs->message.size()));
}
BENCHMARK(BM_ParseMessage);

// Parsing the schema document, done once when the mask library is built.
void BM_ParseSchema(benchmark::State& state) {
  for (auto _ : state) {
    auto schema = Schema::Parse(g_inputs->document);
    benchmark::DoNotOptimize(schema);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseSchema);

// A pattern-cache hit: the lock and the lookup of a text compiled before.
void BM_PatternCacheHit(benchmark::State& state) {
  velk::schema::PatternCache cache;
  const std::string text = R"re(^[0-9A-Za-z.,;:%&$#*_/\-+ !?(){}\[\]@~=]*$)re";
  if (cache.Lookup(text) == nullptr) Die("pattern does not compile");
  for (auto _ : state) {
    const velk::schema::Pattern* p = cache.Lookup(text);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PatternCacheHit);

}  // namespace

int main(int argc, char** argv) {
  std::string doc_path, message_path, edits_path;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--schema-doc=")) {
      doc_path = a.substr(13);
    } else if (a.starts_with("--schema-message=")) {
      message_path = a.substr(17);
    } else if (a.starts_with("--schema-edits=")) {
      edits_path = a.substr(15);
    } else {
      rest.push_back(argv[i]);
    }
  }
  Inputs inputs = Load(doc_path, message_path, edits_path);
  g_inputs = &inputs;
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
