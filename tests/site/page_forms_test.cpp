// SPDX-License-Identifier: Apache-2.0
// The pages' forms other than HTML, what X-Code and X-Format ask, and the fields every page
// carries, through the real routes and response writer.
#include "page_forms.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "form_check.hpp"
#include "host.hpp"
#include "pages.hpp"
#include "recorder.hpp"
#include "routes.hpp"

namespace {

class PageFormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto set = buildTemplateSet(templatesFS, "templates/*.html");
    ASSERT_TRUE(set.ok());
    templates_ = std::make_unique<TemplateSet>(std::move(set.value()));
    router_ = std::make_unique<Router>();
    registerRoutes(*router_, *templates_);
  }

  // `path` on `host` with the fields a proxy asks with, through the routes.
  RecordedAnswer ask(std::string_view path, std::string_view host, std::vector<HeaderField> fields,
                     std::string_view method = "GET") {
    fields_ = std::move(fields);
    proxy_ = ProxyAsk{};
    for (const HeaderField& f : fields_) {
      if (f.name == "X-Code") proxy_.code = f.value, ++proxy_.codeCount;
      if (f.name == "X-Format" && proxy_.formatCount++ == 0) proxy_.format = f.value;
      if (f.name == "X-Original-URI" || f.name == "X-Service-Name") proxy_.forApplication = true;
    }
    Request r = makeRequest(method, path, {}, host);
    r.headers = fields_;
    r.proxy = &proxy_;
    return record(*router_, r);
  }

  std::unique_ptr<TemplateSet> templates_;
  std::unique_ptr<Router> router_;
  std::vector<HeaderField> fields_;
  ProxyAsk proxy_;
};

const std::string kStylesheet = [] {
  auto css = staticFiles.readFile("static/error.css");
  return css.ok() ? std::string(css.value()) : std::string();
}();

}  // namespace

TEST(AskedStatus, OneFieldOfThreeDigitsOrElse503) {
  struct Case {
    std::string_view code;
    int count;
    std::int64_t status;
  } cases[] = {
      {"404", 1, 404},
      {"503", 1, 503},
      {"050", 1, 50},
      {"000", 1, 0},
      {"999", 1, 999},
      {"", 1, 503},
      {"40", 1, 503},
      {"4040", 1, 503},
      {"40a", 1, 503},
      {" 404", 1, 503},
      {"404", 2, 503},
      {"404", 0, 503},
      {"\xD9\xA4\xD9\xA0\xD9\xA4", 1, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " x" + std::to_string(c.count));
    ProxyAsk p;
    p.code = c.code;
    p.codeCount = c.count;
    EXPECT_EQ(askedStatus(p), c.status);
  }
}

