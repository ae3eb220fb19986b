// SPDX-License-Identifier: Apache-2.0
#include "log.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "stderr_capture.hpp"

TEST(Log, LineIsLocalTimeThenMessage) {
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 14;
  local.tm_min = 7;
  local.tm_sec = 9;
  local.tm_isdst = -1;
  std::time_t when = std::mktime(&local);
  EXPECT_EQ(formatLogLine(when, "Starting Server at :6660"),
            "2024/03/05 14:07:09 Starting Server at :6660\n");
}

TEST(Log, WritesOneWholeLineToStandardError) {
  StderrCapture capture;
  logLine("hello \xE2\x80\x94 world", LogPriority::Info);
  std::string text = capture.text();
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello \xE2\x80\x94 world\n)")))
      << text;
}
