// The alarm commands on pulse files that hold no list of alarms, through the
// real dorv: a file nested far too deeply crashes none of them, and a file
// that cannot be parsed is kept beside the new one, with a word on standard
// error, instead of being lost.
#include <gtest/gtest.h>

#include "cli_support.h"
#include "dorv/pulse_file.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

class CliPulseFile : public CliTest {};

TEST_F(CliPulseFile, DeeplyNestedFileCrashesNoAlarmCommand) {
  constexpr int kLevels = 200000;
  const std::string deep = R"([{"epoch":1,"message":"x"},)" + std::string(kLevels, '[') +
                           std::string(kLevels, ']') + "]";
  write_file(pulse_file("ann"), deep);

  auto cancel = dorv({"alarm", "ann", "--cancel", "x"});
  EXPECT_EQ(cancel.code, 1) << cancel.err;
  EXPECT_NE(cancel.err.find("is not a list of alarms"), std::string::npos) << cancel.err;
  auto listing = dorv({"alarms", "ann"});
  EXPECT_EQ(listing.code, 1) << listing.err;
  EXPECT_NE(listing.err.find("ann's pulse file is not a list of alarms"), std::string::npos);
  EXPECT_EQ(read_file(pulse_file("ann")), deep);

  auto set = dorv({"alarm", "ann", "--in", "1h", "after"});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(read_file(pulse_file("ann").parent_path() / "ann.damaged"), deep);
}

TEST_F(CliPulseFile, UnparsableFileIsKeptBesideTheNewOneAndNamed) {
  const std::string damaged = R"([{"epoch":1900000000,"message":"my only alarm"})";  // cut short
  write_file(pulse_file("ann"), damaged);
  auto set = dorv({"alarm", "ann", "--in", "1h", "new alarm"});
  ASSERT_EQ(set.code, 0) << set.err;
  const fs::path kept = pulse_file("ann").parent_path() / "ann.damaged";
  EXPECT_NE(set.err.find("ann's pulse file was not a list of alarms; it is kept as "),
            std::string::npos)
      << set.err;
  EXPECT_NE(set.err.find("ann.damaged"), std::string::npos) << set.err;
  EXPECT_NE(set.err.find("alarm set for ann at "), std::string::npos) << set.err;
  EXPECT_EQ(read_file(kept), damaged);
  auto entries = dorv::load_pulse_file(pulse_file("ann")).entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "new alarm");

  // A second damage does not write over the first copy.
  write_file(pulse_file("ann"), "garbage");
  ASSERT_EQ(dorv({"alarm", "ann", "--in", "1h", "third"}).code, 0);
  EXPECT_EQ(read_file(kept), damaged);
  EXPECT_EQ(read_file(kept.parent_path() / "ann.damaged2"), "garbage");
}

}  // namespace
}  // namespace kiv::testing
