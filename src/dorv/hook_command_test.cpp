/*
 * Drives the hooks through run_hook against a temporary home and checks what they leave on disk:
 * marker files, registry rows, ready files and session records. The fixture plays the listeners
 * itself by holding the perch locks, so a perch counts as served until its entry in locks_ is
 * released. Tests that need a dead listener release the locks first and then run the end hook. The
 * input parser and the context text are tested without the fixture.
 */
#include "dorv/hook_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "common/dorvery.h"
#include "common/info_json.h"
#include "common/perch_lock.h"
#include "common/registry.h"
#include "common/types.h"
#include "dorv/hook_input.h"
#include "dorv/session_record.h"
#include "dorv/turn_watch.h"
#include "dorv/whoami.h"
#include "platform/child_process.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "test_support.h"

namespace kiv::dorv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::write_file;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(HookInput, OnlyAnObjectWithANonEmptyTextSessionId) {
  // Brackets that are never closed, far deeper than a recursive parser could be expected to
  // survive. The valid session id before them does not count, because this input is malformed and
  // not marked as cut.
  std::string deep(100000, '[');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"session_id":"s1","hook_event_name":"Stop"})", "s1"},
      {R"({"prompt":{"a":[1,2,{"session_id":"inner"}]},"session_id":"s1"})", "s1"},
      {R"({"session_id":"s1","x":)" + deep, std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"(["session_id","s1"])", std::nullopt},
      {R"({"session_id":7})", std::nullopt},
      {R"({"session_id":""})", std::nullopt},
      {R"({"sessionId":"s1"})", std::nullopt},
      {R"("s1")", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    auto parsed = parse_hook_input(input);
    // Only the first 60 characters are printed on failure, to keep the 100000-bracket case out of
    // the log.
    EXPECT_EQ(parsed ? std::optional(parsed->session_id) : std::nullopt, expected)
        << input.substr(0, 60);
  }
  auto end = parse_hook_input(R"({"session_id":"s","reason":"clear","transcript_path":"/t"})");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, "clear");
  EXPECT_EQ(end->transcript_path, "/t");
}

// A hook's input is read up to its limit: what came before the cut counts,
// the rest is never read.
TEST(HookInput, AnOversizedInputIsCutAndItsLeadingMembersKept) {
  // The prompt alone is twice the limit, so the cut falls inside its text, after session_id has
  // been read in full.
  std::string huge =
      R"({"session_id":"s1","prompt":")" + std::string(2 * kMaxHookInputBytes, 'x') + "\"}";
  std::istringstream in(huge);
  auto parsed = read_hook_input(in);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->session_id, "s1");
  // The check for further input only peeks, so the stream stands exactly at the limit.
  EXPECT_EQ(static_cast<std::size_t>(in.tellg()), kMaxHookInputBytes);
  // This input is cut as well, but a cut excuses only the parse error: the second brace already
  // stops the parser and no session id was found.
  std::istringstream garbage(std::string(2 * kMaxHookInputBytes, '{'));
  EXPECT_FALSE(read_hook_input(garbage));
}

TEST(SessionContext, NamesTheAgentQuotedForTheShellAndHowToListen) {
  auto text = session_context("api-2", Delivery::monitor);
  EXPECT_NE(text.find("\"api-2\""), std::string::npos);
  EXPECT_NE(text.find("dorv send SENDER --from 'api-2'"), std::string::npos);
  EXPECT_NE(text.find("dorv alarm 'api-2' --in 10m"), std::string::npos);
  // The search is case-sensitive: the monitor text does speak of the "kiv-listener monitor", but
  // must not tell the model to arm one.
  EXPECT_EQ(text.find("Monitor tool"), std::string::npos);
  EXPECT_NE(session_context("x", Delivery::arm_monitor).find("dorv whoami --listen"),
            std::string::npos);
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // added and the word reopened: it's becomes 'it', \' and 's' joined together.
  EXPECT_EQ(shell_quoted("it's"), "'it'\\''s'");
}

