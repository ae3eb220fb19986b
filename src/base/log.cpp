#include "log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

std::string formatLogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(20 + message.size() + 1);
  line += stamp;
  line += message;
  line += '\n';
  return line;
}

void logLine(std::string_view message) {
  std::string line = formatLogLine(std::time(nullptr), message);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // Nowhere else to report a broken log.
    p += n;
    left -= static_cast<size_t>(n);
  }
}
