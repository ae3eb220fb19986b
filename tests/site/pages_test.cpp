// SPDX-License-Identifier: Apache-2.0
#include "pages.hpp"

#include <gtest/gtest.h>

#include "recorder.hpp"
#include "routes.hpp"
#include "stderr_capture.hpp"

TEST(ErrorStatusFromPath, ThreeDigitsOrElse503) {
  struct Case {
    std::string_view path;
    std::int64_t status;
  } cases[] = {
      {"/error/404", 404},
      {"/error/404.html", 404},
      {"/error/418", 418},
      {"/error/299", 299},
      {"/error/200", 200},
      {"/error/007", 7},
      {"/error/050", 50},
      {"/error/999", 999},
      {"/error/000", 0},
      {"/error/", 503},
      {"/error/.html", 503},
      {"/error/abc", 503},
      {"/error/4040", 503},
      {"/error/40", 503},
      {"/error/404.htm", 503},
      {"/error/x/404", 503},
      {"/error/404.html.html", 503},
      {"/error/ 404", 503},
      {"/error/+404", 503},
      {"/error/-12", 503},
      {"/error/\xD9\xA4\xD9\xA0\xD9\xA4", 503},  // Arabic-Indic digits are not ASCII digits
      {"/error/404/", 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(errorStatusFromPath(c.path), c.status);
  }
}

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto set = buildTemplateSet(templatesFS, "templates/*.html");
    ASSERT_TRUE(set.ok());
    templates_ = std::make_unique<TemplateSet>(std::move(set.value()));
  }
  std::unique_ptr<TemplateSet> templates_;
};

TEST_F(PagesTest, ErrorPageWordingFromTheCatalogueOrGeneric) {
  Handler handler = errorHandler(*templates_);
  struct Case {
    std::string_view path;
    int status;
    std::string_view title, description;
  } cases[] = {
      {"/error/404", 404, "Page Not Found",
       "We looked everywhere but couldn\xE2\x80\x99t find that page."},
      {"/error/299", 299, "Error 299",
       "Something went wrong on our end \xE2\x80\x94 but we&#39;re not sure what.  Try again "
       "later."},
      {"/error/nope", 503, "Service Unavailable", "The service is down for maintenance"},
      {"/error/999", 999, "Error 999", "Something went wrong on our end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    RecordedAnswer w = record(handler, makeRequest("GET", c.path));
    EXPECT_EQ(w.status, c.status);
    EXPECT_NE(w.body.find("<title>" + std::string(c.title) + "</title>"), std::string::npos);
    EXPECT_NE(w.body.find("<h1 id=\"error-title\">" + std::string(c.title) + "</h1>"),
              std::string::npos);
    EXPECT_NE(w.body.find(c.description), std::string::npos);
    EXPECT_NE(w.body.find("aria-hidden=\"true\">" + std::to_string(c.status) + "</div>"),
              std::string::npos);
    EXPECT_NE(w.body.find("<a href=\"/\" class=\"btn\">Return to Homepage</a>"), std::string::npos);
    EXPECT_NE(w.body.find("href=\"/static/error.css\""), std::string::npos);
    // The writer's own fields, in its order, and the type it derived from the page: the handler
    // sets no Content-Type itself (one it set would follow Content-Length), only what it says
    // to caches and crawlers, and what it varies on.
    std::vector<std::string> names;
    for (const auto& field : w.headers) names.push_back(field.first);
    EXPECT_EQ(names, (std::vector<std::string>{"Date", "Content-Type", "Content-Length",
                                               "Cache-Control", "X-Robots-Tag", "Vary"}));
    EXPECT_EQ(w.header("Content-Type"), "text/html; charset=utf-8");
  }
}

TEST_F(PagesTest, HostPagesNameTheHostAndCarryNoLink) {
  struct Case {
    Handler handler;
    std::string_view title, text;
  } cases[] = {
      {defaultHandler(*templates_), "Does not exist",
       "No website exists at site1:8080.  Check the address and try again."},
      {maintenanceHandler(*templates_), "Under Maintenance",
       "site1:8080 is under scheduled maintenance.  Check back later."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.title));
    for (std::string_view method : {"GET", "POST", "PUT", "DELETE"}) {
      RecordedAnswer w = record(c.handler, makeRequest(method, "/x", "", "site1:8080"));
      EXPECT_EQ(w.status, 200);
      EXPECT_NE(w.body.find("<title>" + std::string(c.title) + "</title>"), std::string::npos);
      EXPECT_NE(w.body.find(c.text), std::string::npos);
      EXPECT_NE(w.body.find("href=\"static/error.css\""), std::string::npos);
      EXPECT_EQ(w.body.find("Return to Homepage"), std::string::npos);
      EXPECT_EQ(w.body.find("class=\"btn\""), std::string::npos);
    }
  }
}

TEST_F(PagesTest, SkeletonInDocumentOrder) {
  RecordedAnswer w = record(errorHandler(*templates_), makeRequest("GET", "/error/404"));
  const std::string order[] = {
      "<!DOCTYPE html>",
      "<html lang=\"en\">",
      "<head>",
      "<meta charset=\"UTF-8\">",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
      "<title>",
      "<link rel=\"stylesheet\" href=",
      "</head>",
      "<body>",
      std::string("<main class=\"error-container\" role=\"main\" ") +
          "aria-labelledby=\"error-title\" aria-describedby=\"error-desc\">",
      "<div class=\"error-code\" aria-hidden=\"true\">",
      "<div class=\"error-message\">",
      "<h1 id=\"error-title\">",
      "<p id=\"error-desc\">",
      "</p>",
      "<a href=\"/\" class=\"btn\">Return to Homepage</a>",
      "</main>",
      "</body>",
      "</html>"};
  size_t at = 0;
  for (const std::string& piece : order) {
    size_t found = w.body.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece;
    at = found;
  }
  EXPECT_EQ(w.body.rfind("<!DOCTYPE html>", 0), 0u);
}

TEST_F(PagesTest, RefusedBodyIsLoggedWithTheErrorPageWording) {
  class Refusing final : public ResponseWriter {
   public:
    void addHeader(std::string_view, std::string_view) override {}
    void writeHeader(int) override {}
    bool write(std::string_view, std::string_view = {}) override { return false; }
    Error refusal() const override { return Error{"no body here"}; }
  } refusing;
  StderrCapture capture;
  waitForTheNextSecond();  // each of its lines goes out
  errorHandler (*templates_)(refusing, makeRequest("GET", "/error/204"));
  defaultHandler (*templates_)(refusing, makeRequest("GET", "/"));
  std::string log = capture.text();
  EXPECT_NE(log.find("Template Execution Error: no body here"), std::string::npos) << log;
  EXPECT_NE(log.find("Template execution error: no body here"), std::string::npos) << log;
}
