// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

// The program reports a failure in one of two ways:
//  - an operation at a boundary (a file read, a socket set up, a template parsed, a loop run)
//    returns Result<T>, or Result<void> when it has nothing to give back but may fail;
//  - a write into a sink returns [[nodiscard]] bool, true when the bytes were taken, and the
//    sink says why it refused the last one it refused (ByteSink::refusal()).
// Exceptions stay where a boundary catches them (an allocation that fails, a status a handler
// cannot send), never as a way to return.

// An error as a value: its text is what the log shows.
struct Error {
  std::string message;
};

// A value or the error that prevented it, as std::expected<T, Error> has it: test it (or
// has_value()) before value(), and read error() only when it holds none.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  bool ok() const { return has_value(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

// An operation that gives nothing back but may fail: Result<void>{} is success, and an Error
// converts to its failure, so `return Error{"..."};` and `return {};` both read as they mean.
// It has no conversion to bool: code that tested an optional<Error> (true on failure) and now
// gets one of these must not compile until it asks ok(), which says the opposite.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool has_value() const { return !error_.has_value(); }
  bool ok() const { return has_value(); }

  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};
