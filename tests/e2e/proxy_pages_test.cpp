// SPDX-License-Identifier: Apache-2.0
// What a proxy's X-Code and X-Format get from the real executable over a socket, and the
// error pages written as files against what it answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "process.hpp"
#include "server_under_test.hpp"

namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string request(std::string_view method, std::string_view path, std::string_view fields) {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: shop.example.org\r\n" +
         std::string(fields) + "\r\n";
}

RawResponse ask(std::string_view path, std::string_view fields, std::string_view method = "GET") {
  return fetch(6660, request(method, path, fields), method == "HEAD");
}

const std::string kStylesheet =
    readFile(std::string(VOSTRANE_SOURCE_DIR) + "/src/static/error.css");

}  // namespace

TEST(ProxyPages, XCodeOfEveryClass) {
  Process server = startServer(serverUnderTest().vostrane, "/tmp");
  ASSERT_TRUE(waitForPort(6660));
  struct Case {
    std::string_view fields;
    int status;
    std::string_view text;  // in the body; empty when there is none
  } cases[] = {
      {"X-Code: 503\r\nX-Original-URI: /cart\r\n", 503, "Service Unavailable"},
      {"X-Code: 500\r\nX-Service-Name: shop\r\n", 500, "Something went wrong"},
      {"X-Code: 502\r\nX-Namespace: prod\r\n", 502, "Bad Gateway"},
      {"X-Code: 504\r\nX-Ingress-Name: shop\r\n", 504, "Gateway Timeout"},
      {"X-Code: 404\r\nX-Service-Port: 80\r\n", 404, "Page Not Found"},
      {"x-code: 401\r\nx-original-uri: /\r\n", 401, "who goes there?"},
      {"X-Code: 418\r\n", 418, "I&#39;m a teapot"},
      {"X-Code: 302\r\n", 302, "Error 302"},
      {"X-Code: 299\r\n", 299, "Error 299"},
      {"X-Code: 999\r\n", 999, "Error 999"},
      {"X-Code: 204\r\n", 204, ""},
      {"X-Code: 5xx\r\n", 503, "Service Unavailable"},
      {"X-Code: 5030\r\n", 503, "Service Unavailable"},
      {"X-Code:\r\n", 503, "Service Unavailable"},
      {"X-Code: 404\r\nX-Code: 500\r\nX-Original-URI: /\r\n", 503, "Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fields));
    RawResponse a = ask("/", c.fields);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    EXPECT_EQ(a.header("X-Robots-Tag"), "noindex");
    EXPECT_EQ(a.header("Vary"), "X-Code, X-Format");
    if (c.text.empty()) {
      EXPECT_EQ(a.body, "");
      continue;
    }
    EXPECT_NE(a.body.find(c.text), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("<style>" + kStylesheet + "</style>"), std::string::npos);
    EXPECT_EQ(a.body.find("<link"), std::string::npos);
  }
  // A 1xx is the page as 200 with no interim answer ahead of it, as /error/100 is, and the
  // connection goes on to the next request.
  Client client(6660);
  client.send(request("GET", "/", "X-Code: 100\r\n") + request("GET", "/", "X-Code: 404\r\n"));
  std::vector<RawResponse> answers = client.readResponses(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_NE(answers[0].body.find("Error 100"), std::string::npos) << answers[0].body;
  EXPECT_EQ(answers[1].status, 404);
}

TEST(ProxyPages, BelowOneHundredEndsTheConnectionAsTheErrorPathDoes) {
  Process server = startServer(serverUnderTest().vostrane, "/tmp");
  ASSERT_TRUE(waitForPort(6660));
  for (std::string_view path : {"/error/050", "/"}) {
    Client client(6660);
    client.send(request("GET", path, path == "/" ? "X-Code: 050\r\n" : ""));
    EXPECT_EQ(client.readAll(2s), "") << path;
  }
}

TEST(ProxyPages, AnUnknownHostsXCode404IsItsDoesNotExistPage) {
  Process server = startServer(serverUnderTest().vostrane, "/tmp");
  ASSERT_TRUE(waitForPort(6660));
  RawResponse a = ask("/some/path", "X-Code: 404\r\n");
  EXPECT_EQ(a.status, 404);
  EXPECT_NE(a.body.find("No website exists at shop.example.org.  Check the address"),
            std::string::npos);
  EXPECT_NE(a.body.find("<style>" + kStylesheet + "</style>"), std::string::npos);
  RawResponse json = ask("/", "X-Code: 404\r\nX-Format: application/json\r\n");
  EXPECT_EQ(json.status, 404);
  EXPECT_EQ(json.header("Content-Type"), "application/json");
  EXPECT_NE(json.body.find("\"host\":\"shop.example.org\""), std::string::npos) << json.body;
  // The stylesheet, and its route's redirect, as they are without X-Code.
  RawResponse css = ask("/static/error.css", "X-Code: 404\r\n");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, kStylesheet);
  EXPECT_FALSE(css.header("Cache-Control"));
  EXPECT_EQ(ask("/static", "X-Code: 404\r\n").status, 301);
  EXPECT_EQ(ask("/static/missing.css", "X-Code: 404\r\n").status, 404);
}

TEST(ProxyPages, FormsHeadAndPipelined) {
  Process server = startServer(serverUnderTest().vostrane, "/tmp");
  ASSERT_TRUE(waitForPort(6660));
  RawResponse get = ask("/", "X-Code: 503\r\nX-Format: application/json\r\nX-Original-URI: /\r\n");
  RawResponse head =
      ask("/", "X-Code: 503\r\nX-Format: application/json\r\nX-Original-URI: /\r\n", "HEAD");
  EXPECT_EQ(get.status, 503);
  EXPECT_EQ(head.status, 503);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.header("Content-Type"), "application/json");
  EXPECT_TRUE(get.body.starts_with("{\"code\":503,\"title\":\"Service Unavailable\"")) << get.body;

  // Answers on one connection in one write, each by its own fields.
  struct Case {
    std::string_view method, path, fields;
    int status;
    std::string_view type, start;
  } cases[] = {
      {"GET", "/", "X-Code: 502\r\nX-Format: text/plain\r\nX-Original-URI: /\r\n", 502,
       "text/plain; charset=utf-8", "502 Bad Gateway\n\n"},
      {"GET", "/", "", 200, "text/html; charset=utf-8", "<!DOCTYPE html>"},
      {"HEAD", "/", "X-Code: 504\r\nX-Original-URI: /\r\n", 504, "text/html; charset=utf-8", ""},
      {"GET", "/maintenance", "X-Format: application/xml\r\n", 200,
       "application/xml; charset=utf-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<page>"},
      {"GET", "/error/429", "X-Format: text/xml\r\n", 429, "text/xml; charset=utf-8", "<?xml"},
      {"GET", "/", "X-Code: 404\r\nX-Format: application/json;q=0.1, text/html\r\n", 404,
       "text/html; charset=utf-8", "<!DOCTYPE html>"},
      // A status that allows no content names no type in any form, as the HTML form does not.
      {"GET", "/", "X-Code: 204\r\nX-Format: application/json\r\nX-Original-URI: /\r\n", 204, "",
       ""},
      {"GET", "/error/205", "X-Format: application/xml\r\n", 205, "", ""},
      {"GET", "/error/304", "X-Format: text/plain\r\n", 304, "", ""},
      {"GET", "/error/304", "", 304, "", ""},
  };
  std::string all;
  std::vector<bool> heads;
  for (const Case& c : cases) {
    all += request(c.method, c.path, c.fields);
    heads.push_back(c.method == "HEAD");
  }
  Client client(6660);
  client.send(all);
  std::vector<RawResponse> answers = client.readResponses(std::size(cases), heads);
  ASSERT_EQ(answers.size(), std::size(cases));
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].fields));
    EXPECT_EQ(answers[i].status, cases[i].status);
    if (cases[i].type.empty())
      EXPECT_EQ(answers[i].header("Content-Type"), std::nullopt);
    else
      EXPECT_EQ(answers[i].header("Content-Type"), cases[i].type);
    EXPECT_TRUE(answers[i].body.starts_with(cases[i].start)) << answers[i].body;
  }
}

