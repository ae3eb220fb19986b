// SPDX-License-Identifier: Apache-2.0
#include "host.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(ValidHost, FollowsTheUriHostAndPortGrammar) {
  // Host = uri-host [ ":" port ] (RFC 9112 §3.2, RFC 3986 §3.2.2-3.2.3).
  struct Case {
    std::string_view value;
    bool valid;
  } cases[] = {
      {"", true},  // RFC 9110 §7.2: a target without an authority sends an empty Host
      {"site1", true},
      {"site1:8080", true},
      {"site1:", true},  // an empty port is allowed by the grammar
      {"site1:08080", true},
      {"a'b&c+d", true},
      {"xn--bcher-kva.example", true},
      {"a!$()*,;=~_.-%20", true},
      {"A%2fb%C3%A9", true},
      {"127.0.0.1:80", true},
      {"999.1.1.1", true},  // not an IPv4 address, but a registered name
      {"[::1]", true},
      {"[::1]:6660", true},
      {"[::]", true},
      {"[2001:db8::8:800:200c:417a]", true},
      {"[2001:DB8:0:0:8:800:200C:417A]:443", true},
      {"[1:2:3:4:5:6:7:8]", true},
      {"[1:2:3:4:5:6:7::]", true},
      {"[::2:3:4:5:6:7:8]", true},
      {"[::ffff:192.0.2.1]", true},
      {"[1:2:3:4:5:6:1.2.3.4]", true},
      {"[64:ff9b::255.255.255.255]", true},
      {"[v1.x]", true},
      {"[V7.fe80::a+en1]:80", true},
      {"[vF.a:b!$&'()*+,;=-._~]", true},
      // Ports that are not digits, and colons outside brackets.
      {"site1:8a", false},
      {"site1:-1", false},
      {"site1: 80", false},
      {"a:b:c", false},
      {"::1", false},
      {":80", false},  // a port with no host names no authority (RFC 9110 §4.2.1)
      {":", false},
      // Brackets that hold no IPv6 or IPvFuture literal.
      {"[]", false},
      {"[127.0.0.1]", false},
      {"[::1", false},
      {"::1]", false},
      {"[::1]x", false},
      {"[::1]:8a", false},
      {"x[::1]", false},
      {"[[::1]]", false},
      {"[1:2:3:4:5:6:7:8:9]", false},
      {"[1:2:3:4:5:6:7]", false},
      {"[1:2:3:4::5:6:7:8]", false},
      {"[1::2::3]", false},
      {"[12345::]", false},
      {"[:::]", false},
      {"[:1::]", false},
      {"[1::2:]", false},
      {"[g::]", false},
      {"[::1.2.3]", false},
      {"[::1.2.3.256]", false},
      {"[::01.2.3.4]", false},
      {"[::1.2.3.4:5]", false},
      {"[1.2.3.4::]", false},
      {"[fe80::1%25eth0]", false},  // zone identifiers are not part of the HTTP grammar
      {"[v.x]", false},
      {"[v1.]", false},
      {"[v1x]", false},
      {"[vg.x]", false},
      {"[v1.x/y]", false},
      // Registered names with characters or escapes outside the grammar.
      {"a b", false},
      {"a/b", false},
      {"a\tb", false},
      {"a\"b", false},
      {"a<b", false},
      {"a\\b", false},
      {"\xC3\xA9", false},
      {"a?b", false},
      {"a#b", false},
      {"a@b", false},
      {"a{b}", false},
      {"a|b", false},
      {"a]b", false},
      {"a%", false},
      {"a%4", false},
      {"a%zz", false},
      {"a%4g", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    EXPECT_EQ(validHost(c.value), c.valid);
  }
}
