#include "base/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace kiv {
namespace {

struct Utf8Case {
  std::string bytes;
  bool valid;
  std::string repaired;  // utf8_lossy of bytes
};

const std::string kFffd = "\xEF\xBF\xBD";

// The ill-formed rows follow the Unicode standard's examples of maximal
// subparts: one U+FFFD for a truncated but otherwise valid prefix, one per byte
// that can never start or continue a sequence.
const Utf8Case kCases[] = {
    {"", true, ""},
    {"plain ascii", true, "plain ascii"},
    {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x90\xA6", true,
     "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x90\xA6"},
    {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},                  // U+10FFFF
    {"\xED\x9F\xBF\xEE\x80\x80", true, "\xED\x9F\xBF\xEE\x80\x80"},  // around the surrogates
    {std::string("a\0b", 3), true, std::string("a\0b", 3)},
    {"\xC0\xAF", false, kFffd + kFffd},                          // overlong "/"
    {"\xE0\x80\xAF", false, kFffd + kFffd + kFffd},              // overlong, three bytes
    {"\xF0\x8F\xBF\xBF", false, kFffd + kFffd + kFffd + kFffd},  // overlong, four bytes
    {"\xED\xA0\x80", false, kFffd + kFffd + kFffd},              // surrogate U+D800
    {"\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
    {"\xF5\x80", false, kFffd + kFffd},
    {"\x80x", false, kFffd + "x"},                            // lone continuation
    {"\xE2\x9Cx", false, kFffd + "x"},                        // truncated, then ASCII
    {"\xF0\x9F\x90", false, kFffd},                           // truncated at the end
    {"\xE2\x9C\xE2\x9C\x93", false, kFffd + "\xE2\x9C\x93"},  // truncated, then valid
    {"\xFF\xFE", false, kFffd + kFffd},
    {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false,
     "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
};

TEST(Utf8, ValidatesAndRepairsByMaximalSubparts) {
  for (const auto& c : kCases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf8_lossy(c.bytes), c.repaired) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
  }
}

TEST(Utf8, FirstCodePointDecodesOnlyAWellFormedSequence) {
  const std::pair<std::string, std::optional<CodePoint>> cases[] = {
      {"a!", CodePoint{U'a', 1}},
      {"\xC2\xA0x", CodePoint{0xA0, 2}},
      {"\xE3\x80\x80", CodePoint{0x3000, 3}},
      {"\xF4\x8F\xBF\xBF", CodePoint{0x10FFFF, 4}},
      {"", std::nullopt},
      {"\xC0\xA0", std::nullopt},      // overlong space
      {"\xED\xA0\x80", std::nullopt},  // surrogate
      {"\xE3\x80", std::nullopt},      // cut short
      {"\x85", std::nullopt},          // lone continuation
  };
  for (const auto& [bytes, expected] : cases) {
    auto got = first_code_point(bytes);
    ASSERT_EQ(got.has_value(), expected.has_value()) << testing::PrintToString(bytes);
    if (got) {
      EXPECT_EQ(got->value, expected->value) << testing::PrintToString(bytes);
      EXPECT_EQ(got->length, expected->length) << testing::PrintToString(bytes);
    }
  }
}

}  // namespace
}  // namespace kiv
