// Frame store benchmarks.
//
// BM_Replay opens a store on a generated log of 100,000 frames (50,000 sent requests, each
// answered by a received response eight frames later; about 2.5 KB a line) with a log tail of
// 100,000. The responses carry no in_reply_to, so every one of them is paired by its reference
// key. In each iteration the same file is first merely read and split into lines (the limit:
// 256 KiB reads and memchr, the fastest form on this machine), then replayed. Both are timed in
// CPU time of the thread, as the machine is shared. Counters:
//   bytes_per_second            replay throughput over the file's bytes
//   baseline_bytes_per_second   reading and splitting alone
//   ratio                       replay / baseline throughput (target: at least 0.25)
//   first_replay_ms, first_ratio  the first replay of the process, which also pays for touching
//                               its frames' memory (~1.2 times the file) for the first time
// BM_Add adds frames of the same shape to an open store, each appended to its log: frames per
// second on one thread.
#include <malloc.h>
#include <stdlib.h>

#include <time.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "frames/message.hpp"
#include "frames/store.hpp"

namespace velk::frames {
namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 100000;
constexpr int kLag = 8;  // a response follows its request after this many frames

std::string Base64Url(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string Jws(std::string_view payload) {
  std::string sig(96, '\0');
  for (size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<char>(i * 37 + payload.size());
  return Base64Url(R"({"alg":"ES384","kid":"3f9a0c1d2e4b5a69","typ":"JWT"})") + "." + Base64Url(payload) +
         "." + Base64Url(sig);
}

std::string RequestHead(int n) {
  return fmt::format(
      R"({{"record_type":"mask_output","record_direction":"request","record_udt":"2026-08-27T15:30:{:02d}.{:03d}+02:00",)"
      R"("record_pagination":{},"record_version":"1.3.0","origin_type":"CSU","origin_id":"E:DE*PID*E*IWS*00100017",)"
      R"("target_type":"LDU","target_id":"P:NODE-3F9A0C1D","context_type":"CRG","context_id":"G:6f1c2a8e-0d4b-4c3a-9e5f-{:012d}",)"
      R"("error_code":"000000","error_text":null}})",
      n % 60, n % 1000, n + 1, n);
}

std::string Request(int n) {
  return fmt::format(
      R"({{"velk":"https://velk.example/schema/1.3.0/","head":{},"record":{{"mask":{{"mask_id":"M{}",)"
      R"("grid":{{"columns":20,"rows":4}},"fields":[{{"field_id":"F1","row":1,"column":1,"length":12,"type":"text"}},)"
      R"({{"field_id":"F2","row":2,"column":1,"length":8,"type":"number","unit":"kWh"}}]}}}},)"
      R"("participants":null,"references":null}})",
      RequestHead(n), n % 50);
}

std::string Response(int n) {
  return fmt::format(
      R"({{"velk":"https://velk.example/schema/1.3.0/","head":{{"record_type":"mask_output","record_direction":"response",)"
      R"("record_udt":"2026-08-27T15:31:00+02:00","record_pagination":{},"record_version":"1.3.0","origin_type":"LDU",)"
      R"("origin_id":"P:NODE-3F9A0C1D","target_type":"CSU","target_id":"E:DE*PID*E*IWS*00100017","context_type":"CRG",)"
      R"("context_id":null,"error_code":"000000","error_text":null}},"record":null,)"
      R"("parsed":{{"record":"000000","record/mask":"000000","participants":"000000","references":"000000"}},)"
      R"("references":[{{"reference_id":"G:0b7e4c1a-9d2f-4e8b-a6c3-{:012d}","head":{}}}]}})",
      n + 1, n, RequestHead(n));
}

Frame MakeFrame(std::string_view direction, std::string payload, int n) {
  Frame f;
  f.id = fmt::format("f-20260827T1330{:02d}-{:03d}-{:04x}", n % 60, n, n & 0xffff);
  f.ts = *base::Time::ParseRfc3339(fmt::format("2026-08-27T15:30:{:02d}.{:06d}+02:00", n % 60, n));
  f.direction = std::string(direction);
  f.peer.address = "192.168.1.20:8443";
  f.peer.address_source = direction == kSent ? "configured" : "advertised";
  f.peer.name = "charge point 17";
  f.peer.node_id = "CSU / E:DE*PID*E*IWS*00100017";
  if (direction == kReceived) f.peer.remote_addr = "192.168.1.20:51234";
  Description d = Describe(payload);
  f.record_type = d.record_type;
  f.record_direction = d.record_direction;
  f.origin = d.origin;
  f.target = d.target;
  f.verification = std::string(direction == kSent ? kSelf : kValid);
  f.jwt = Jws(payload);
  f.payload = std::move(payload);
  if (direction == kSent) f.trans = Transport{202, ""};
  f.unread = direction == kReceived;
  return f;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "frames_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Writes the log: requests 0..49999 interleaved with their responses, each response kLag
// frames after its request.
size_t WriteLog(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  int n = 0;
  auto response = [&](int r) { out << ToJson(MakeFrame(kReceived, Response(r), n++)) << '\n'; };
  for (int r = 0; r < kFrames / 2; ++r) {
    out << ToJson(MakeFrame(kSent, Request(r), n++)) << '\n';
    if (r >= kLag) response(r - kLag);
  }
  for (int r = kFrames / 2 - kLag; r < kFrames / 2; ++r) response(r);
  out.close();
  return static_cast<size_t>(fs::file_size(path));
}

// The limit: read the file through the same platform in chunks of the same size and split it
// into lines, touching each line.
size_t ReadAndSplit(const std::string& path) {
  auto file = Platform::Default().OpenRead(path);
  if (!file) std::abort();
  constexpr size_t kChunk = 256 << 10;  // the fastest size on this machine
  std::string buf(kChunk, '\0');
  size_t have = 0, lines = 0, bytes = 0;
  for (;;) {
    auto n = (*file)->Read(buf.data() + have, buf.size() - have);
    if (!n) std::abort();
    have += *n;
    const char* p = buf.data();
    const char* end = p + have;
    while (const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) {
      ++lines;
      bytes += static_cast<size_t>(nl - p);
      p = nl + 1;
    }
    size_t rest = static_cast<size_t>(end - p);
    std::memmove(buf.data(), p, rest);
    have = rest;
    if (*n == 0) break;
  }
  benchmark::DoNotOptimize(bytes);
  return lines;
}

// CPU time of this thread: the machine is shared, and wall time mostly measures the others.
double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_Replay(benchmark::State& state) {
  TempDir dir;
  std::string path = dir.File(kLogFileName);
  size_t size = WriteLog(path);
  ReadAndSplit(path);  // warm the page cache
  // The first replay of a process pays for touching its frames' memory for the first time; on
  // a virtual machine that is most of the cost. It is reported apart (first_*); the iterations
  // then run with the allocator keeping freed memory, so that they measure the replay itself.
  double first_baseline = ThreadSeconds();
  ReadAndSplit(path);
  double first_start = ThreadSeconds();
  { auto store = Store::Open(path, kFrames); }
  double first_end = ThreadSeconds();
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  { auto store = Store::Open(path, kFrames); }  // grows the heap once
  double baseline_seconds = 0, replay_seconds = 0;
  for (auto _ : state) {
    double t0 = ThreadSeconds();
    size_t lines = ReadAndSplit(path);
    double t1 = ThreadSeconds();
    auto store = Store::Open(path, kFrames);
    double t2 = ThreadSeconds();
    if (!store || (*store)->Len() != kFrames || lines != static_cast<size_t>(kFrames)) {
      state.SkipWithError("replay did not load every frame");
      break;
    }
    int paired = 0;
    (*store)->Each([&](const Frame& f) { paired += !f.in_reply_to.empty(); });
    if (paired != kFrames / 2) {
      state.SkipWithError("replay did not pair every response");
      break;
    }
    state.SetIterationTime(t2 - t1);
    baseline_seconds += t1 - t0;
    replay_seconds += t2 - t1;
  }
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
  state.counters["file_MiB"] = static_cast<double>(size) / (1 << 20);
  state.counters["baseline_bytes_per_second"] =
      benchmark::Counter(static_cast<double>(size) * static_cast<double>(state.iterations()) / baseline_seconds);
  state.counters["ratio"] = baseline_seconds / replay_seconds;
  state.counters["first_replay_ms"] = (first_end - first_start) * 1e3;
  state.counters["first_ratio"] = (first_start - first_baseline) / (first_end - first_start);
}
BENCHMARK(BM_Replay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Add(benchmark::State& state) {
  TempDir dir;
  auto store = Store::Open(dir.File(kLogFileName), kDefaultLogTail);
  if (!store) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<Frame> frames;
  for (int i = 0; i < 64; ++i) {
    Frame f = MakeFrame(i % 2 ? kReceived : kSent, i % 2 ? Response(i / 2) : Request(i / 2), i);
    f.id.clear();
    f.ts = base::Time();
    f.record_type.clear();
    f.record_direction.clear();
    f.origin.clear();
    f.target.clear();
    frames.push_back(std::move(f));
  }
  size_t i = 0;
  for (auto _ : state) {
    Frame f = frames[i++ % frames.size()];
    if (!(*store)->Add(f)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Add)->Iterations(50000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velk::frames

BENCHMARK_MAIN();
