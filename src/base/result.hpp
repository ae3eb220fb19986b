// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

// The program reports a failure in one of two ways:
//  - an operation at a boundary (a file read, a socket set up, a template parsed, a loop run)
//    returns Result<T>, or Result<void> when it has nothing to give back but may fail; one
//    whose failures any client can cause, as the request parser's are, names a small error
//    type of its own, Result<T, E>, so that a failure allocates nothing;
//  - a write into a sink returns [[nodiscard]] bool, true when the bytes were taken, and the
//    sink says why it refused the last one it refused (ByteSink::refusal()).
// Exceptions stay where a boundary catches them (an allocation that fails, a status a handler
// cannot send), never as a way to return.

// An error as a value: its text is what the log shows.
struct Error {
  std::string message;
};

// A value or the error that prevented it, as std::expected<T, E> has it: test it (or
// has_value()) before value(), and read error() only when it holds none. `E` is Error at the
// boundaries; a parser whose refusals are many and cheap names a small type of its own, which
// needs no allocation.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  bool ok() const { return has_value(); }

  // value() throws std::bad_variant_access when there is none; `*` and `->`, as
  // std::expected's, take the test before them on trust, and cost nothing beyond it.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return *held(this); }
  const T& operator*() const& { return *held(this); }
  T* operator->() { return held(this); }
  const T* operator->() const { return held(this); }

  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  template <class Self>
  static auto* held(Self* self) {
    if (!self->has_value()) __builtin_unreachable();
    return std::get_if<0>(&self->state_);
  }

  std::variant<T, E> state_;
};

// An operation that gives nothing back but may fail: Result<void>{} is success, and an Error
// converts to its failure, so `return Error{"..."};` and `return {};` both read as they mean.
// It has no conversion to bool: code that tested an optional<Error> (true on failure) and now
// gets one of these must not compile until it asks ok(), which says the opposite.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}

  bool has_value() const { return !error_.has_value(); }
  bool ok() const { return has_value(); }

  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};
