// SPDX-License-Identifier: Apache-2.0
// The transport under a crowd: requests cut into writes at random byte boundaries with short
// pauses, pipelined or not, connections ended by a close, a half-close or a reset at any point,
// while a pool of idle keep-alive connections grows and shrinks so that loops stay uneven and
// new connections keep being placed on another loop than the one that accepted them. Every
// answer is checked against its own request: a request that borrows another connection's
// fields, or loses its own, shows as a wrong Host, a wrong range or a wrong status.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "assets.hpp"
#include "client.hpp"
#include "html.hpp"
#include "test_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string_view stylesheet() {
  static const std::string_view css = [] {
    auto file = staticFiles.readFile("static/error.css");
    if (!file.ok()) throw std::runtime_error("the stylesheet is not compiled in");
    return file.value();
  }();
  return css;
}

// One request and everything its answer must show.
struct Ask {
  enum class Kind { Page, Maintenance, Sheet, ErrorPage };
  Kind kind = Kind::Page;
  std::string host;
  bool head = false;
  // For the stylesheet: the first and last byte asked for, when a Range was sent.
  std::optional<std::pair<size_t, size_t>> range;
  int status = 200;
  std::string bytes;
};

std::string printable(std::string_view s, size_t max = 200) {
  std::string out;
  for (char c : s.substr(0, max)) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
      out += '?';
    else
      out += c;
  }
  if (s.size() > max) out += "...(" + std::to_string(s.size()) + " bytes)";
  return out;
}

// What is wrong with `r` as the answer to `ask`, or nothing.
std::optional<std::string> mismatch(const Ask& ask, const RawResponse& r) {
  auto wrong = [&](const std::string& what) {
    return std::optional<std::string>(what + "; got \"" + printable(r.statusLine) + "\" with " +
                                      std::to_string(r.body.size()) +
                                      " bytes: " + printable(r.body));
  };
  if (r.statusLine.compare(0, 9, "HTTP/1.1 ") != 0) return wrong("not an HTTP/1.1 answer");
  if (r.status != ask.status) return wrong("status " + std::to_string(ask.status) + " expected");
  if (ask.head) {
    if (!r.body.empty()) return wrong("an answer to HEAD has no body");
    if (!r.header("Content-Length") || *r.header("Content-Length") == "0")
      return wrong("an answer to HEAD gives the length GET would");
  }
  std::string host;
  appendEscapedHtml(host, ask.host);
  switch (ask.kind) {
    case Ask::Kind::Page:
      if (!ask.head && r.body.find("No website exists at " + host + ".") == std::string::npos)
        return wrong("the page names host " + host);
      break;
    case Ask::Kind::Maintenance:
      if (!ask.head && r.body.find(host + " is under scheduled maintenance.") == std::string::npos)
        return wrong("the maintenance page names host " + host);
      break;
    case Ask::Kind::ErrorPage:
      if (!ask.head && r.body.find("aria-hidden=\"true\">" + std::to_string(ask.status) +
                                   "</div>") == std::string::npos)
        return wrong("the error page shows its status");
      break;
    case Ask::Kind::Sheet: {
      std::string_view css = stylesheet();
      if (!ask.range) {
        if (r.header("Content-Range")) return wrong("no Range was asked for");
        if (!ask.head && r.body != css) return wrong("the whole stylesheet");
        break;
      }
      auto [first, last] = *ask.range;
      std::string expected = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                             std::to_string(css.size());
      if (r.header("Content-Range") != expected) return wrong("Content-Range " + expected);
      if (!ask.head && r.body != css.substr(first, last - first + 1))
        return wrong("the bytes of " + expected);
      break;
    }
  }
  return std::nullopt;
}