// Every file the pages target wrote is what the server answers for X-Code: the HTML and JSON
// bodies byte for byte, and haproxy's errorfile as the same status and fields, and the body.
TEST(ProxyPages, ThePagesAsFilesAreTheServersAnswers) {
  Process server = startServer(serverUnderTest().vostrane, "/tmp");
  ASSERT_TRUE(waitForPort(6660));
  const std::filesystem::path dir = VOSTRANE_PAGES_DIR;
  int files = 0;
  for (std::string_view code :
       {"400", "401", "403", "404", "408", "429", "500", "502", "503", "504"}) {
    SCOPED_TRACE(std::string(code));
    const std::string fields = "X-Code: " + std::string(code) + "\r\nX-Original-URI: /\r\n";
    RawResponse html = ask("/", fields);
    RawResponse json = ask("/", fields + "X-Format: application/json\r\n");
    EXPECT_EQ(html.status, std::stoi(std::string(code)));
    EXPECT_EQ(readFile(dir / (std::string(code) + ".html")), html.body);
    EXPECT_EQ(readFile(dir / (std::string(code) + ".json")), json.body);
    const std::string http = readFile(dir / "haproxy" / (std::string(code) + ".http"));
    RawResponse file;
    ASSERT_EQ(parseResponse(http, false, file), http.size()) << http;
    EXPECT_EQ(file.statusLine, "HTTP/1.0" + html.statusLine.substr(8));
    EXPECT_EQ(file.body, html.body);
    std::vector<std::string> names;
    for (const auto& field : file.headers) names.push_back(field.first);
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Cache-Control", "X-Robots-Tag",
                                               "Connection", "Content-Length"}));
    for (std::string_view name : {"Content-Type", "Cache-Control", "X-Robots-Tag"})
      EXPECT_EQ(file.header(name), html.header(name)) << name;
    EXPECT_EQ(file.header("Connection"), "close");
    // haproxy takes an errorfile up to tune.bufsize less tune.maxrewrite, 16384 - 1024.
    EXPECT_LE(http.size(), 15360u);
    files += 3;
  }
  EXPECT_EQ(files, 30);
}

