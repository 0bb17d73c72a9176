// Mask device benchmarks: Respond alone (judging the frame, storing the mask or values, recording
// the outcome and building the unsigned reply; no signature), on one thread, for the catalog's
// 17-field mask (mask_output_request, variant example) and for its values
// (display_output_request, variant example). No frame store, so no events are published.
//
// Limits measured in the same run, on the same thread, in thread CPU time (the machine is
// shared):
//   sign_per_second    ES384 signatures of the very reply (jws::Sign): the step the service
//                      takes next for every answered request
//   parse_per_second   reading the request payload once with the JSON reader
// Counters:
//   respond_per_second     Respond calls per second
//   ratio_vs_sign          respond / sign rate (target: at least 2, so signing, not judging,
//                          bounds the answers a node can give)
//   cost_in_parses         parse / respond rate: how many plain reads of the payload one Respond
//                          costs
#include <time.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "base/json_read.hpp"
#include "catalog/catalog.hpp"
#include "frames/frame.hpp"
#include "frames/message.hpp"
#include "jws/jws.hpp"
#include "mask/library.hpp"

namespace velk::mask {
namespace {

double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Calls per second of `f` over at least `seconds` of thread CPU time.
template <class F>
double Rate(F&& f, double seconds = 0.3) {
  int64_t n = 0;
  const double start = ThreadSeconds();
  double elapsed = 0;
  do {
    f();
    ++n;
    elapsed = ThreadSeconds() - start;
  } while (elapsed < seconds);
  return static_cast<double>(n) / elapsed;
}

[[noreturn]] void Die(const std::string& why) {
  fmt::print(stderr, "mask_bench: {}\n", why);
  std::abort();
}

const catalog::Catalog& Cat() {
  static const catalog::Catalog* cat = [] {
    auto c = catalog::Catalog::Load();
    if (!c) Die(c.error().Text());
    return new catalog::Catalog(std::move(*c));
  }();
  return *cat;
}

frames::Frame Request(std::string_view name, std::string id) {
  auto example = Cat().Example(name, "example");
  if (!example) Die(fmt::format("no example {}", name));
  frames::Frame f;
  f.id = std::move(id);
  f.ts = base::Time::Now();
  f.direction = std::string(frames::kReceived);
  f.peer.address = "10.0.0.7:8443";
  f.peer.node_id = "CSU / E:DE*PID*E*IWS*00100017";
  f.verification = std::string(frames::kValid);
  f.payload = std::string(*example);
  frames::Description d = frames::Describe(f.payload);
  f.record_type = d.record_type;
  f.record_direction = d.record_direction;
  return f;
}

void Run(benchmark::State& state, std::string_view request) {
  auto lib = New(Cat(), nullptr, "LDU", "P:LDU-IWS-0017", {.auto_reply = true, .strict = true});
  if (!lib) Die(lib.error().Text());
  if (request == "display_output_request") {
    if (!(*lib)->Respond(Request("mask_output_request", "f-mask"))) Die("the mask was not answered");
  }
  const frames::Frame frame = Request(request, "f-bench");
  auto reply = (*lib)->Respond(frame);
  if (!reply) Die("no reply");
  if (auto code = base::ParseJson(*reply)->at("head").at("error_code"); code != "000000") {
    Die(fmt::format("{} was not accepted: {}", request, base::ToJson(code)));
  }

  auto key = jws::GenerateKey();
  if (!key) Die(key.error().Text());
  auto kid = jws::Kid(*key);
  const double sign_rate = Rate([&] { benchmark::DoNotOptimize(jws::Sign(*reply, *key, *kid)); });
  const double parse_rate = Rate([&] { benchmark::DoNotOptimize(base::ParseJson(frame.payload)); });

  int64_t n = 0;
  const double start = ThreadSeconds();
  for (auto _ : state) {
    auto r = (*lib)->Respond(frame);
    benchmark::DoNotOptimize(r);
    ++n;
  }
  const double respond_rate = static_cast<double>(n) / (ThreadSeconds() - start);
  state.SetItemsProcessed(n);
  state.counters["respond_per_second"] = respond_rate;
  state.counters["sign_per_second"] = sign_rate;
  state.counters["parse_per_second"] = parse_rate;
  state.counters["ratio_vs_sign"] = respond_rate / sign_rate;
  state.counters["cost_in_parses"] = parse_rate / respond_rate;
  state.counters["payload_bytes"] = static_cast<double>(frame.payload.size());
}

void BM_RespondMask(benchmark::State& state) { Run(state, "mask_output_request"); }
void BM_RespondDisplay(benchmark::State& state) { Run(state, "display_output_request"); }

BENCHMARK(BM_RespondMask)->MinTime(2.0);
BENCHMARK(BM_RespondDisplay)->MinTime(2.0);

}  // namespace
}  // namespace velk::mask

BENCHMARK_MAIN();