TEST(AskedForm, BestWeightThenHtmlJsonXmlPlain) {
  struct Case {
    std::vector<std::string_view> formats;
    PageForm form;
  } cases[] = {
      {{}, PageForm::Html},
      {{"application/json"}, PageForm::Json},
      {{"APPLICATION/JSON"}, PageForm::Json},
      {{"application/xml"}, PageForm::Xml},
      {{"text/xml"}, PageForm::TextXml},
      {{"text/plain"}, PageForm::Plain},
      {{"*/*"}, PageForm::Html},
      {{"application/*"}, PageForm::Json},
      {{"text/*"}, PageForm::Html},
      {{"text/plain, application/json"}, PageForm::Json},
      {{"text/plain, text/xml"}, PageForm::TextXml},
      {{"text/xml, application/xml"}, PageForm::Xml},
      {{"text/xml;q=0.9, application/xml;q=0.8"}, PageForm::TextXml},
      {{"application/json;q=0.5, text/plain"}, PageForm::Plain},
      {{"image/png"}, PageForm::Html},
      {{"application/json;q=0"}, PageForm::Html},
      {{"*/*;q=0.1, application/json;q=0"}, PageForm::Html},
      {{"text/html;q=0, */*"}, PageForm::Json},
      {{"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}, PageForm::Html},
      {{"application/json, text/javascript, */*; q=0.01"}, PageForm::Json},
      {{"garbage"}, PageForm::Html},
      {{""}, PageForm::Html},
      {{"text/plain;q=0.4", "application/json;q=0.6"}, PageForm::Json},
  };
  for (const Case& c : cases) {
    std::vector<HeaderField> fields;
    for (std::string_view f : c.formats) fields.push_back({"X-Format", f});
    ProxyAsk p;
    for (const HeaderField& f : fields)
      if (p.formatCount++ == 0) p.format = f.value;
    Request r = makeRequest("GET", "/");
    r.headers = fields;
    r.proxy = &p;
    SCOPED_TRACE(c.formats.empty() ? std::string("(none)") : std::string(c.formats.front()));
    EXPECT_EQ(askedForm(r), c.form);
  }
}

TEST_F(PageFormsTest, XCodeGetsThatErrorPageWhateverThePath) {
  struct Case {
    std::string_view path, code;
    int status;
    std::string_view title;
  } cases[] = {
      {"/", "503", 503, "Service Unavailable"},
      {"/", "500", 500, "Something went wrong"},
      {"/some/app/path", "502", 502, "Bad Gateway"},
      {"/maintenance", "504", 504, "Gateway Timeout"},
      {"/error/404", "429", 429, "Too Many Requests"},
      {"/", "299", 299, "Error 299"},
      {"/", "abc", 503, "Service Unavailable"},
      {"/", "", 503, "Service Unavailable"},
      {"/static", "404", 301, ""},  // the stylesheet's route, as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::string(c.code));
    RecordedAnswer a =
        ask(c.path, "shop.example.org", {{"X-Code", c.code}, {"X-Original-URI", "/x"}});
    EXPECT_EQ(a.status, c.status);
    if (c.title.empty()) continue;
    EXPECT_NE(a.body.find("<h1 id=\"error-title\">" + std::string(c.title) + "</h1>"),
              std::string::npos);
    // The stylesheet inline, no link to it.
    EXPECT_NE(a.body.find("<style>" + kStylesheet + "</style>"), std::string::npos);
    EXPECT_EQ(a.body.find("<link"), std::string::npos);
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
  }
}

TEST_F(PageFormsTest, A404WithoutAnApplicationsFieldsIsTheHostPage) {
  RecordedAnswer a = ask("/", "parked.example", {{"X-Code", "404"}});
  EXPECT_EQ(a.status, 404);
  EXPECT_NE(a.body.find("No website exists at parked.example."), std::string::npos);
  EXPECT_NE(a.body.find("<style>" + kStylesheet + "</style>"), std::string::npos);
  RecordedAnswer json =
      ask("/anything", "parked.example", {{"X-Code", "404"}, {"X-Format", "application/json"}});
  EXPECT_EQ(json.status, 404);
  auto fields = form_check::readJson(json.body);
  ASSERT_TRUE(fields) << json.body;
  EXPECT_EQ((*fields)["code"], "404");
  EXPECT_EQ((*fields)["host"], "parked.example");
  EXPECT_EQ((*fields)["title"], "Does not exist");
  for (std::string_view field : {"X-Original-URI", "X-Service-Name"}) {
    RecordedAnswer e = ask("/", "shop.example", {{"X-Code", "404"}, {field, "v"}});
    EXPECT_EQ(e.status, 404);
    EXPECT_NE(e.body.find("Page Not Found"), std::string::npos) << field;
  }
  // The stylesheet's own path is served as it is, X-Code or not.
  RecordedAnswer css = ask("/static/error.css", "parked.example", {{"X-Code", "404"}});
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, kStylesheet);
  EXPECT_FALSE(css.header("Cache-Control"));
}

TEST_F(PageFormsTest, EachFormCarriesTheHtmlPagesTexts) {
  struct Case {
    std::string_view path, code;
    int status;
    std::string_view title, description;
  } cases[] = {
      {"/error/503", "", 503, "Service Unavailable",
       "The service is down for maintenance or having a hiccup. Please check back soon."},
      {"/", "504", 504, "Gateway Timeout", ""},
      {"/error/299", "", 299, "Error 299",
       "Something went wrong on our end \xE2\x80\x94 but we're not sure what.  Try again later."},
      {"/", "", 200, "Does not exist",
       "No website exists at h.example.  Check the address and try again."},
      {"/maintenance", "", 200, "Under Maintenance",
       "h.example is under scheduled maintenance.  Check back later."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::string(c.code));
    std::vector<HeaderField> base;
    if (!c.code.empty()) base = {{"X-Code", c.code}, {"X-Original-URI", "/"}};
    RecordedAnswer html = ask(c.path, "h.example", base);
    auto with = [&](std::string_view format) {
      std::vector<HeaderField> f = base;
      f.push_back({"X-Format", format});
      return ask(c.path, "h.example", f);
    };
    RecordedAnswer json = with("application/json"), xml = with("application/xml"),
                   textXml = with("text/xml"), plain = with("text/plain");
    for (const RecordedAnswer* a : {&html, &json, &xml, &textXml, &plain}) {
      EXPECT_EQ(a->status, c.status);
      EXPECT_EQ(a->header("Cache-Control"), "no-store");
      EXPECT_EQ(a->header("X-Robots-Tag"), "noindex");
      EXPECT_EQ(a->header("Vary"), "X-Code, X-Format");
      EXPECT_EQ(a->headerCount("Content-Type"), 1u);
    }
    EXPECT_EQ(html.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(json.header("Content-Type"), "application/json");
    EXPECT_EQ(xml.header("Content-Type"), "application/xml; charset=utf-8");
    EXPECT_EQ(textXml.header("Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(plain.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(xml.body, textXml.body);
    auto j = form_check::readJson(json.body);
    auto x = form_check::readXml(xml.body);
    ASSERT_TRUE(j) << json.body;
    ASSERT_TRUE(x) << xml.body;
    EXPECT_EQ((*x)[""], "page");
    for (auto* fields : {&*j, &*x}) {
      EXPECT_EQ((*fields)["code"], std::to_string(c.status));
      EXPECT_EQ((*fields)["title"], c.title);
      if (!c.description.empty()) {
        EXPECT_EQ((*fields)["description"], c.description);
      }
    }
    // The same texts are the HTML page's, there escaped for HTML.
    if (!c.description.empty()) {
      std::string inHtml(c.description);
      for (size_t at; (at = inHtml.find('\'')) != std::string::npos;)
        inHtml.replace(at, 1, "&#39;");
      EXPECT_NE(html.body.find(inHtml), std::string::npos);
      EXPECT_NE(plain.body.find(c.description), std::string::npos);
    }
    EXPECT_NE(html.body.find(std::string(c.title)), std::string::npos);
    EXPECT_NE(plain.body.find(std::string(c.title)), std::string::npos);
  }
}

// Every Host the HTTP layer lets through, built around each of the 256 byte values, comes
// back whole from each form: JSON and XML read by strict readers, plain text as it is.
TEST_F(PageFormsTest, EveryByteAHostCanHoldIsEscapedForEachForm) {
  int admitted = 0;
  for (int value = 0; value < 256; ++value) {
    const char b = static_cast<char>(value);
    for (std::string host : {std::string("a") + b + "b", std::string(1, b) + "x.example",
                             std::string("[v1.a") + b + "]", std::string("h") + b + b + ":80"}) {
      if (!validHost(host)) continue;
      ++admitted;
      SCOPED_TRACE(host);
      for (std::string_view path : {"/", "/maintenance"}) {
        RecordedAnswer json = ask(path, host, {{"X-Format", "application/json"}});
        auto j = form_check::readJson(json.body);
        ASSERT_TRUE(j) << json.body;
        EXPECT_EQ((*j)["host"], host);
        EXPECT_NE((*j)["description"].find(host), std::string::npos);
        RecordedAnswer xml = ask(path, host, {{"X-Format", "application/xml"}});
        auto x = form_check::readXml(xml.body);
        ASSERT_TRUE(x) << xml.body;
        EXPECT_EQ((*x)["host"], host);
        RecordedAnswer plain = ask(path, host, {{"X-Format", "text/plain"}});
        EXPECT_NE(plain.body.find(host), std::string::npos);
      }
      RecordedAnswer page = ask("/", host, {{"X-Code", "404"}, {"X-Format", "application/json"}});
      auto j = form_check::readJson(page.body);
      ASSERT_TRUE(j) << page.body;
      EXPECT_EQ((*j)["host"], host);
    }
  }
  // Letters, digits, the sub-delims and more: the loop above met the bytes a Host can hold.
  EXPECT_GT(admitted, 100);
}

TEST_F(PageFormsTest, WithoutTheFieldsHeadersPlayNoPart) {
  // Fields of other names, even close ones, change nothing.
  RecordedAnswer plain = ask("/error/418", "h.example", {});
  RecordedAnswer other =
      ask("/error/418", "h.example", {{"X-Codes", "503"}, {"Accept", "application/json"}});
  EXPECT_EQ(plain.status, 418);
  EXPECT_EQ(other.status, 418);
  EXPECT_EQ(plain.body, other.body);
  EXPECT_NE(plain.body.find("href=\"/static/error.css\""), std::string::npos);
}
