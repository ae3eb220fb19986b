// SPDX-License-Identifier: Apache-2.0
#include "pages.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "content_type.hpp"
#include "log.hpp"
#include "status_messages.hpp"

namespace {

// Collects a rendered page, to be kept.
struct StringSink final : ByteSink {
  std::optional<Error> write(std::string_view bytes) override {
    this->bytes += bytes;
    return std::nullopt;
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
std::optional<Error> render(const TemplateSet& templates, const Template* found,
                            std::string_view page, ByteSink& out, const FieldSource& data) {
  return found != nullptr ? found->execute(out, data) : templates.execute(out, page, data);
}

// The template bound to the record's fields when the set has it, so that no request looks a
// field up by name.
std::shared_ptr<const BoundTemplate> bind(const Template* found, std::string_view typeName,
                                          std::initializer_list<std::string_view> fields) {
  if (found == nullptr) return nullptr;
  return std::make_shared<const BoundTemplate>(*found, typeName, fields);
}

Handler hostPageHandler(const TemplateSet& templates, std::string_view page) {
  const Template* found = templates.lookup(page);
  auto bound = bind(found, "NonErrorPageData", {"Hostname"});
  return [&templates, page, bound](ResponseWriter& w, const Request& r) {
    w.writeHeader(200);
    const FieldValue values[] = {r.host};
    NonErrorPageData data{r.host};
    std::optional<Error> err =
        bound ? bound->execute(w, values) : templates.execute(w, page, fieldsOf(data));
    // The host pages log "Template execution error", the error page "Template Execution
    // Error": the two spellings differ on purpose, and each stays as it has always been.
    if (err && mayLogClientLine())
      logLine("Template execution error: " + err->message, LogPriority::Warning);
  };
}

}  // namespace

FieldSource fieldsOf(const NonErrorPageData& data) {
  return {"NonErrorPageData", &data, nonErrorField};
}

FieldSource fieldsOf(const ErrorPageData& data) { return {"ErrorPageData", &data, errorField}; }

Handler defaultHandler(const TemplateSet& templates) {
  return hostPageHandler(templates, "default.html");
}

Handler maintenanceHandler(const TemplateSet& templates) {
  return hostPageHandler(templates, "maintenance.html");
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
  // An error page depends on its status alone, so each is rendered once, on first use, and
  // its bytes reused. Loops that render the same page at once each publish theirs with a
  // compare-and-swap, and all but the first let theirs go: no lock. At most one page per
  // three-digit code is ever kept, for the life of the process.
  auto rendered = std::make_shared<RenderedPages>();
  const Template* found = templates.lookup("error.html");
  return [&templates, rendered, found](ResponseWriter& w, const Request& r) {
    std::int64_t status = errorStatusFromPath(r.path);
    w.writeHeader(static_cast<int>(status));
    std::atomic<const RenderedPage*>& slot = rendered->pages[static_cast<size_t>(status)];
    if (const RenderedPage* page = slot.load(std::memory_order_acquire)) {
      // A status that allows no body refuses the bytes; the page is then attempted through
      // the template, as on first use, so that the refusal is logged as it always is.
      if (!w.writeLastingOpening(page->bytes, page->type)) return;
    }
    ErrorPageData data{status, {}, kGenericDescription};
    std::string genericTitle;
    if (auto message = lookupStatusMessage(status)) {
      data.Title = message->Title;
      data.Description = message->Description;
    } else {
      genericTitle = "Error " + std::to_string(status);
      data.Title = genericTitle;
    }
    if (auto err = render(templates, found, "error.html", w, fieldsOf(data))) {
      // Title case on purpose, unlike the host pages' line (see hostPageHandler).
      // Any client can cause it (/error/204 is refused its body): a few a second are written.
      if (mayLogClientLine())
        logLine("Template Execution Error: " + err->message, LogPriority::Warning);
      return;
    }
    if (slot.load(std::memory_order_relaxed) != nullptr) return;
    StringSink sink;
    if (render(templates, found, "error.html", sink, fieldsOf(data))) return;
    // The page is the whole body, so the type sniffing it finds is the answer's.
    std::string_view type = sniffContentType(sink.bytes);
    auto* page = new RenderedPage{std::move(sink.bytes), type};
    const RenderedPage* none = nullptr;
    if (!slot.compare_exchange_strong(none, page, std::memory_order_acq_rel)) delete page;
  };
}
