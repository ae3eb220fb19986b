// SPDX-License-Identifier: Apache-2.0
// Memory running out while serving: the program's operator new can be told to fail on every
// thread but the test's own, as it would for a server near its address-space limit. The
// connection being served then may be lost; the server, and every later connection, may not.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "html.hpp"
#include "server.hpp"
#include "test_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// While armed, allocations on any thread but the main one fail (on one thread only, when
// `onlyThread` is set), after `skip` more have succeeded: `budget` of them, or all of them
// while the budget is negative.
std::atomic<bool> armed{false};
std::atomic<pid_t> onlyThread{0};
std::atomic<long> skip{0};
std::atomic<long> budget{0};
std::atomic<long> refused{0};

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool refuse() {
  if (!armed.load(std::memory_order_acquire)) return false;
  pid_t self = threadId();
  if (self == ::getpid()) return false;
  pid_t only = onlyThread.load(std::memory_order_relaxed);
  if (only != 0 && self != only) return false;
  if (skip.fetch_sub(1, std::memory_order_relaxed) > 0) return false;
  if (budget.load(std::memory_order_relaxed) < 0) {
    refused.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (budget.fetch_sub(1, std::memory_order_relaxed) > 0) {
    refused.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  armed.store(false, std::memory_order_release);
  return false;
}

void arm(long failures, long skipped = 0, pid_t thread = 0) {
  refused = 0;
  budget = failures;
  skip = skipped;
  onlyThread = thread;
  armed.store(true, std::memory_order_release);
}

void disarm() { armed.store(false, std::memory_order_release); }

void* allocate(std::size_t size) {
  if (refuse()) throw std::bad_alloc();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocateAligned(std::size_t size, std::align_val_t align) {
  if (refuse()) throw std::bad_alloc();
  std::size_t alignment = std::max(static_cast<std::size_t>(align), sizeof(void*));
  void* p = nullptr;
  if (::posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) throw std::bad_alloc();
  return p;
}

}  // namespace

// Every form of operator new and delete, so that nothing reaches the library's own pair.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align) {
  return allocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocateAligned(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return allocateAligned(size, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return allocateAligned(size, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

std::string get(std::string_view host) {
  return "GET / HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
}

bool servesPageFor(const RawResponse& r, std::string_view host) {
  std::string text = "No website exists at ";
  appendEscapedHtml(text, host);
  return r.status == 200 && r.body.find(text + ".") != std::string::npos;
}

}  // namespace

TEST(OutOfMemory, DropsTheConnectionAndServesTheNext) {
  struct Case {
    std::string_view name;
    long failures;  // negative: every allocation for `window`
    std::chrono::milliseconds window;
  };
  const Case cases[] = {
      {"the next allocation", 1, 2s},
      {"the next five", 5, 2s},
      {"every allocation for a while", -1, 300ms},
  };
  long refusedInAll = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name));
    ServerOptions o = TestServer::defaultOptions();
    o.threads = 2;
    TestServer server(o);
    // Both loops are running, and have served once, before memory runs out.
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(servesPageFor(fetch(server.port(), get("warm")), "warm"));
    std::this_thread::sleep_for(50ms);

    arm(k.failures);
    Client victim(server.port());
    ASSERT_TRUE(victim.connected());
    victim.send(get("victim"));
    for (auto until = Clock::now() + k.window; armed && Clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    disarm();
    refusedInAll += refused;

    // The connection that met the shortage is answered or closed, not left waiting.
    Client::Ending end = victim.readToEnd(5s);
    std::vector<RawResponse> got;
    EXPECT_NO_THROW(got = parseResponses(end.data));
    if (got.empty())
      EXPECT_TRUE(end.closed) << "neither answered nor closed";
    else
      EXPECT_TRUE(servesPageFor(got[0], "victim")) << end.data.substr(0, 300);

    // And the server goes on, on every loop: connections spread over both.
    std::vector<std::unique_ptr<Client>> after;
    for (int i = 0; i < 8; ++i) {
      after.push_back(std::make_unique<Client>(server.port()));
      after.back()->send(get("after" + std::to_string(i)));
    }
    for (int i = 0; i < 8; ++i)
      EXPECT_TRUE(servesPageFor(after[i]->readResponse(false, 5s), "after" + std::to_string(i)))
          << i;
  }
  EXPECT_GT(refusedInAll, 0) << "no allocation was refused: the test did not test anything";
}

// At start-up, a failed allocation (a thread that cannot be made, say) ends serve() with an
// error, or throws std::bad_alloc to its caller, with every thread it started ended; never an
// abort. Each row lets a few more of serve()'s own allocations succeed before they fail.
TEST(OutOfMemory, AtStartUpEndsWithAnErrorNotAnAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto exitedWithStatusZeroOrOne = [](int status) {
    return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
  };
  for (long skipped = 0; skipped < 16; ++skipped) {
    SCOPED_TRACE("allocations that succeed first: " + std::to_string(skipped));
    EXPECT_EXIT(
        {
          ServerOptions o = TestServer::defaultOptions();
          o.threads = 2;
          Server server([](ResponseWriter& w, const Request&) { w.writeHeader(204); }, o);
          if (Result<void> listening = server.listen(); !listening.ok()) {
            std::fprintf(stderr, "listen: %s\n", listening.error().message.c_str());
            std::_Exit(1);
          }
          std::atomic<pid_t> servingThread{0};
          std::atomic<bool> go{false};
          std::optional<Error> result;
          bool threw = false;
          std::thread serving([&] {
            servingThread = threadId();
            while (!go) std::this_thread::yield();
            try {
              if (Result<void> served = server.serve(); !served.ok())
                result = std::move(served).error();
            } catch (const std::bad_alloc&) {
              threw = true;
            }
          });
          while (servingThread == 0) std::this_thread::yield();
          arm(-1, skipped, servingThread);
          go = true;
          std::this_thread::sleep_for(200ms);
          disarm();
          server.stop();
          serving.join();
          if (result) std::fprintf(stderr, "serve: %s\n", result->message.c_str());
          if (threw) std::fprintf(stderr, "serve: std::bad_alloc\n");
          std::fflush(stderr);
          std::_Exit(result || threw ? 1 : 0);
        },
        exitedWithStatusZeroOrOne, "");
  }
}
