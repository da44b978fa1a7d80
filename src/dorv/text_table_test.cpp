/*
 * Checks the text table functions by comparing their exact output with literal strings. The inputs
 * mix control characters, ill-formed UTF-8 and multi-byte letters, since these are where byte
 * length and shown width differ.
 */
#include "dorv/text_table.h"

#include <gtest/gtest.h>

namespace kiv::dorv {
namespace {

using namespace std::string_literals;

// The first column is 4 code points wide because of "élan", plus 2 spaces; counting bytes would
// give 5 and shift the other rows. The empty last cell shows that no trailing spaces remain.
TEST(TextTable, ColumnsAlignByCodePointsAndTheLastIsNotPadded) {
  EXPECT_EQ(render_table({"A", "B", "C"}, {{"élan", "x", "end"}, {"b", "longer", ""}}),
            "A     B       C\n"
            "élan  x       end\n"
            "b     longer\n");
}

TEST(TextTable, TerminalTextEscapesEveryControlAndRepairsInvalidUtf8) {
  // Some literals are split because a hex escape takes in every hex digit that follows it. The "s"
  // suffix keeps the text behind the embedded NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"plain é text", "plain é text"},
      {"\x1b[2J\x1b]0;title\x07", "\\u001b[2J\\u001b]0;title\\u0007"},
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},                          // the one-character CSI, U+009B
      {"\xc2\x80\xc2\x9f", "\\u0080\\u009f"},  // both ends of C1
      {"\xc2\xa0", "\xc2\xa0"},                // U+00A0 is printable
      {"del\x7f", "del\\u007f"},
      {"nul\0end"s, "nul\\u0000end"},
      {"tab\tcr\rlf\n", "tab\\u0009cr\\u000dlf\\u000a"},
      {"\x9b"
       "2J",
       "\xEF\xBF\xBD"
       "2J"},                                    // a lone C1 byte is no character
      {"\xc0\x9b", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // an overlong ESC
      {"cut \xe2\x82", "cut \xEF\xBF\xBD"},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(terminal_text(text), shown) << text;
    // Escapes consist of printable characters, so a second pass must leave them alone.
    EXPECT_EQ(terminal_text(shown), shown) << "applied twice: " << text;
  }
}

// The escaped cell is 9 wide (6 for the escape, 3 for "[1m"), so the second column starts after 11
// characters.
TEST(TextTable, EveryCellIsShownSafelyAndAlignedByWhatIsShown) {
  EXPECT_EQ(render_table({"A", "B"}, {{"\x1b[1m", "x"}, {"\xff", "y"}}),
            "A          B\n"
            "\\u001b[1m  x\n"
            "\xEF\xBF\xBD          y\n");
}

TEST(TextTable, FirstLineIsCutWholeCodePointsAndCannotBreakTheTable) {
  // "tab\tx" is exactly 10 wide once escaped and stays whole.
  const std::pair<std::string, std::string> cases[] = {
      {"short", "short"},
      {"one\ntwo", "one"},
      {"cr\rlf", "cr"},
      {"tab\tx", "tab\\u0009x"},
      {"tab\there", "tab..."},
      {"abcdefghijk", "abcdefg..."},
      {"ééééééééééé", "ééééééé..."},  // two bytes each: never cut inside one
      {"abcdefghij", "abcdefghij"},
      {"\x1b\x1b\x1b", "\\u001b..."},  // an escape is kept whole or not at all
      {"a\xc2\x9b", "a\\u009b"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(first_line(text, 10), shown) << text;
}

}  // namespace
}  // namespace kiv::dorv
