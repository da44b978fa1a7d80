/*
 * Compares the command lines and environment blocks built for CreateProcessW with exact buffers,
 * then sends awkward arguments through a real child to see them come back unchanged. The remaining
 * tests cover the conversions between UTF-16 and UTF-8 beneath them, above all how unpaired
 * surrogates are refused or replaced.
 */
#include "platform/process_text_win32.h"

#include <gtest/gtest.h>

#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/wide_text_win32.h"
#include "test_support.h"

namespace kiv::platform {
namespace {

// Callers pass a view with an explicit length, because a view made from the bare literal would
// stop at the first NUL and lose the terminators under test.
std::vector<wchar_t> wide_buffer(std::wstring_view text) {
  return std::vector<wchar_t>(text.begin(), text.end());
}

TEST(Win32ProcessText, CommandLineQuotesThePathAndEachArgumentAndEndsInNul) {
  auto line = build_command_line(L"C:\\A B\\dorv.exe", {"poll", "x y"});
  // The 31 units are 17 for the quoted path, 7 for the space and "poll", 6 for the space and "x
  // y", and the NUL.
  EXPECT_EQ(line, wide_buffer(std::wstring_view(L"\"C:\\A B\\dorv.exe\" \"poll\" \"x y\"\0", 31)));
  EXPECT_EQ(build_command_line(L"C:\\d.exe", {}),
            wide_buffer(std::wstring_view(L"\"C:\\d.exe\"\0", 11)));
}

TEST(Win32ProcessText, CommandLineTakesTheLossyFormOfThePath) {
  std::wstring path = L"C:\\a";
  path.push_back(static_cast<wchar_t>(0xD800));  // an unpaired surrogate
  auto line = build_command_line(path, {"\xC3\xBC"});
  EXPECT_EQ(line, wide_buffer(std::wstring_view(L"\"C:\\a\uFFFD\" \"\u00FC\"\0", 12)));
}

TEST(Win32ProcessText, EnvironmentBlockKeepsTheOrderAndEndsInTwoNuls) {
  auto block = build_environment_block({{"A", "1"}, {"B", "2"}});
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, wide_buffer(std::wstring_view(L"A=1\0B=2\0\0", 9)));
  auto unsorted = build_environment_block({{"Z", "\xE2\x82\xAC"}, {"A", ""}});
  ASSERT_TRUE(unsorted);
  // An empty value still gives an entry, "A=" and its NUL, and Z stays ahead of A because nothing
  // is sorted.
  EXPECT_EQ(*unsorted, wide_buffer(std::wstring_view(L"Z=\u20AC\0A=\0\0", 8)));
  EXPECT_EQ(build_environment_block({}), std::nullopt);
}

// The escaped command line of run_captured and ChildProcess must come out of
// the child's own argument parser unchanged.
TEST(Win32ProcessText, QuotedCommandLineSurvivesTheChildsParser) {
  std::vector<std::string> args = {"plain",  "two words", "",   "a\"b",   "C:\\dir\\",
                                   "\\\\\"", "x\\y",      "\"", "end\\\\"};
  std::vector<std::string> run_args = {"args"};
  run_args.insert(run_args.end(), args.begin(), args.end());
  auto run = run_captured(kiv::testing::sibling_executable("kiv_probe").string(), run_args);
  ASSERT_TRUE(run);
  std::string expected;
  for (const auto& arg : args) expected += "arg:" + arg + "\n";
  EXPECT_EQ(run->output, expected);
}

TEST(Win32WideText, StrictConversionRefusesUnpairedSurrogatesLossyReplacesThem) {
  std::wstring pair = L"a\U0001F600b";  // a surrogate pair
  EXPECT_EQ(wide_to_utf8(pair),
            "a\xF0\x9F\x98\x80"
            "b");
  // The cases are a high surrogate before an ordinary letter, a lone low one, and a high one at
  // the end. The literals are split because "b" would otherwise be read as another hex digit of
  // the escape.
  for (std::wstring bad : {std::wstring(L"a\xD800"
                                        L"b"),
                           std::wstring(L"\xDC00"), std::wstring(L"x\xD83D")}) {
    EXPECT_EQ(wide_to_utf8(bad), std::nullopt);
    EXPECT_NE(wide_to_utf8_lossy(bad).find("\xEF\xBF\xBD"), std::string::npos);
  }
  EXPECT_EQ(wide_to_utf8_lossy(L"a\xD800"
                               L"b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_to_wide("\xC3\xBC\xE2\x82\xAC"), L"\u00FC\u20AC");
  EXPECT_EQ(wide_to_utf8(L""), "");
}

TEST(Win32PathText, PathsWithUnpairedSurrogatesAreNoTextButHaveALossyForm) {
  std::filesystem::path path(std::wstring(L"C:\\d\xDC01.txt"));
  EXPECT_EQ(path_to_utf8(path), std::nullopt);
  EXPECT_EQ(path_to_utf8_lossy(path), "C:\\d\xEF\xBF\xBD.txt");
  EXPECT_EQ(path_from_utf8("C:\\\xC3\xBC").native(), L"C:\\\u00FC");
}

}  // namespace
}  // namespace kiv::platform
