// SPDX-License-Identifier: Apache-2.0
#include "pages.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "content_type.hpp"
#include "log.hpp"
#include "page_forms.hpp"
#include "status_messages.hpp"

namespace {

// Collects a rendered page, to be kept.
struct StringSink final : ByteSink {
  bool write(std::string_view bytes, std::string_view lasting = {}) override {
    this->bytes += bytes;
    this->bytes += lasting;
    return true;
  }
  std::string bytes;
};

// An error page's bytes, and the type they show, found once.
struct RenderedPage {
  std::string bytes;
  std::string_view type;
};

// The error pages rendered so far, by status code; they go with the handler that made them.
struct RenderedPages {
  RenderedPages() = default;
  RenderedPages(const RenderedPages&) = delete;
  RenderedPages& operator=(const RenderedPages&) = delete;
  ~RenderedPages() {
    for (auto& page : pages) delete page.load(std::memory_order_relaxed);
  }
  std::array<std::atomic<const RenderedPage*>, 1000> pages{};
};

constexpr std::string_view kGenericDescription =
    "Something went wrong on our end \u2014 but we're not sure what.  Try again later.";

std::optional<FieldValue> nonErrorField(const void* record, std::string_view name) {
  const auto& data = *static_cast<const NonErrorPageData*>(record);
  if (name == "Hostname") return FieldValue{data.Hostname};
  return std::nullopt;
}

std::optional<FieldValue> errorField(const void* record, std::string_view name) {
  const auto& data = *static_cast<const ErrorPageData*>(record);
  if (name == "StatusCode") return FieldValue{data.StatusCode};
  if (name == "Title") return FieldValue{data.Title};
  if (name == "Description") return FieldValue{data.Description};
  return std::nullopt;
}

// Renders `page` of `templates`, found once rather than by name on every request; a set
// without it gives the set's own error.
Result<void> render(const TemplateSet& templates, const Template* found, std::string_view page,
                    ByteSink& out, const FieldSource& data) {
  return found != nullptr ? found->execute(out, data) : templates.execute(out, page, data);
}

// The stylesheet's bytes, for pages that carry it inline.
std::string_view stylesheet() {
  Result<std::string_view> css = staticFiles.readFile("static/error.css");
  return css.ok() ? css.value() : std::string_view{};
}

// The texts of a page's forms other than HTML, by BodyForm.
std::array<std::string_view, kBodyForms> textsOf(std::string_view (*text)(BodyForm)) {
  return {std::string_view{}, text(BodyForm::Json), text(BodyForm::Xml), text(BodyForm::Plain)};
}

// A page's templates besides the set's own: its HTML with the stylesheet inline, and its
// other forms. Made once, at start; the templates keep views of the texts, so this never moves.
struct PageVariants {
  PageVariants(const Template* found, std::string_view name,
               const std::array<std::string_view, kBodyForms>& texts) {
    if (found != nullptr) {
      inlineText = withStylesheetInline(found->source(), stylesheet());
      Result<Template> parsed = Template::parse(name, inlineText);
      if (parsed.ok()) inlineHtml.emplace(std::move(parsed.value()));
    }
    static constexpr Escaping kEscaping[] = {Escaping::Html, Escaping::Json, Escaping::Xml,
                                             Escaping::Plain};
    for (size_t i = 1; i < forms.size(); ++i) {
      Result<Template> parsed = Template::parse(name, texts[i], kEscaping[i]);
      if (parsed.ok()) forms[i].emplace(std::move(parsed.value()));
    }
  }
  PageVariants(const PageVariants&) = delete;
  PageVariants& operator=(const PageVariants&) = delete;

  // The template of `form` (HTML: inline or not); null when the set has no such page.
  const Template* html(const Template* found, bool inlineStyle) const {
    if (!inlineStyle) return found;
    return inlineHtml ? &*inlineHtml : nullptr;
  }

  std::string inlineText;
  std::optional<Template> inlineHtml;
  std::array<std::optional<Template>, kBodyForms> forms;  // [Html] stays empty
};

// A host page in every form, its fields found once.
class HostPage {
 public:
  HostPage(const TemplateSet& templates, std::string_view page,
           const std::array<std::string_view, kBodyForms>& texts)
      : templates_(templates),
        page_(page),
        found_(templates.lookup(page)),
        variants_(found_, page, texts) {
    if (found_ != nullptr)
      html_.emplace(*found_, "NonErrorPageData",
                    std::initializer_list<std::string_view>{"Hostname"});
    if (variants_.inlineHtml)
      htmlInline_.emplace(*variants_.inlineHtml, "NonErrorPageData",
                          std::initializer_list<std::string_view>{"Hostname"});
    for (size_t i = 1; i < forms_.size(); ++i)
      if (variants_.forms[i])
        forms_[i].emplace(*variants_.forms[i], "NonErrorPageData",
                          std::initializer_list<std::string_view>{"Hostname", "StatusCode"});
  }
  HostPage(const HostPage&) = delete;
  HostPage& operator=(const HostPage&) = delete;

