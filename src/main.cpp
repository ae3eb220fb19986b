// SPDX-License-Identifier: Apache-2.0
#include <csignal>
#include <cstdlib>
#include <new>
#include <optional>

#include "descriptors.hpp"
#include "log.hpp"
#include "router.hpp"
#include "routes.hpp"
#include "server.hpp"
#include "service_manager.hpp"
#include "signals.hpp"
#include "template.hpp"

namespace {

// What the process ends with: a status, or a signal to end by.
struct Ending {
  int status = EXIT_FAILURE;
  int signal = 0;
};

Ending run(Result<std::optional<int>>& inherited) {
  Result<TemplateSet> templates = buildTemplateSet(templatesFS, "templates/*.html");
  if (!templates.ok()) {
    logLine("Failed to parse templates: " + templates.error().message, LogPriority::Error);
    return {};
  }

  Router router;
  registerRoutes(router, templates.value());

  logLine("Starting Server at :6660", LogPriority::Info);

  if (!inherited.ok()) {
    logLine(inherited.error().message, LogPriority::Error);
    return {};
  }
  ServerOptions options;
  if (inherited.value()) options.listener = *inherited.value();
  Server server([&router](ResponseWriter& w, const Request& r) { router.route(w, r); }, options);
  std::optional<Error> failure = server.listen();
  if (!failure) {
    // The listener is open: connections from now on wait in its queue until the loops take
    // them, so a service manager waiting for readiness may go on.
    if (std::optional<Error> e = notifyServiceManager("READY=1"))
      logLine(e->message, LogPriority::Warning);
    failure = server.serve();
  }
  if (failure) {
    logLine(failure->message, LogPriority::Error);
    return {};
  }
  // serve() comes back without a failure only when a stop signal ended it.
  return {EXIT_FAILURE, server.stopSignal()};
}

}  // namespace

// The catalogue of status messages is a constant table, complete before main() runs.
int main() {
  // First, so that none of them can end the start-up either.
  ignoreSignalsWithNothingToDo();
  // The service manager's word that standard error is the journal, not configuration: without
  // it every line is as it always was.
  prefixPriorities(namesJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO));
  Ending ending;
  // While the process has one thread: sizing the descriptor table later costs a grace period.
  claimDescriptors();
  // Before the log's thread: it changes the environment.
  Result<std::optional<int>> inherited = takeInheritedListener();
  try {
    // The loops log through it, and must never wait for a reader of standard error that
    // has stopped reading; it writes out what is queued when it goes. Without its thread,
    // lines are written where they are made, as before it starts.
    std::optional<LogWriter> log;
    try {
      log.emplace();
    } catch (const std::exception&) {
    }
    ending = run(inherited);
  } catch (const std::bad_alloc&) {
    // Only start-up can get here: while serving, running out of memory costs one connection.
    try {
      logLine("out of memory while starting", LogPriority::Error);
    } catch (...) {
    }
    return EXIT_FAILURE;
  }
  if (ending.signal != 0) {
    // Stopped gracefully: end by the same signal, so a supervisor sees what it sent. As the
    // first process of a PID namespace (a container's), a signal without a handler is ignored
    // even when raised by the process itself; the status a shell would report then says it.
    std::signal(ending.signal, SIG_DFL);
    std::raise(ending.signal);
    return 128 + ending.signal;
  }
  return ending.status;
}