// A random request of any kind the site serves, for host names drawn from a wide alphabet.
Ask randomAsk(std::mt19937_64& rng, const std::string& tag, bool last, bool closeOnLast) {
  auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
  Ask a;
  static constexpr std::string_view kHostChars = "abcdefghijklmnopqrstuvwxyz0123456789-.";
  static constexpr std::string_view kOddHostChars = "&'+!$()*,;=~_";
  a.host = tag + "-";
  for (size_t i = 0, n = 1 + pick(12); i < n; ++i) a.host += kHostChars[pick(kHostChars.size())];
  if (pick(6) == 0) a.host += kOddHostChars[pick(kOddHostChars.size())];
  if (pick(8) == 0) a.host += ":" + std::to_string(1 + pick(65535));
  a.head = pick(10) == 0;
  std::string method = a.head ? "HEAD" : "GET";
  std::string target;
  std::string extra;
  std::string body;
  switch (pick(4)) {
    case 0: {
      a.kind = Ask::Kind::Page;
      static const char* paths[] = {"/", "/a/b", "/index?x=1", "/deep/er/still.html",
                                    "/maintenance/"};
      target = paths[pick(std::size(paths))];
      if (!a.head && pick(4) == 0) {
        // A body that may be cut anywhere, even between its header and itself.
        method = "POST";
        body.assign(pick(600), 'b');
        for (char& c : body) c = static_cast<char>('a' + pick(26));
        extra += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      }
      break;
    }
    case 1:
      a.kind = Ask::Kind::Maintenance;
      target = "/maintenance";
      break;
    case 2: {
      a.kind = Ask::Kind::Sheet;
      target = "/static/error.css";
      size_t size = stylesheet().size();
      // Ranges are for GET; what HEAD makes of one is not this test's business.
      switch (a.head ? 0 : pick(4)) {
        case 0:
          break;  // the whole file
        case 1: {
          size_t first = pick(size), last = first + pick(size - first);
          a.range = {first, last};
          extra += "Range: bytes=" + std::to_string(first) + "-" + std::to_string(last) + "\r\n";
          break;
        }
        case 2: {
          size_t first = pick(size);
          a.range = {first, size - 1};
          extra += "range: bytes=" + std::to_string(first) + "-\r\n";
          break;
        }
        default: {
          size_t suffix = 1 + pick(size);
          a.range = {size - suffix, size - 1};
          extra += "Range: bytes=-" + std::to_string(suffix) + "\r\n";
          break;
        }
      }
      a.status = a.range ? 206 : 200;
      break;
    }
    default: {
      a.kind = Ask::Kind::ErrorPage;
      static const int codes[] = {400, 401, 403, 404, 410, 418, 429, 500, 502, 503, 504, 599};
      a.status = codes[pick(std::size(codes))];
      target = "/error/" + std::to_string(a.status) + (pick(2) ? ".html" : "");
      break;
    }
  }
  // Fields of varying length move the cuts around within the header.
  if (pick(2)) extra += "X-Filler: " + std::string(pick(300), 'f') + "\r\n";
  if (pick(3) == 0) extra += "Accept: text/html\r\nUser-Agent: torture/" + tag + "\r\n";
  if (last && closeOnLast) extra += "Connection: close\r\n";
  std::string hostLine = "Host: " + a.host + "\r\n";
  // The Host field moves among the others, so it is not always in the first piece.
  a.bytes = method + " " + target + " HTTP/1.1\r\n" +
            (pick(2) ? hostLine + extra : extra + hostLine) + "\r\n" + body;
  return a;
}

// Where to cut `size` bytes: a few random offsets, often a single byte apart.
std::vector<size_t> randomCuts(std::mt19937_64& rng, size_t size) {
  std::vector<size_t> cuts;
  size_t pieces = rng() % 5;
  for (size_t i = 0; i < pieces && size > 1; ++i) cuts.push_back(1 + rng() % (size - 1));
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

std::chrono::milliseconds randomPause(std::mt19937_64& rng) {
  // Mostly none or a little, sometimes long enough for the loop to go round many times.
  switch (rng() % 4) {
    case 0:
      return 0ms;
    case 1:
      return std::chrono::milliseconds(rng() % 3);
    default:
      return std::chrono::milliseconds(rng() % 21);
  }
}

// The failures of one run, collected from every client thread.
class Findings {
 public:
  void add(std::string what) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    if (kept_.size() < 20) kept_.push_back(std::move(what));
  }
  void report() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& f : kept_) ADD_FAILURE() << f;
    EXPECT_EQ(count_, 0u) << "answers that did not match their own request (the first 20 above)";
  }

 private:
  mutable std::mutex mutex_;
  size_t count_ = 0;
  std::vector<std::string> kept_;
};

