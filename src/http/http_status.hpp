// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>

// The standard reason phrase for `status`, or a generic one for its class when it has none.
std::string_view reasonPhrase(int status);
