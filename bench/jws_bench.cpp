// Speed of ES384 tokens against raw OpenSSL in the same run.
//
// Sign and Verify are measured next to the bare OpenSSL operations they are built on: an ECDSA
// signature (and a verification) of a SHA-384 digest computed beforehand, through a context
// initialised once. The difference is what the token code adds: the payload check, the header,
// base64url, hashing, the r||s conversion and a fresh context per call. The *VsRaw benchmarks
// run both sides back to back in each iteration (see Paired); the final lines print the median
// ratio of each and compare it with the limit of 1.05 (at most 5% slower than raw OpenSSL).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "jws/jws.hpp"

namespace {

using namespace velk;

constexpr double kLimit = 1.05;

// A display_output request of ordinary size.
const std::string kPayload = R"({"velk":"https://velk.example/schema/1.3.0/","head":{"record_type":"display_output",)"
                             R"("direction":"request","time_stamp":"2024-05-01T10:20:30.123+02:00","sequence":42,)"
                             R"("version":"1.3.0","origin_type":"CSU","origin_id":"P:NODE-0A1B2C3D",)"
                             R"("target_type":"LDU","target_id":"P:NODE-99887766","context":"bench",)"
                             R"("error_code":"000000","error_text":""},"record":{"mask_id":"m-0001","values":[)"
                             R"({"id":"f1","value":"Charging"},{"id":"f2","value":"22.4 kW"},)"
                             R"({"id":"f3","value":"01:12:45"},{"id":"f4","value":"12.874 kWh"},)"
                             R"({"id":"f5","value":"0.39 EUR/kWh"},{"id":"f6","value":"5.02 EUR"}]}})";

struct Fixture {
  jws::PrivateKey key;
  jws::PublicKey pub;
  std::string kid;
  std::string compact;
  jws::Token token;
  unsigned char digest[48];
  std::vector<unsigned char> der_sig;
  EVP_PKEY_CTX* sign_ctx = nullptr;
  EVP_PKEY_CTX* verify_ctx = nullptr;

  Fixture() {
    key = *jws::GenerateKey();
    pub = key.Public();
    kid = *jws::Kid(key);
    compact = *jws::Sign(kPayload, key, kid);
    token = *jws::Parse(compact);
    EVP_Digest(token.signing_input.data(), token.signing_input.size(), digest, nullptr, EVP_sha384(),
               nullptr);
    sign_ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.Native(), nullptr);
    EVP_PKEY_sign_init(sign_ctx);
    verify_ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pub.Native(), nullptr);
    EVP_PKEY_verify_init(verify_ctx);
    der_sig.resize(160);
    size_t len = der_sig.size();
    EVP_PKEY_sign(sign_ctx, der_sig.data(), &len, digest, sizeof digest);
    der_sig.resize(len);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void Rate(benchmark::State& state) {
  state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

void BM_Sign(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    base::Result<std::string> c = jws::Sign(kPayload, f.key, f.kid);
    if (!c) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(c);
  }
  Rate(state);
}

void BM_RawSign(benchmark::State& state) {
  Fixture& f = F();
  unsigned char sig[160];
  for (auto _ : state) {
    size_t len = sizeof sig;
    if (EVP_PKEY_sign(f.sign_ctx, sig, &len, f.digest, sizeof f.digest) != 1) {
      state.SkipWithError("raw sign failed");
    }
    benchmark::DoNotOptimize(sig);
  }
  Rate(state);
}

void BM_Verify(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    base::Status st = f.token.Verify(f.pub);
    if (!st) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(st);
  }
  Rate(state);
}

void BM_ParseVerify(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    base::Result<jws::Token> t = jws::Parse(f.compact);
    if (!t || !t->Verify(f.pub)) state.SkipWithError("parse and verify failed");
    benchmark::DoNotOptimize(t);
  }
  Rate(state);
}

void BM_RawVerify(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    int ok = EVP_PKEY_verify(f.verify_ctx, f.der_sig.data(), f.der_sig.size(), f.digest, sizeof f.digest);
    if (ok != 1) state.SkipWithError("raw verify failed");
    benchmark::DoNotOptimize(ok);
  }
  Rate(state);
}