// haproxy itself reads every errorfile when it checks a configuration that names them.
TEST(ProxyPages, HaproxyTakesTheErrorfiles) {
  if (!std::filesystem::exists("/usr/sbin/haproxy")) GTEST_SKIP() << "haproxy is not installed";
  const std::filesystem::path dir = std::filesystem::path(VOSTRANE_PAGES_DIR) / "haproxy";
  const std::string config = std::filesystem::temp_directory_path() /
                             ("vostrane-errorfiles-" + std::to_string(getpid()) + ".cfg");
  {
    std::ofstream out(config);
    out << "defaults\n  mode http\n  timeout connect 1s\n  timeout client 1s\n"
           "  timeout server 1s\n\nhttp-errors vostrane\n";
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      out << "  errorfile " << entry.path().stem().string() << " " << entry.path().string() << "\n";
    out << "\nfrontend web\n  bind 127.0.0.1:16669\n  errorfiles vostrane\n"
           "  http-request deny deny_status 503\n";
  }
  std::string result = runCommand("/usr/sbin/haproxy -c -f " + config + " 2>&1; echo \"rc=$?\"");
  std::filesystem::remove(config);
  EXPECT_NE(result.find("rc=0"), std::string::npos) << result;
  EXPECT_EQ(result.find("WARNING"), std::string::npos) << result;
}

// A request whose body comes in a later read keeps what its fields asked.
TEST(ProxyPages, FieldsHoldWhenTheBodyComesLater) {
  Process server = startServer(serverUnderTest().vostrane, "/tmp");
  ASSERT_TRUE(waitForPort(6660));
  Client client(6660);
  client.send(request("POST", "/",
                      "X-Code: 502\r\nX-Format: application/json\r\nX-Original-URI: /\r\n"
                      "Content-Length: 5\r\n"));
  std::this_thread::sleep_for(100ms);
  client.send("hello");
  RawResponse a = client.readResponse();
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  EXPECT_TRUE(a.body.starts_with("{\"code\":502,")) << a.body;
}
