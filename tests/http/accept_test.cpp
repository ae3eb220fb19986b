// SPDX-License-Identifier: Apache-2.0
#include "accept.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

constexpr std::array<MediaType, 4> kOffers = {{
    {"text/html", "text", "html", true},
    {"application/json", "application", "json", true},
    {"text/plain", "text", "plain", true},
    {"image/png", "image", "png", false},  // no charset: a range asking one does not match
}};

// The weights rankAccept gives the four offers, -1 where no range matched.
std::vector<int> weights(std::initializer_list<std::string_view> fields) {
  std::array<AcceptRank, kOffers.size()> ranks{};
  for (std::string_view f : fields) rankAccept(f, kOffers, ranks);
  std::vector<int> out;
  for (const AcceptRank& r : ranks) out.push_back(r.specificity < 0 ? -1 : r.quality);
  return out;
}

}  // namespace

TEST(RankAccept, WeightsOfTheMostSpecificMatchingRange) {
  struct Case {
    std::string_view name;
    std::string_view value;
    std::vector<int> weights;  // text/html, application/json, text/plain, image/png
  } cases[] = {
      {"empty", "", {-1, -1, -1, -1}},
      {"one type", "application/json", {-1, 1000, -1, -1}},
      {"one type in capitals", "Application/JSON", {-1, 1000, -1, -1}},
      {"anything", "*/*", {1000, 1000, 1000, 1000}},
      {"a type's subtypes", "text/*", {1000, -1, 1000, -1}},
      {"q-values", "text/html;q=0.5, application/json;q=0.9", {500, 900, -1, -1}},
      {"q with spaces and capital Q", "text/html ; Q=0.25 ,application/json", {250, 1000, -1, -1}},
      {"q=0 refuses", "application/json;q=0, */*", {1000, 0, 1000, 1000}},
      {"specific beats wildcard whatever the order",
       "*/*;q=0.1, text/*;q=0.2, text/plain;q=0.3",
       {200, 100, 300, 100}},
      {"three decimals", "text/html;q=0.123", {123, -1, -1, -1}},
      {"q=1.000", "text/html;q=1.000", {1000, -1, -1, -1}},
      {"q above 1 drops the member", "text/html;q=1.5, text/plain", {-1, -1, 1000, -1}},
      {"q with four decimals drops the member", "text/html;q=0.1234", {-1, -1, -1, -1}},
      {"q not a number drops the member", "text/html;q=high, */*;q=0.5", {500, 500, 500, 500}},
      {"charset utf-8 matches the UTF-8 offers", "text/*;charset=\"UTF-8\"", {1000, -1, 1000, -1}},
      {"charset utf-8 is more specific than none",
       "text/html;q=0.2, text/html;charset=utf-8",
       {1000, -1, -1, -1}},
      {"another charset matches nothing", "text/html;charset=latin1", {-1, -1, -1, -1}},
      {"another parameter matches nothing", "text/html;level=1, text/*;q=0.4", {400, -1, 400, -1}},
      {"a browser's",
       "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
       {1000, 800, 800, 800}},
      {"empty members", " , ,application/json,, ", {-1, 1000, -1, -1}},
      {"a type alone is malformed", "text, application/json;q=0.5", {-1, 500, -1, -1}},
      {"*/subtype is malformed", "*/html, text/plain", {-1, -1, 1000, -1}},
      {"no subtype is malformed", "text/, text/plain", {-1, -1, 1000, -1}},
      {"a quoted comma stays in its member", "text/html;x=\"a,b\", text/plain", {-1, -1, 1000, -1}},
      {"an unclosed quote ends the value", "text/plain, text/html;x=\"a, b", {-1, -1, 1000, -1}},
      {"garbage", "\x01\xff;;==,,", {-1, -1, -1, -1}},
      {"a parameter after q counts for nothing", "text/html;q=0.3;level=1", {300, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(weights({c.value}), c.weights);
  }
}

TEST(RankAccept, SeveralFieldsAreOneList) {
  EXPECT_EQ(weights({"text/html;q=0.1", "application/json"}),
            (std::vector<int>{100, 1000, -1, -1}));
  // The more specific range wins across fields, and of two as specific, the first.
  EXPECT_EQ(weights({"*/*;q=0.2", "text/plain;q=0.7"}), (std::vector<int>{200, 200, 700, 200}));
  EXPECT_EQ(weights({"text/plain;q=0.7", "text/plain;q=0.1"}), (std::vector<int>{-1, -1, 700, -1}));
  EXPECT_EQ(weights({"application/json", "application/json;q=0"}),
            (std::vector<int>{-1, 1000, -1, -1}));
}

// Every value of one or two bytes, and a few longer: nothing is read out of bounds (the
// sanitizer build says so), and no weight leaves 0..1000.
TEST(RankAccept, AnyBytesGiveWeightsInRange) {
  std::vector<std::string> values;
  for (int a = 0; a < 256; ++a) {
    values.emplace_back(1, static_cast<char>(a));
    for (int b : {'/', ';', '"', '\\', ',', '=', '*', 'q', ' '})
      values.push_back(std::string(1, static_cast<char>(a)) + static_cast<char>(b));
    values.push_back("text/html;q=" + std::string(1, static_cast<char>(a)));
    values.push_back("text/html;x=\"" + std::string(1, static_cast<char>(a)));
  }
  for (const std::string& v : values) {
    std::array<AcceptRank, kOffers.size()> ranks{};
    rankAccept(v, kOffers, ranks);
    for (const AcceptRank& r : ranks) {
      EXPECT_GE(r.quality, 0) << v;
      EXPECT_LE(r.quality, 1000) << v;
    }
  }
}