// Two served perches: "mine" of session s1 and "theirs" of session s2.
class HookTest : public kiv::testing::TempHomeTest {
 protected:
  HookTest() {
    for (const auto& [id, session] : {std::pair{"mine", "s1"}, std::pair{"theirs", "s2"}}) {
      auto info = new_info(id, "msg", platform::current_pid(), session, PerchState::live,
                           std::nullopt, std::nullopt);
      info.pid = PidValue{std::string("BUSY")};  // as after a start-up hand-over
      fs::create_directories(perch_dir(dorvery_home(), id));
      write_file(info_path(perch_dir(dorvery_home(), id)), serialize_info(info));
      // Nobody else can hold a lock in this fresh home, so no wait is needed; value() makes the
      // set-up fail loudly if the claim does.
      locks_.push_back(std::move(claim_perch(perch_dir(dorvery_home(), id), 0ms).value()));
    }
  }
  // `extra` becomes the reason member. The event name in the JSON stays "Stop" for every hook,
  // since run_hook goes by its own event argument.
  static std::string input(const std::string& session, const std::string& extra = "") {
    auto doc = json{{"session_id", session}, {"hook_event_name", "Stop"}};
    if (!extra.empty()) doc["reason"] = extra;
    return doc.dump();
  }
  // Passes 0, an unknown Claude Code process, so session records written for these tests must
  // carry pid 0 to match.
  int hook(const char* event, const std::string& in) { return run_hook(event, in, kiv_home(), 0); }
  bool marker(const std::string& id, const char* name) {
    return fs::exists(perch_dir(dorvery_home(), id) / name);
  }
  // Every entry below the home with its size, to see that nothing changed.
  std::vector<std::pair<std::string, uintmax_t>> tree() {
    // Shows entries that were added, removed or resized, but not a file rewritten at the same
    // length. Directories count as 0 because their file_size is implementation-defined.
    std::vector<std::pair<std::string, uintmax_t>> entries;
    for (const auto& e : fs::recursive_directory_iterator(home()))
      entries.emplace_back(platform::path_to_utf8_lossy(e.path()),
                           e.is_regular_file() ? e.file_size() : 0);
    return entries;
  }
  // Owns the locks that make the perches served; clearing it is how a test ends its listeners. As
  // a member of the derived class it is released before the base's temporary directory goes.
  std::vector<platform::FileLock> locks_;
};

TEST_F(HookTest, BusyAndIdleFollowTheSessionsAgentOnlyWhateverItsPidText) {
  EXPECT_EQ(hook("idle", input("s1")), 0);
  EXPECT_TRUE(marker("mine", ".idle-ready"));
  EXPECT_FALSE(marker("theirs", ".idle-ready"));
  // Placed by hand so that a busy hook reaching beyond its own session would be caught removing
  // it.
  write_file(perch_dir(dorvery_home(), "theirs") / ".idle-ready", "");
  EXPECT_EQ(hook("busy", input("s1")), 0);
  EXPECT_FALSE(marker("mine", ".idle-ready"));
  EXPECT_TRUE(marker("theirs", ".idle-ready"));
}

TEST_F(HookTest, BadInputUnknownSessionOrMissingHomeChangeNothing) {
  auto before = tree();
  // The inputs are empty, unfinished JSON, a session nobody has, and an empty session id; each
  // must return 0 and touch nothing.
  for (const char* event : {"busy", "idle", "end"})
    for (const std::string& bad : {std::string(), std::string("{"), input("s9"), input("")})
      EXPECT_EQ(hook(event, bad), 0) << event << " " << bad;
  EXPECT_EQ(tree(), before);
  auto missing = root_.path() / "nowhere";
  // With the home missing, the hooks must not create it either.
  env_.set("KIV_HOME", platform::path_to_utf8_lossy(missing));
  for (const char* event : {"busy", "idle", "end"})
    EXPECT_EQ(run_hook(event, input("s1"), find_home(), 0), 0);
  EXPECT_FALSE(fs::exists(missing));
}

