#include <csignal>
#include <cstdlib>
#include <new>

#include "log.hpp"
#include "router.hpp"
#include "routes.hpp"
#include "server.hpp"
#include "template.hpp"

namespace {

int run() {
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

}  // namespace

// The catalogue of status messages is a constant table, complete before main() runs.
int main() {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    // Only start-up can get here: while serving, running out of memory costs one connection.
    try {
      logLine("out of memory while starting");
    } catch (...) {
    }
    return EXIT_FAILURE;
  }
}
