#pragma once

#include <string_view>

// ASCII case-insensitive comparison, as HTTP's tokens and field names want.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// `s` without the optional white space (spaces and tabs) around it (RFC 9110 §5.6.3).
std::string_view trimOws(std::string_view s);

// tchar (RFC 9110 §5.6.2): the bytes of a token, such as a method or a field name.
bool isTokenChar(unsigned char c);
