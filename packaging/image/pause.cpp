// SPDX-License-Identifier: Apache-2.0
// The image's preStop hook: waits the seconds it is given, then exits 0. The image holds the
// server and nothing else, so it has no sleep(1) to run, and Kubernetes has its own sleep
// action only from 1.30. The kubelet sends the stop signal when the hook returns; by then the
// pod has left the Service's endpoints and the proxies send it no new connections, which the
// server, having stopped accepting on that signal, could not take.
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  char* end = nullptr;
  const long seconds = argc == 2 ? std::strtol(argv[1], &end, 10) : -1;
  // The grace period bounds the hook anyway; an hour is far past any sensible pause.
  if (argc != 2 || end == argv[1] || *end != '\0' || seconds < 0 || seconds > 3600) {
    std::fputs("usage: pause SECONDS (0 to 3600)\n", stderr);
    return 2;
  }
  timespec left{seconds, 0};
  while (nanosleep(&left, &left) != 0) {
    if (errno != EINTR) return 1;
  }
  return 0;
}
