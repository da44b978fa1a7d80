#include "dorv/text_table.h"

#include <gtest/gtest.h>

namespace kiv::dorv {
namespace {

TEST(TextTable, ColumnsAlignByCodePointsAndTheLastIsNotPadded) {
  EXPECT_EQ(render_table({"A", "B", "C"}, {{"élan", "x", "end"}, {"b", "longer", ""}}),
            "A     B       C\n"
            "élan  x       end\n"
            "b     longer\n");
}

TEST(TextTable, FirstLineIsCutWholeCodePointsAndCannotBreakTheTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"short", "short"},
      {"one\ntwo", "one"},
      {"cr\rlf", "cr"},
      {"tab\there", "tab here"},
      {"abcdefghijk", "abcdefg..."},
      {"ééééééééééé", "ééééééé..."},  // two bytes each: never cut inside one
      {"abcdefghij", "abcdefghij"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(first_line(text, 10), shown) << text;
}

}  // namespace
}  // namespace kiv::dorv