struct Tally {
  std::atomic<size_t> connections{0};
  std::atomic<size_t> answers{0};
  std::atomic<size_t> resets{0};
  std::atomic<size_t> halfCloses{0};
  std::atomic<size_t> pipelined{0};
};

enum class Ending { Keep, CloseField, HalfClose, Reset };

// One connection's whole life: its requests, how they are sent and how it ends.
void runConnection(std::uint16_t port, std::mt19937_64& rng, const std::string& tag,
                   Findings& findings, Tally& tally) {
  Ending ending = static_cast<Ending>(rng() % 4);
  bool pipelined = rng() % 3 == 0;
  size_t count = 1 + rng() % 5;
  std::vector<Ask> asks;
  for (size_t i = 0; i < count; ++i)
    asks.push_back(randomAsk(rng, tag + "r" + std::to_string(i), i + 1 == count,
                             ending == Ending::CloseField));
  std::vector<bool> heads;
  for (const Ask& a : asks) heads.push_back(a.head);
  // A reset comes at a random byte of the requests, or after the last answer was read.
  size_t total = 0;
  for (const Ask& a : asks) total += a.bytes.size();
  size_t resetAt = ending == Ending::Reset && rng() % 2 ? rng() % total : total;

  Client c(port);
  if (!c.connected()) return findings.add(tag + ": could not connect");
  ++tally.connections;
  if (pipelined) ++tally.pipelined;
  auto fail = [&](size_t i, const std::string& what) {
    findings.add(tag + " request " + std::to_string(i) + " of " + std::to_string(count) +
                 (pipelined ? " (pipelined)" : "") + " \"" + printable(asks[i].bytes) +
                 "\": " + what);
  };
  auto pause = [&rng](size_t) { std::this_thread::sleep_for(randomPause(rng)); };
  // Checks the answers come in for requests [from, to), in order.
  size_t answered = 0;
  auto expectAnswers = [&](size_t to) {
    std::vector<bool> want(heads.begin() + static_cast<long>(answered),
                           heads.begin() + static_cast<long>(to));
    std::vector<RawResponse> got;
    try {
      got = c.readResponses(to - answered, want, 10s);
    } catch (const std::exception& e) {
      fail(answered, std::string("malformed answer: ") + e.what());
      return false;
    }
    std::vector<RawResponse> finals;
    for (auto& r : got)
      if (r.status >= 200) finals.push_back(std::move(r));
    for (size_t i = 0; i < finals.size() && answered < to; ++i, ++answered) {
      ++tally.answers;
      if (auto what = mismatch(asks[answered], finals[i])) fail(answered, *what);
      bool closes = finals[i].header("Connection") == "close";
      bool asked = ending == Ending::CloseField && answered + 1 == count;
      if (closes != asked)
        fail(answered, closes ? "closed although kept alive" : "no Connection: close");
    }
    if (answered < to) {
      fail(answered, "no answer within 10 s");
      return false;
    }
    return true;
  };

  size_t sent = 0;
  bool resetDone = false;
  auto sendAsk = [&](std::string_view bytes) {
    // Cut the bytes, and stop at the reset point if it falls inside them.
    bool resetInside = sent + bytes.size() > resetAt;
    std::string_view part = resetInside ? bytes.substr(0, resetAt - sent) : bytes;
    c.sendInPieces(part, randomCuts(rng, part.size()), pause);
    sent += part.size();
    if (resetInside) {
      std::this_thread::sleep_for(randomPause(rng));
      c.reset();
      resetDone = true;
      ++tally.resets;
    }
  };

  if (pipelined) {
    std::string all;
    for (const Ask& a : asks) all += a.bytes;
    sendAsk(all);
    if (resetDone) return;
    if (ending == Ending::HalfClose) {
      c.shutdownWrite();
      ++tally.halfCloses;
    }
    if (!expectAnswers(count)) return;
  } else {
    for (size_t i = 0; i < count; ++i) {
      sendAsk(asks[i].bytes);
      if (resetDone) return;
      // A FIN that comes with the last request must still end the connection once answered.
      if (i + 1 == count && ending == Ending::HalfClose) {
        c.shutdownWrite();
        ++tally.halfCloses;
      }
      if (!expectAnswers(i + 1)) return;
    }
  }

  switch (ending) {
    case Ending::Keep:
      break;  // our close, with the connection idle
    case Ending::Reset:
      c.reset();
      ++tally.resets;
      break;
    case Ending::CloseField:
    case Ending::HalfClose: {
      Client::Ending end = c.readToEnd(5s);
      if (!end.closed) fail(count - 1, "the server did not close within 5 s of the last answer");
      if (!end.data.empty()) fail(count - 1, "bytes after the last answer: " + printable(end.data));
      break;
    }
  }
}

