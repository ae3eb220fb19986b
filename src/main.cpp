#include <csignal>
#include <cstdlib>

#include "log.hpp"
#include "router.hpp"
#include "routes.hpp"
#include "server.hpp"
#include "template.hpp"

// The catalogue of status messages is a constant table, complete before main() runs.
int main() {
  Result<TemplateSet> templates = buildTemplateSet(templatesFS, "templates/*.html");
  if (!templates.ok()) {
    logLine("Failed to parse templates: " + templates.error().message);
    return EXIT_FAILURE;
  }

  Router router;
  registerRoutes(router, templates.value());

  logLine("Starting Server at :6660");

  Server server([&router](ResponseWriter& w, const Request& r) { router.serve(w, r); });
  std::optional<Error> failure = server.listen();
  if (!failure) failure = server.serve();
  if (int signal = server.stopSignal(); signal != 0 && !failure) {
    // Stopped gracefully: end by the same signal, so a supervisor sees what it sent.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  }
  logLine(failure ? failure->message : "server stopped");
  return EXIT_FAILURE;
}
