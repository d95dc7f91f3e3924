// VerifyJwt against the floor under it: the raw OpenSSL HMAC-SHA-256 of the same bytes
// with a constant-time compare. One thread, so the figures are per core. Prints the
// verifications per second of each and the ratio; asserts nothing.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "serverkit/auth/base64url.h"
#include "serverkit/auth/jwt.h"
#include "serverkit/auth/salt.h"

namespace {

const std::string kSalt(64, 'k');

// A guest token as the server hands it out: a UUID subject, two hours.
const std::string& typicalToken() {
  static const std::string token = [] {
    serverkit::auth::SetJwtSalt(kSalt);
    return serverkit::auth::NewJwt("5f0c3c2e-8b1d-4c9a-9f3e-2a7d6b1e4c80", std::chrono::hours(2))
        ->StringWithBearerPrefix();
  }();
  return token;
}

void BM_VerifyJwt(benchmark::State& state) {
  const std::string& token = typicalToken();
  for (auto _ : state) {
    auto result = serverkit::auth::VerifyJwt(token);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyJwt);

void BM_VerifyAdministratorMark(benchmark::State& state) {
  auto token = serverkit::auth::NewAdminJwt("admin", std::chrono::hours(24));
  auto parsed = serverkit::auth::ParseJwt(token->String());
  for (auto _ : state) {
    bool marked = serverkit::auth::HasAdminMark(parsed->Claims());
    benchmark::DoNotOptimize(marked);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyAdministratorMark);

// What any verification must at least do: HMAC the signing input, decode and compare.
void BM_RawOpenSslHmac(benchmark::State& state) {
  std::string_view text = typicalToken();
  text.remove_prefix(7);
  const size_t dot = text.rfind('.');
  const std::string_view input = text.substr(0, dot);
  const auto sig = serverkit::auth::Base64UrlDecode(text.substr(dot + 1)).value();
  for (auto _ : state) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), kSalt.data(), static_cast<int>(kSalt.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len);
    int same = CRYPTO_memcmp(out, sig.data(), len);
    benchmark::DoNotOptimize(same);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawOpenSslHmac);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double verify = reporter.Rate("BM_VerifyJwt");
  const double raw = reporter.Rate("BM_RawOpenSslHmac");
  if (verify > 0 && raw > 0) {
    std::printf("\nVerifyJwt %.0f/s per core, raw HMAC %.0f/s, ratio %.2f (target >= 500000/s)\n",
                verify, raw, verify / raw);
  }
  return 0;
}
