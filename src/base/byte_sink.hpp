// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string_view>

#include "result.hpp"

// Where a rendered template goes; a write may be refused with an error.
class ByteSink {
 public:
  virtual std::optional<Error> write(std::string_view bytes) = 0;
  // For bytes that stay where they are until the sink is done with them (text compiled into
  // the program, or kept by whoever owns the sink): the sink may keep the view, not a copy.
  virtual std::optional<Error> writeLasting(std::string_view bytes) { return write(bytes); }
  // For lasting bytes that open what is written, when the type a reader would find by looking
  // at the whole is known from them alone (`type`): bytes that never change are looked at once,
  // where they are made, so a sink that needs the type takes it rather than look again.
  virtual std::optional<Error> writeLastingOpening(std::string_view bytes, std::string_view type) {
    (void)type;
    return writeLasting(bytes);
  }
  // The three writes above as a renderer that makes many of them calls them: a refusal comes
  // back as false with its error put in `refused`, so that a write that is taken makes, tests
  // and ends no Error. A sink overrides these only to make them cheaper, never to differ.
  // Out of line, so that a renderer, which sees no other sink, does not guess these are the
  // ones it calls and test for them at every write.
  virtual bool put(std::string_view bytes, std::optional<Error>& refused);
  virtual bool putLasting(std::string_view bytes, std::optional<Error>& refused);
  virtual bool putLastingOpening(std::string_view bytes, std::string_view type,
                                 std::optional<Error>& refused);
  // Bytes to copy and the lasting bytes that follow them, as a page's value and the text after
  // it: the two writes in one call.
  virtual bool putWithLasting(std::string_view bytes, std::string_view lasting,
                              std::optional<Error>& refused);
  // Header lines made once and kept for as long as the sink's answers (each "Name: value\r\n",
  // CR, LF and NUL already blanked in values, none of them Connection), for a sink that is an
  // answer: laid down as they are, after the fields added before them. `namesType` says one of
  // them is Content-Type. Any other sink refuses them, and the caller adds its fields itself.
  virtual std::optional<Error> addHeaderLines(std::string_view lines, bool namesType) {
    (void)lines;
    (void)namesType;
    return Error{"this sink takes no header lines"};
  }

 protected:
  ~ByteSink() = default;
};