  // answer(w, r, 200, PageForm::Html, false), as nearly every request asks.
  void answerHtml(ResponseWriter& w, const Request& r) const {
    writePageHeader(w, 200, PageForm::Html);
    if (!html_) [[unlikely]]
      return answer(w, r, 200, PageForm::Html, false);
    const FieldValue values[] = {r.host};
    if (Result<void> rendered = html_->execute(w, values); !rendered.ok()) [[unlikely]]
      logError(rendered.error());
  }

  void answer(ResponseWriter& w, const Request& r, int status, PageForm form,
              bool inlineStyle) const {
    writePageHeader(w, status, form);
    Result<void> rendered;
    if (form == PageForm::Html) [[likely]] {
      const FieldValue values[] = {r.host};
      const std::optional<BoundTemplate>& bound = inlineStyle ? htmlInline_ : html_;
      if (bound) [[likely]]
        rendered = bound->execute(w, values);
      else
        rendered = templates_.execute(w, page_, fieldsOf(NonErrorPageData{r.host}));
    } else {
      rendered = answerOther(w, r, status, form);
    }
    if (!rendered.ok()) [[unlikely]]
      logError(rendered.error());
  }

 private:
  // The host pages log "Template execution error", the error page "Template Execution
  // Error": the two spellings differ on purpose, and each stays as it has always been.
  // Any client can cause it (a 204 is refused its body): a few a second are written.
  [[gnu::cold, gnu::noinline]] static void logError(const Error& err) {
    if (mayLogClientLine())
      logLine("Template execution error: " + err.message, LogPriority::Warning);
  }

  Result<void> answerOther(ResponseWriter& w, const Request& r, int status, PageForm form) const {
    const FieldValue values[] = {r.host, std::int64_t{status}};
    const std::optional<BoundTemplate>& bound = forms_[static_cast<size_t>(bodyOf(form))];
    if (bound) return bound->execute(w, values);
    return {};
  }

  const TemplateSet& templates_;
  std::string_view page_;
  const Template* found_;
  PageVariants variants_;
  std::optional<BoundTemplate> html_, htmlInline_;
  std::array<std::optional<BoundTemplate>, kBodyForms> forms_;
};

// The error page in every form, each rendered once for each status, on first use, and its
// bytes reused. Loops that render the same page at once each publish theirs with a
// compare-and-swap, and all but the first let theirs go: no lock. At most one page per
// three-digit code and form is ever kept, for the life of the process.
class ErrorPages {
 public:
  explicit ErrorPages(const TemplateSet& templates)
      : templates_(templates),
        found_(templates.lookup("error.html")),
        variants_(found_, "error.html", textsOf(errorPageText)) {}
  ErrorPages(const ErrorPages&) = delete;
  ErrorPages& operator=(const ErrorPages&) = delete;

  // answer(w, status, PageForm::Html, false), as nearly every request asks.
  void answerHtml(ResponseWriter& w, std::int64_t status) const {
    writePageHeader(w, static_cast<int>(status), PageForm::Html);
    std::atomic<const RenderedPage*>& slot = rendered_[0].pages[static_cast<size_t>(status)];
    if (const RenderedPage* page = slot.load(std::memory_order_acquire)) [[likely]]
      if (w.writeLasting(page->bytes, page->type)) return;
    renderFirst(w, status, BodyForm::Html, false, slot);
  }

  void answer(ResponseWriter& w, std::int64_t status, PageForm form, bool inlineStyle) const {
    writePageHeader(w, static_cast<int>(status), form);
    const BodyForm body = bodyOf(form);
    // Kept apart: the HTML page with its stylesheet linked, inline, and the other forms.
    const size_t kind =
        body == BodyForm::Html ? (inlineStyle ? 1 : 0) : static_cast<size_t>(body) + 1;
    std::atomic<const RenderedPage*>& slot = rendered_[kind].pages[static_cast<size_t>(status)];
    if (const RenderedPage* page = slot.load(std::memory_order_acquire)) {
      // A status that allows no body refuses the bytes; the page is then attempted through
      // the template, as on first use, so that the refusal is logged as it always is.
      if (w.writeLasting(page->bytes, body == BodyForm::Html ? page->type : "")) return;
    }
    renderFirst(w, status, body, inlineStyle, slot);
  }