// The listeners here are this test process, which does not stop: the hook
// asks them all at once, waits once within its bound and leaves their
// markers for them.
TEST_F(HookTest, EndAsksEveryListenerOfTheSessionAtOnceWithinOneBoundedWait) {
  for (const char* id : {"mine-2", "mine-3"}) {
    auto info = new_info(id, "msg", platform::current_pid(), "s1", PerchState::live, std::nullopt,
                         std::nullopt);
    fs::create_directories(perch_dir(dorvery_home(), id));
    write_file(info_path(perch_dir(dorvery_home(), id)), serialize_info(info));
    locks_.push_back(std::move(claim_perch(perch_dir(dorvery_home(), id), 0ms).value()));
  }
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(hook("end", input("s1")), 0);
  // The hook waits 800 ms for all listeners together. Waiting for the three in turn would take
  // about 2400 ms and break this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1500ms)
      << "Claude Code cuts hooks off at about 1.5 s";
  for (const char* id : {"mine", "mine-2", "mine-3"}) EXPECT_TRUE(marker(id, ".stop")) << id;
  EXPECT_FALSE(marker("theirs", ".stop"));
}

TEST_F(HookTest, EndOfAListenerThatIsGoneLeavesNoStopMarkerAndClearStopsNothing) {
  // The reason "clear" makes the hook return before it asks any listener to stop.
  EXPECT_EQ(hook("end", input("s1", "clear")), 0);
  EXPECT_FALSE(marker("mine", ".stop")) << "after /clear the process keeps its listener";
  locks_.clear();  // both listeners end; "mine" would be found by its pid text alone
  auto info = read_info(perch_dir(dorvery_home(), "mine")).value();
  info.pid = PidValue{platform::current_pid()};
  write_file(info_path(perch_dir(dorvery_home(), "mine")), serialize_info(info));
  EXPECT_EQ(hook("end", input("s1", "prompt_input_exit")), 0);
  // With the lock free, withdraw_dead_listener can claim the perch and clear any marker the hook
  // has just written.
  EXPECT_FALSE(marker("mine", ".stop"));
}

// On Windows Claude Code ends the monitor's process tree, so the listener
// dies before its stop marker: the end hook withdraws what its own end
// would (its registry row and ready file), but never a newer listener's row.
TEST_F(HookTest, EndWithdrawsTheRowAndReadyFileOfAListenerThatDiedWithoutItsEnd) {
  using namespace std::chrono_literals;
  locks_.clear();  // both listeners are gone, before the hook runs
  // The perch is no longer served, so the record is what still leads the hook to "mine"; both
  // session id and pid must match it.
  const SessionRecord first{SessionKey{"s1", 0}, "mine"};
  ASSERT_TRUE(write_session_record(kiv_home(), first));
  // A short-lived child makes the registration, so the row carries the pid of a process that is
  // gone once wait returns.
  auto listener =
      platform::ChildProcess::start({.exe = kiv::testing::sibling_executable("kiv_socket_register"),
                                     .args = {"mine", "127.0.0.1:1"}});
  ASSERT_TRUE(listener) << listener.error().message;
  const uint32_t dead = listener->pid();
  ASSERT_EQ(listener->wait(10s), 0) << listener->stderr_so_far();
  // If the system had already reused the pid, the hook would rightly keep the row and the checks
  // below would mean nothing.
  ASSERT_FALSE(platform::process_alive(dead));
  ASSERT_TRUE(register_agent("theirs", "127.0.0.1:2", dorvery_home()));  // a live pid: this test's
  for (const char* id : {"mine", "theirs"}) write_file(perch_dir(dorvery_home(), id) / "ready", "");

  EXPECT_EQ(hook("end", input("s1")), 0);
  EXPECT_FALSE(lookup_pid("mine", dorvery_home())) << "the dead listener's row stayed";
  EXPECT_FALSE(marker("mine", "ready"));
  EXPECT_FALSE(marker("mine", ".stop"));
  EXPECT_EQ(lookup_pid("theirs", dorvery_home()), platform::current_pid())
      << "another session's row";
  EXPECT_TRUE(marker("theirs", "ready"));

  // The row of a newer listener of the agent, whose pid lives, stays.
  ASSERT_TRUE(register_agent("mine", "127.0.0.1:3", dorvery_home()));
  // The first end hook removed the record of s1, so a new session has to name the agent.
  const SessionRecord newer{SessionKey{"s3", 0}, "mine"};
  ASSERT_TRUE(write_session_record(kiv_home(), newer));
  EXPECT_EQ(hook("end", input("s3")), 0);
  // The lock is free here too, so only the test process being alive keeps the row from being
  // withdrawn.
  EXPECT_EQ(lookup_pid("mine", dorvery_home()), platform::current_pid());
}

