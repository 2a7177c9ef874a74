// What a handshake costs the certificate store: the cached lookup that
// every handshake takes, against signing a certificate, which happens once
// per window. Run side by side; the ratio is the point.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "cert_store.h"

namespace lunvo {
using namespace lunvo::webtransport;
namespace {

CertKey Key() {
  Result<CertKey> k = GenerateCertKey();
  if (!k) std::abort();
  return std::move(*k);
}

void BM_WindowCertificateSigning(benchmark::State& state) {
  CertKey key = Key();
  std::int64_t n = 2900;
  for (auto _ : state) {
    Result<WindowCert> w = windowCertificate(key, n++ % 4000);
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_WindowCertificateSigning);

void BM_GetCertificateCached(benchmark::State& state) {
  static certSource* src = nullptr;
  if (state.thread_index() == 0) {
    src = new certSource(Key(), nullptr);
    if (!src->Hashes()) std::abort();
  }
  for (auto _ : state) {
    auto c = src->GetCertificate();
    benchmark::DoNotOptimize(c);
  }
  if (state.thread_index() == 0) {
    delete src;
    src = nullptr;
  }
}
BENCHMARK(BM_GetCertificateCached)->Threads(1)->Threads(2);

}  // namespace
}  // namespace lunvo

BENCHMARK_MAIN();
