// SPDX-License-Identifier: Apache-2.0
#include "message.hpp"

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const HeaderField& f : headers)
    if (equalsIgnoreCase(f.name, name)) return f.value;
  return std::nullopt;
}

void ResponseWriter::addHeaderLines(std::string_view lines, bool namesType) {
  (void)namesType;  // the Content-Type line among them is seen as the field it is
  while (!lines.empty()) {
    size_t colon = lines.find(": ");
    size_t end = lines.find("\r\n");
    addHeader(lines.substr(0, colon), lines.substr(colon + 2, end - colon - 2));
    lines.remove_prefix(end + 2);
  }
}

void ResponseWriter::writeHeaderWithLines(int status, std::string_view lines, bool namesType) {
  addHeaderLines(lines, namesType);
  writeHeader(status);
}