TEST_F(HookTest, StartRecordsTheIdItNamesAndTheListenerTakesIt) {
  env_.unset("KIV_AGENT");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run_hook("start", R"({"session_id":"s7","source":"startup"})", kiv_home(), 0), 0);
  auto out = ::testing::internal::GetCapturedStdout();
  auto recorded = read_session_records(kiv_home());
  ASSERT_EQ(recorded.size(), 1u);
  // The context is printed inside JSON, so the quotes around the id appear in the output with a
  // backslash before them.
  EXPECT_NE(out.find("you are the agent \\\"" + recorded[0].agent_id + "\\\""), std::string::npos)
      << out;
  EXPECT_EQ(session_agent_id(SessionKey{"s7", 0}, kiv_home()).value(), recorded[0].agent_id);
  EXPECT_EQ(hook("end", input("s7")), 0);
  EXPECT_TRUE(read_session_records(kiv_home()).empty()) << "the session is forgotten at its end";
}

// After /clear within a running process the monitor is not started again:
// when no listener serves the agent then, the model is told to arm one.
TEST_F(HookTest, StartWithinARunningProcessWithoutAListenerTellsTheModelToArmOne) {
  env_.unset("KIV_AGENT");
  // Any other value counts as print mode, which tells the model to arm the Monitor tool in both
  // cases below.
  env_.set("CLAUDE_CODE_ENTRYPOINT", "cli");
  // A real pid instead of 0, because a listener is only taken for lost when its Claude Code
  // process is known.
  const uint32_t claude = platform::current_pid();
  auto start = [&](const char* session, const char* source) {
    ::testing::internal::CaptureStdout();
    run_hook("start", json{{"session_id", session}, {"source", source}}.dump(), kiv_home(), claude);
    return ::testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(start("s8", "startup").find("Monitor tool"), std::string::npos)
      << "at a process's start its monitor comes next";
  EXPECT_NE(start("s9", "clear").find("arm the Monitor tool"), std::string::npos);
}

// Claude Code writes this entry when Esc interrupts a turn, and no hook
// follows it.
TEST_F(HookTest, AnInterruptedTurnEndsBusy) {
  auto transcript = root_.path() / "t.jsonl";
  // This interrupt is already in the transcript when busy notes where the turn begins, so it
  // belongs to an earlier turn.
  write_file(
      transcript,
      R"({"type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by user for tool use]"}]}})"
      "\n");
  auto busy =
      json{{"session_id", "s1"}, {"transcript_path", platform::path_to_utf8_lossy(transcript)}};
  EXPECT_EQ(hook("busy", busy.dump()), 0);
  auto perch = perch_dir(dorvery_home(), "mine");
  EXPECT_FALSE(end_interrupted_turn(perch)) << "an interrupt before the turn began";
  // Same words as a real interrupt, but in a tool_result item instead of a text item.
  std::string tool_output =
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":"[Request interrupted by user]"}]}})";
  std::string interrupt =
      R"({"type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by user]"}]}})";
  // The old content is written back in front, so the noted start of the turn still fits the file.
  write_file(transcript, kiv::testing::read_file(transcript) + tool_output + "\n");
  EXPECT_FALSE(end_interrupted_turn(perch)) << "a tool's output that holds the words";
  write_file(transcript, kiv::testing::read_file(transcript) + interrupt + "\n");
  EXPECT_TRUE(end_interrupted_turn(perch));
  EXPECT_TRUE(marker("mine", ".idle-ready"));
  EXPECT_FALSE(fs::exists(turn_note_path(perch)));
  // The second turn ends through idle, which must clear the note without any interrupt being
  // found.
  EXPECT_EQ(hook("busy", busy.dump()), 0);
  EXPECT_EQ(hook("idle", busy.dump()), 0);
  EXPECT_FALSE(fs::exists(turn_note_path(perch))) << "a turn that ended normally";
}

}  // namespace
}  // namespace kiv::dorv
