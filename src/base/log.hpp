#pragma once

#include <ctime>
#include <string>
#include <string_view>

// "2024/03/05 14:07:09 message\n" for the local time `when`.
std::string formatLogLine(std::time_t when, std::string_view message);

// Writes one line to standard error with a single system call, so that lines written by
// different threads never interleave.
void logLine(std::string_view message);