 private:
  // The page through its template, as on first use, and kept when it is the first made.
  [[gnu::noinline]] void renderFirst(ResponseWriter& w, std::int64_t status, BodyForm body,
                                     bool inlineStyle,
                                     std::atomic<const RenderedPage*>& slot) const {
    const Template* found = body == BodyForm::Html ? variants_.html(found_, inlineStyle)
                                                   : &*variants_.forms[static_cast<size_t>(body)];
    ErrorPageData data{status, {}, kGenericDescription};
    std::string genericTitle;
    if (auto message = lookupStatusMessage(status)) {
      data.Title = message->Title;
      data.Description = message->Description;
    } else {
      genericTitle = "Error " + std::to_string(status);
      data.Title = genericTitle;
    }
    if (Result<void> rendered = render(templates_, found, "error.html", w, fieldsOf(data));
        !rendered.ok()) {
      // Title case on purpose, unlike the host pages' line (see HostPage).
      // Any client can cause it (/error/204 is refused its body): a few a second are written.
      if (mayLogClientLine())
        logLine("Template Execution Error: " + rendered.error().message, LogPriority::Warning);
      return;
    }
    if (slot.load(std::memory_order_relaxed) != nullptr) return;
    StringSink sink;
    if (!render(templates_, found, "error.html", sink, fieldsOf(data)).ok()) return;
    // The page is the whole body, so the type sniffing it finds is the answer's.
    std::string_view type = sniffContentType(sink.bytes);
    auto* page = new RenderedPage{std::move(sink.bytes), type};
    const RenderedPage* none = nullptr;
    if (!slot.compare_exchange_strong(none, page, std::memory_order_acq_rel)) delete page;
  }

  const TemplateSet& templates_;
  const Template* found_;
  PageVariants variants_;
  mutable std::array<RenderedPages, kBodyForms + 1> rendered_;
};

Handler hostPageHandler(const TemplateSet& templates, std::string_view page,
                        std::string_view (*text)(BodyForm)) {
  auto hostPage = std::make_shared<const HostPage>(templates, page, textsOf(text));
  return [hostPage](ResponseWriter& w, const Request& r) {
    if (r.proxy->formatCount == 0) [[likely]]
      return hostPage->answerHtml(w, r);
    hostPage->answer(w, r, 200, askedForm(r), false);
  };
}

}  // namespace

FieldSource fieldsOf(const NonErrorPageData& data) {
  return {"NonErrorPageData", &data, nonErrorField};
}

FieldSource fieldsOf(const ErrorPageData& data) { return {"ErrorPageData", &data, errorField}; }

Handler defaultHandler(const TemplateSet& templates) {
  return hostPageHandler(templates, "default.html", defaultPageText);
}

Handler maintenanceHandler(const TemplateSet& templates) {
  return hostPageHandler(templates, "maintenance.html", maintenancePageText);
}

std::int64_t errorStatusFromPath(std::string_view path) {
  if (path.starts_with("/error/")) path.remove_prefix(7);
  if (path.ends_with(".html")) path.remove_suffix(5);
  // Exactly three ASCII digits; anything else, however close, is not a status.
  if (path.size() != 3) return 503;
  std::int64_t code = 0;
  for (char c : path) {
    if (c < '0' || c > '9') return 503;
    code = code * 10 + (c - '0');
  }
  return code;
}

Handler errorHandler(const TemplateSet& templates) {
  auto pages = std::make_shared<const ErrorPages>(templates);
  return [pages](ResponseWriter& w, const Request& r) {
    if (r.proxy->formatCount == 0) [[likely]]
      return pages->answerHtml(w, errorStatusFromPath(r.path));
    pages->answer(w, errorStatusFromPath(r.path), askedForm(r), false);
  };
}

bool askedByProxy(const Request& r) {
  if (r.proxy->codeCount == 0) [[likely]]
    return false;
  std::string_view path = r.path;
  // The stylesheet is served as it is: a proxy's default server asks with X-Code for every
  // request of a host it does not know, the stylesheet's too.
  return path.starts_with('/') && !path.starts_with("/static/") && path != "/static";
}

Handler proxyPageHandler(const TemplateSet& templates) {
  auto pages = std::make_shared<const ErrorPages>(templates);
  auto hostPage =
      std::make_shared<const HostPage>(templates, "default.html", textsOf(defaultPageText));
  return [pages, hostPage](ResponseWriter& w, const Request& r) {
    std::int64_t status = askedStatus(*r.proxy);
    PageForm form = askedForm(r);
    // A 404 asked for without any field of an application's error comes from a proxy's
    // default server: no site exists at this host, and the page says so.
    if (status == 404 && !r.proxy->forApplication) return hostPage->answer(w, r, 404, form, true);
    pages->answer(w, status, form, true);
  };
}
