// SPDX-License-Identifier: Apache-2.0
// One process of mixed load for the soak test: every route, HEAD, ranges, bad requests,
// clients that reset mid-answer, fresh and keep-alive connections. Prints what it did.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"

namespace {

// Keeps a pool of threads busy until a common deadline, each repeatedly picking one of four client
// behaviours at random. Outcomes go into two shared atomic counters, printed once every thread has
// joined. The soak test searches that line for a zero failure count, so its wording must stay in
// step with the test.
const char* kTargets[] = {"/",          "/maintenance", "/error/404",        "/error/418.html",
                          "/error/299", "/error/abc",   "/static/error.css", "/static/",
                          "/static",    "/a/b",         "/error/204",        "/error/103"};
const char* kBad[] = {"GET / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nHost : x\r\n\r\n",
                      "BLAH\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                      "GET / HTTP/2.0\r\nHost: x\r\n\r\n"};

// Builds one random valid request: one in five is HEAD and one in four asks for the first 100
// bytes. The caller must pass `head` on to readResponse, because a HEAD answer announces a length
// but carries no body.
std::string request(std::mt19937& rng, bool& head) {
  head = rng() % 5 == 0;
  std::string r = std::string(head ? "HEAD " : "GET ") + kTargets[rng() % std::size(kTargets)] +
                  " HTTP/1.1\r\nHost: soak" + std::to_string(rng() % 100) + "\r\n";
  if (rng() % 4 == 0) r += "Range: bytes=0-99\r\n";
  return r + "\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: soak_client PORT SECONDS THREADS\n");
    return 2;
  }
  auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  int threads = std::atoi(argv[3]);
  std::atomic<long> answers{0}, failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      // The thread index and the process ID both enter the seed, so parallel threads and processes
      // follow different sequences.
      std::mt19937 rng(static_cast<unsigned>(t * 7919 + ::getpid()));
      // The deadline is checked only between rounds, so a round already begun runs to its end.
      while (std::chrono::steady_clock::now() < until) {
        switch (rng() % 4) {
          case 0: {  // a fresh connection per request
            bool head = false;
            Client c(port);
            c.send(request(rng, head));
            RawResponse r = c.readResponse(head);
            (r.status >= 100 ? answers : failures)++;
            break;
          }
          case 1: {  // keep-alive, some pipelined
            Client c(port);
            // Ten requests share the connection, each sent after the previous answer was read. A
            // status below 100 means no usable answer came, so the rest are given up.
            for (int i = 0; i < 10; ++i) {
              bool head = false;
              c.send(request(rng, head));
              RawResponse r = c.readResponse(head);
              if (r.status < 100) {
                ++failures;
                break;
              }
              ++answers;
            }
            break;
          }
          case 2: {  // a request the layer refuses
            Client c(port);
            // Any status from 400 up counts as the expected refusal; a success or no answer is a
            // failure.
            c.send(kBad[rng() % std::size(kBad)]);
            RawResponse r = c.readResponse();
            (r.status >= 400 ? answers : failures)++;
            break;
          }
          default: {  // gone mid-answer
            Client c(port, "127.0.0.1", 4096);
            std::string batch;
            for (int i = 0; i < 50; ++i)
              batch += "GET /static/error.css HTTP/1.1\r\nHost: x\r\n\r\n";
            c.send(batch);
            c.reset();
            // Nothing is read here, so the round is counted as an answer whatever the server did.
            // Damage would show in other clients' failures or in the server's own state.
            ++answers;
            break;
          }
        }
      }
    });
  for (auto& t : pool) t.join();
  std::printf("answers %ld failures %ld\n", answers.load(), failures.load());
  return failures.load() == 0 ? 0 : 1;
}