// Keeps a pool of idle keep-alive connections that grows by batches and loses a random part of
// itself now and then, so the loops' counts keep changing and never settle even.
void churn(std::uint16_t port, std::uint64_t seed, const std::atomic<bool>& stop,
           Findings& findings, Tally& tally) {
  std::mt19937_64 rng(seed);
  std::vector<std::unique_ptr<Client>> pool;
  std::vector<Ask> lastAsk;
  size_t serial = 0;
  while (!stop.load()) {
    for (size_t i = 0, n = 1 + rng() % 8; i < n && pool.size() < 60; ++i) {
      auto c = std::make_unique<Client>(port);
      if (!c->connected()) {
        findings.add("idle pool: could not connect");
        continue;
      }
      ++tally.connections;
      pool.push_back(std::move(c));
      lastAsk.push_back({});
    }
    // Every member asks for something now and then, so each loop's last request varies.
    for (size_t i = 0; i < pool.size(); ++i) {
      if (rng() % 3 != 0) continue;
      std::string tag = "idle" + std::to_string(serial++);
      Ask a = randomAsk(rng, tag, false, false);
      pool[i]->send(a.bytes);
      RawResponse r = pool[i]->readResponse(a.head, 10s);
      ++tally.answers;
      if (auto what = mismatch(a, r))
        findings.add(tag + " \"" + printable(a.bytes) + "\": " + *what);
    }
    size_t drop = pool.empty() ? 0 : rng() % (pool.size() / 2 + 1);
    for (size_t i = 0; i < drop; ++i) {
      size_t at = rng() % pool.size();
      if (rng() % 4 == 0) pool[at]->reset();
      pool.erase(pool.begin() + static_cast<long>(at));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
  }
}

std::uint64_t chosenSeed() {
  if (const char* s = std::getenv("VOSTRANE_TORTURE_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

struct Case {
  std::string_view name;
  unsigned loops;
  unsigned clients;  // threads running connections one after another
  size_t connectionsPerClient;
  std::chrono::milliseconds budget;  // time after which the clients stop starting new ones
};

}  // namespace

TEST(Torture, EveryAnswerMatchesItsOwnRequest) {
  const Case cases[] = {
      {"two loops", 2, 6, 150, 5s},
      {"four loops", 4, 8, 120, 5s},
  };
  std::uint64_t seed = chosenSeed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (set VOSTRANE_TORTURE_SEED to repeat it)");
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name));
    ServerOptions o = TestServer::defaultOptions();
    o.threads = k.loops;
    TestServer server(o);
    // Answered: the server has opened all it keeps open while it runs.
    ASSERT_EQ(fetch(server.port(), "GET / HTTP/1.1\r\nHost: first\r\n\r\n").status, 200);
    const size_t descriptors = openDescriptors();
    Findings findings;
    Tally tally;
    std::atomic<bool> stop{false};
    std::thread pool(churn, server.port(), seed ^ 0x9e3779b97f4a7c15ULL, std::cref(stop),
                     std::ref(findings), std::ref(tally));
    auto until = Clock::now() + k.budget;
    std::vector<std::thread> clients;
    for (unsigned t = 0; t < k.clients; ++t) {
      clients.emplace_back([&, t] {
        std::mt19937_64 rng(seed * 1000003 + k.loops * 101 + t);
        for (size_t i = 0; i < k.connectionsPerClient && Clock::now() < until; ++i)
          runConnection(server.port(), rng,
                        std::string("c") + std::to_string(t) + "." + std::to_string(i), findings,
                        tally);
      });
    }
    for (auto& t : clients) t.join();
    stop = true;
    pool.join();
    findings.report();
    // Every client has gone, however it left: the server holds no connection beyond the
    // linger time-out.
    size_t held = openDescriptors() - std::min(descriptors, openDescriptors());
    for (auto until = Clock::now() + o.stream.lingerTimeout + 2s;
         held > 0 && Clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
      held = openDescriptors() - std::min(descriptors, openDescriptors());
    }
    EXPECT_EQ(held, 0u) << "descriptors still held after every client left";
    std::printf(
        "[ %s ] %zu connections (%zu pipelined, %zu half-closed, %zu reset), %zu answers checked\n",
        std::string(k.name).c_str(), tally.connections.load(), tally.pipelined.load(),
        tally.halfCloses.load(), tally.resets.load(), tally.answers.load());
    // A run too short to have moved connections about proves nothing.
    EXPECT_GE(tally.connections.load(), 100u);
    EXPECT_GE(tally.answers.load(), 200u);
  }
}

