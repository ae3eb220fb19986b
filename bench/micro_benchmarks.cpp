// SPDX-License-Identifier: Apache-2.0
// The request path's pure parts, with heap allocations counted per operation.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "byte_ranges.hpp"
#include "path.hpp"
#include "response.hpp"
#include "router.hpp"
#include "routes.hpp"
#include "session.hpp"

namespace {
// Every benchmark reads this before and after its timed loop and hands the earlier value to
// countAllocations, so only the difference matters. Its initializer is constant, so it is ready
// before any static constructor can allocate.
std::atomic<long> allocations{0};
}

// Replaces the allocator for the whole program; the default array and nothrow forms call it too
// and are counted, the aligned ones are not. malloc(0) may return null, which would be taken for
// exhaustion, so a size of 0 asks for one byte.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The memory comes from malloc above, so both forms of delete have to give it back with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

class Peer final : public PeerInfo {
 public:
  std::string peerAddress() const override { return "bench"; }
};

struct Site {
  Site() : templates(std::move(buildTemplateSet(templatesFS, "templates/*.html").value())) {
    registerRoutes(router, templates);
    // The lambda keeps `this`, so a Site must stay where it was built; site() holds the one
    // instance as a static.
    handler = [this](ResponseWriter& w, const Request& r) { router.route(w, r); };
  }
  TemplateSet templates;
  Router router;
  Handler handler;
};

Site& site() {
  static Site s;
  return s;
}

void countAllocations(benchmark::State& state, long before) {
  // kAvgIterations divides by the iteration count: 300 allocations over 100 iterations are
  // reported as 3.
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                   benchmark::Counter::kAvgIterations);
}

// One keep-alive request through the whole in-memory path: parse, route, render, serialize.
void requestPath(benchmark::State& state, std::string request) {
  Peer peer;
  Session connection(site().handler, peer);
  SessionScratch scratch;
  std::string out, input;
  // Room taken here, or gained during the warm-up, survives clear() and assign(), so these two
  // strings add no allocations of their own while the loop is measured.
  out.reserve(8192);
  input.reserve(request.size());
  // Warm the loop's scratch so that the steady state is what is measured.
  for (int i = 0; i < 10; ++i) {
    input = request;
    out.clear();
    connection.consume(input.data(), input.size(), out, scratch);
  }
  // Taken after the setup and the warm-up, whose allocations must not be spread over the
  // iterations.
  long before = allocations.load();
  for (auto _ : state) {
    // Copied afresh so that each iteration starts from the same bytes, whatever consume did to the
    // last ones.
    input.assign(request);
    out.clear();
    auto progress = connection.consume(input.data(), input.size(), out, scratch);
    benchmark::DoNotOptimize(progress);
    benchmark::DoNotOptimize(out.data());
  }
  countAllocations(state, before);
}

void BM_DefaultPage(benchmark::State& s) {
  requestPath(s, "GET / HTTP/1.1\r\nHost: bench.example\r\n\r\n");
}
void BM_MaintenancePage(benchmark::State& s) {
  requestPath(s, "GET /maintenance HTTP/1.1\r\nHost: a'b&c+d\r\n\r\n");
}
void BM_ErrorPage404(benchmark::State& s) {
  requestPath(s, "GET /error/404 HTTP/1.1\r\nHost: x\r\n\r\n");
}
void BM_ErrorPageGeneric(benchmark::State& s) {
  requestPath(s, "GET /error/299 HTTP/1.1\r\nHost: x\r\n\r\n");
}
void BM_Stylesheet(benchmark::State& s) {
  requestPath(s, "GET /static/error.css HTTP/1.1\r\nHost: x\r\n\r\n");
}
void BM_StylesheetRange(benchmark::State& s) {
  // Range ends are inclusive: 0-99 asks for 100 bytes.
  requestPath(s, "GET /static/error.css HTTP/1.1\r\nHost: x\r\nRange: bytes=0-99\r\n\r\n");
}
void BM_TypicalBrowserRequest(benchmark::State& s) {
  requestPath(s,
              "GET /some/missing/page?utm=1 HTTP/1.1\r\nHost: www.example.com\r\n"
              "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 "
              "Safari/537.36\r\n"
              "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
              "Accept-Language: en-US,en;q=0.9\r\nAccept-Encoding: gzip, deflate, br\r\n"
              "Connection: keep-alive\r\nUpgrade-Insecure-Requests: 1\r\n\r\n");
}

void BM_IsCleanPath(benchmark::State& state) {
  long before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(isCleanPath("/static/error.css"));
  countAllocations(state, before);
}

void BM_CleanPath(benchmark::State& state) {
  long before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(cleanPath("//a/./b/../static//error.css"));
  countAllocations(state, before);
}

void BM_PlanRanges(benchmark::State& state) {
  long before = allocations.load();
  // Two plain ranges of 10 bytes each and a suffix: of 1443 bytes, -5 means 1438 to 1442.
  for (auto _ : state) benchmark::DoNotOptimize(planRanges("bytes=0-9, 20-29, -5", false, 1443));
  countAllocations(state, before);
}

}  // namespace

BENCHMARK(BM_DefaultPage);
BENCHMARK(BM_MaintenancePage);
BENCHMARK(BM_ErrorPage404);
BENCHMARK(BM_ErrorPageGeneric);
BENCHMARK(BM_Stylesheet);
BENCHMARK(BM_StylesheetRange);
BENCHMARK(BM_TypicalBrowserRequest);
BENCHMARK(BM_IsCleanPath);
BENCHMARK(BM_CleanPath);
BENCHMARK(BM_PlanRanges);
BENCHMARK_MAIN();