// This thread's CPU time in nanoseconds: time the thread spent descheduled on a busy machine
// does not count.
int64_t CpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Runs ours and raw back to back in every iteration, in alternating order, and sets the counters
// ratio (CPU time of ours over that of raw), ours_per_s and raw_per_s. Pairing each operation with
// its raw counterpart cancels the drift of a shared machine that separate runs suffer.
template <class Ours, class Raw>
void Paired(benchmark::State& state, Ours ours, Raw raw) {
  int64_t ours_ns = 0;
  int64_t raw_ns = 0;
  bool flip = false;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool run_ours = (k == 0) != flip;
      const int64_t t0 = CpuNanos();
      if (run_ours) {
        if (!ours()) state.SkipWithError("operation failed");
      } else {
        if (!raw()) state.SkipWithError("raw operation failed");
      }
      (run_ours ? ours_ns : raw_ns) += CpuNanos() - t0;
    }
    flip = !flip;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ratio"] = raw_ns > 0 ? static_cast<double>(ours_ns) / static_cast<double>(raw_ns) : 0;
  state.counters["ours_per_s"] = ours_ns > 0 ? n * 1e9 / static_cast<double>(ours_ns) : 0;
  state.counters["raw_per_s"] = raw_ns > 0 ? n * 1e9 / static_cast<double>(raw_ns) : 0;
}

bool RawSignOnce() {
  Fixture& f = F();
  unsigned char sig[160];
  size_t len = sizeof sig;
  bool ok = EVP_PKEY_sign(f.sign_ctx, sig, &len, f.digest, sizeof f.digest) == 1;
  benchmark::DoNotOptimize(sig);
  return ok;
}

bool RawVerifyOnce() {
  Fixture& f = F();
  return EVP_PKEY_verify(f.verify_ctx, f.der_sig.data(), f.der_sig.size(), f.digest, sizeof f.digest) == 1;
}

void BM_SignVsRaw(benchmark::State& state) {
  Fixture& f = F();
  Paired(
      state,
      [&] {
        base::Result<std::string> c = jws::Sign(kPayload, f.key, f.kid);
        benchmark::DoNotOptimize(c);
        return c.has_value();
      },
      RawSignOnce);
}

void BM_VerifyVsRaw(benchmark::State& state) {
  Fixture& f = F();
  Paired(state, [&] { return f.token.Verify(f.pub).has_value(); }, RawVerifyOnce);
}

void BM_ParseVerifyVsRaw(benchmark::State& state) {
  Fixture& f = F();
  Paired(
      state,
      [&] {
        base::Result<jws::Token> t = jws::Parse(f.compact);
        return t && t->Verify(f.pub);
      },
      RawVerifyOnce);
}

// Plain rates of each side, for reading off absolute figures.
BENCHMARK(BM_Sign);
BENCHMARK(BM_RawSign);
BENCHMARK(BM_Verify);
BENCHMARK(BM_ParseVerify);
BENCHMARK(BM_RawVerify);
// The ratios, repeated; the final lines use their medians.
constexpr int kRepetitions = 5;
BENCHMARK(BM_SignVsRaw)->Repetitions(kRepetitions)->MinTime(1.0);
BENCHMARK(BM_VerifyVsRaw)->Repetitions(kRepetitions)->MinTime(1.0);
BENCHMARK(BM_ParseVerifyVsRaw)->Repetitions(kRepetitions)->MinTime(1.0);

// Prints as the console does and keeps the median ratio of each paired benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      if (auto it = run.counters.find("ratio"); it != run.counters.end()) {
        ratio_[run.run_name.function_name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints one line per ratio; false when a ratio is over the limit or was not measured.
  bool PrintRatios() const {
    bool all = true;
    auto line = [&](const char* what, const char* name) {
      auto it = ratio_.find(name);
      if (it == ratio_.end()) {
        std::printf("%-20s not measured\n", what);
        all = false;
        return;
      }
      std::printf("%-20s %.3f x raw OpenSSL (median of %s), limit %.2f: %s\n", what, it->second, name,
                  kLimit, it->second <= kLimit ? "within" : "OVER");
      all = all && it->second <= kLimit;
    };
    line("sign ratio", "BM_SignVsRaw");
    line("verify ratio", "BM_VerifyVsRaw");
    line("parse+verify ratio", "BM_ParseVerifyVsRaw");
    return all;
  }

 private:
  std::map<std::string, double> ratio_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
