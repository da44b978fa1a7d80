// Drop files in the project's .claude folder, with a real listener started in
// a temporary project directory: commune drops are forwarded to the agent's
// psyche companion, a signoff drop also ends the listener.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/dorvery.h"
#include "common/registry.h"
#include "common/spool.h"
#include "dorv/event_text.h"
#include "listener_fixture.h"
#include "platform/final_path.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

// The listener under test is a-1 and its companion is a-1-psyche. Expected texts are built by the
// same file_drop_event function from the drop's path, so the tests check forwarding and order, not
// the wording of the block.
class Signoff : public ListenerProcessTest {
 protected:
  // Members are constructed before this body runs, so project_ already has its path although it is
  // declared last.
  Signoff() { fs::create_directories(claude()); }

  fs::path claude() const { return project_.path() / ".claude"; }
  fs::path drop(const std::string& kind) const { return claude() / ("a-1-" + kind + ".md"); }
  // Call this once the drop exists, so that its path can be resolved; otherwise the text is built
  // from the unresolved path.
  std::string block(const std::string& kind) const {
    auto resolved = platform::final_path(drop(kind));
    return dorv::file_drop_event(kind, normalize_path(resolved.value_or(drop(kind))), "a-1");
  }

  // dorv poll a-1 listen, started in the project directory.
  platform::ChildProcess start_in_project(bool wait_until_up = true) {
    platform::ChildOptions options;
    options.exe = sibling_executable("dorv");
    // The short interval lets the fixed pauses below span several turns: 400 ms is about eight
    // turns of 50 ms.
    options.args = {"poll", "a-1", "listen", "--poll-interval", "50"};
    options.cwd = project_.path();
    auto child = platform::ChildProcess::start(options);
    if (!child) throw std::runtime_error("cannot start dorv: " + child.error().message);
    // Pass false when a signoff drop is already there: the listener may then stop and remove the
    // marker before this wait sees it, and a correct run would throw.
    if (wait_until_up && !wait_until([&] { return fs::exists(perch("a-1") / ".idle-ready"); }))
      throw std::runtime_error("listener for a-1 did not come up");
    return std::move(*child);
  }

  // A spool that cannot be read counts as empty, which lets wait_until try again while the file is
  // still being created. Peeking leaves the rows in place, so a test can look repeatedly.
  std::vector<SpoolRow> companion_spool() const {
    return peek_messages("a-1-psyche", dorvery_home()).value_or(std::vector<SpoolRow>{});
  }

  TempDir project_;
};

TEST_F(Signoff, CommuneDropIsSpooledForAnAbsentCompanionOnce) {
  auto listener = start_in_project();
  write_file(drop("commune"), "notes");
  ASSERT_TRUE(wait_until([&] { return !companion_spool().empty(); }));
  // A drop forwarded again on a later turn would show up as a second row.
  std::this_thread::sleep_for(400ms);  // several more turns
  auto rows = companion_spool();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "a-1");
  EXPECT_EQ(rows[0].body, block("commune"));
  EXPECT_EQ(listener.wait(0ms), std::nullopt) << "a commune drop does not end the listener";
}

TEST_F(Signoff, ListeningCompanionPrintsTheBlockUnchanged) {
  // The companion starts before the drop is written, so the block reaches it live and appears on
  // its standard output.
  auto companion = start_listener("a-1-psyche");
  auto listener = start_in_project();
  write_file(drop("commune"), "notes");
  EXPECT_EQ(companion.read_stdout_line(kPatience), block("commune"));
  EXPECT_FALSE(companion.read_stdout_line(400ms)) << "forwarded twice";
}

TEST_F(Signoff, SignoffDropStopsTheListenerAndResetsThePerch) {
  auto listener = start_in_project();
  auto p = perch("a-1");
  // These leftovers are planted while the listener runs and before the signoff drop, so that the
  // reset has something to remove.
  write_file(p / ".has-messages", "");
  write_file(p / "poison", "");
  write_file(p / "inbox" / "old.msg", "x");
  write_file(drop("signoff"), "bye");
  EXPECT_EQ(stderr_line_with(listener, "STOP:"),
            "\x1b[36m\u2716 STOP:a-1 (signoff dropped)\x1b[0m");
  // The perch is examined only after the process has ended, because seeing the STOP line alone
  // does not prove that the clean-up is finished.
  EXPECT_EQ(listener.wait(kPatience), 0);
  for (const char* gone : {"ready", ".idle-ready", ".has-messages", "poison", "inbox/old.msg"})
    EXPECT_FALSE(fs::exists(p / gone)) << gone;
  EXPECT_TRUE(fs::exists(p / "info.json"));
  EXPECT_EQ(lookup_address("a-1", dorvery_home()), std::nullopt);
  EXPECT_TRUE(fs::exists(drop("signoff"))) << "drop files are left alone";
  auto rows = companion_spool();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, block("signoff"));
}

TEST_F(Signoff, DropsPresentAtStartAreForwardedCommuneFirstThenTheListenerStops) {
  // Signoff is written first on purpose: commune still has to come out as row 0, so the order
  // cannot come from the order of creation. Both files exist before the listener starts, and
  // stopping at the signoff must not lose the commune drop.
  write_file(drop("signoff"), "bye");
  write_file(drop("commune"), "notes");
  auto listener = start_in_project(false);
  EXPECT_TRUE(stderr_line_with(listener, "STOP:a-1 (signoff dropped)"));
  EXPECT_EQ(listener.wait(kPatience), 0);
  auto rows = companion_spool();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].body, block("commune"));
  EXPECT_EQ(rows[1].body, block("signoff"));
}

}  // namespace
}  // namespace kiv::testing