// A connection whose header comes in two pieces, 50 ms apart, while the loops are uneven enough
// that the one accepting it passes it to another: the answer must still follow its own fields,
// not those the other loop saw last.
TEST(Torture, SplitHeaderOnAPlacedConnectionKeepsItsOwnFields) {
  ServerOptions o = TestServer::defaultOptions();
  o.threads = 2;
  TestServer server(o);
  std::string_view css = stylesheet();
  std::mt19937_64 rng(7);
  size_t wrong = 0, probes = 0;
  for (int round = 0; round < 24; ++round) {
    // A dozen keep-alive connections, whose last requests asked for another range, then half
    // of them gone, leaving the loops uneven.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 12; ++i) {
      idle.push_back(std::make_unique<Client>(server.port()));
      idle.back()->send(
          "GET /static/error.css HTTP/1.1\r\nHost: idle\r\nRange: bytes=100-199\r\n\r\n");
    }
    for (auto& c : idle) ASSERT_EQ(c->readResponse().status, 206);
    for (int i = 0; i < 6; ++i) idle.erase(idle.begin() + static_cast<long>(rng() % idle.size()));
    std::this_thread::sleep_for(50ms);  // the server has seen the closes

    struct Probe {
      std::string_view name;
      std::string first, second;
      Ask ask;
    };
    std::string host = "probe" + std::to_string(round);
    Ask ranged{Ask::Kind::Sheet, "x", false, std::pair<size_t, size_t>{0, 9}, 206, ""};
    Ask whole{Ask::Kind::Sheet, "x", false, std::nullopt, 200, ""};
    Ask page{Ask::Kind::Page, host, false, std::nullopt, 200, ""};
    const Probe table[] = {
        {"range in the second piece", "GET /static/error.css HTTP/1.1\r\nHost: x\r\n",
         "Range: bytes=0-9\r\n\r\n", ranged},
        {"no range", "GET /static/error.css HTTP/1.1\r\nHost: x\r\n", "Accept: */*\r\n\r\n", whole},
        {"host in the second piece", "GET / HTTP/1.1\r\n", "Host: " + host + "\r\n\r\n", page},
        {"range in the first piece", "GET /static/error.css HTTP/1.1\r\nRange: bytes=0-9\r\n",
         "Host: x\r\n\r\n", ranged},
    };
    // The probes arrive together, so a loop is often busy when one comes and its first
    // piece is already there when it is accepted.
    std::vector<std::unique_ptr<Client>> clients;
    for (const Probe& p : table) {
      clients.push_back(std::make_unique<Client>(server.port()));
      clients.back()->send(p.first);
    }
    std::this_thread::sleep_for(50ms);
    for (size_t i = 0; i < std::size(table); ++i) clients[i]->send(table[i].second);
    for (size_t i = 0; i < std::size(table); ++i) {
      SCOPED_TRACE(std::string(table[i].name) + ", round " + std::to_string(round));
      RawResponse r = clients[i]->readResponse(false, 10s);
      ++probes;
      if (auto what = mismatch(table[i].ask, r)) {
        ++wrong;
        ADD_FAILURE() << *what;
      }
    }
  }
  EXPECT_EQ(wrong, 0u) << "of " << probes << " answers (the stylesheet has " << css.size()
                       << " bytes)";
}
