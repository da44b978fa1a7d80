// The listener as agents meet it: the real dorv executable in a temporary
// home, its standard output and standard error read as they are written.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include "common/dorvery.h"
#include "common/info_json.h"
#include "common/markers.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/sqlite_db.h"
#include "common/types.h"
#include "common/wall_clock.h"
#include "dorv/pulse_file.h"
#include "listener_fixture.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using dorv::append_alarm;

using ListenerProcess = ListenerProcessTest;

// start_listener returns only once the socket is registered and the idle-ready marker is written,
// so the perch files and the registry can be read here at once, without polling.
TEST_F(ListenerProcess, StartUpClaimsThePerchAndAnnouncesItself) {
  auto alice = start_listener("alice");
  auto ready_line = stderr_line_with(alice, "READY:");
  ASSERT_TRUE(ready_line);
  EXPECT_EQ(*ready_line, "\x1b[36m\u2713 READY:alice (kiv v" KIV_VERSION ")\x1b[0m");

  auto p = perch("alice");
  EXPECT_TRUE(fs::exists(p / "ready"));
  EXPECT_TRUE(fs::is_directory(p / "inbox"));
  // The whole content is compared, so even one extra byte in the status file fails the test. The
  // pid ties the record to this child process.
  EXPECT_EQ(read_file(p / "status"),
            "STATUS:alice pid=" + std::to_string(alice.pid()) + " mode=msg");
  auto info = parse_info(read_file(p / "info.json"));
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->dorv_id, "alice");
  EXPECT_EQ(info->mode, "msg");
  // PidValue holds either a number, as here, or a string such as "BUSY", which the later tests
  // expect once the listener has handed over to the agent.
  EXPECT_EQ(info->pid, PidValue{alice.pid()});
  EXPECT_EQ(info->state, PerchState::listener);
  auto address = lookup_address("alice", dorvery_home());
  ASSERT_TRUE(address);
  // rfind with position 0 can match only at the start, so this is a prefix test. The port after
  // the colon is left unchecked.
  EXPECT_EQ(address->rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(lookup_pid("alice", dorvery_home()), alice.pid());
}

TEST_F(ListenerProcess, SecondListenerOfTheSameAgentIsRefused) {
  auto alice = start_listener("alice");
  // Started with plain start, since this process is expected to give up and exit, not to come into
  // service.
  auto second = start({"poll", "alice", "listen"});
  auto warning = stderr_line_with(second, "DUPLICATE:");
  ASSERT_TRUE(warning);
  // The pid in the warning must be that of the first listener, the one that keeps the perch, not
  // that of the refused process.
  EXPECT_EQ(*warning, "\x1b[31m\u26A0 DUPLICATE:alice already has an active listener (pid " +
                          std::to_string(alice.pid()) + ")\x1b[0m");
  EXPECT_EQ(second.wait(kPatience), 1);
}

TEST_F(ListenerProcess, LiveMessageWhileIdleBecomesAnEvent) {
  auto alice = start_listener("alice");
  // The body holds each character that needs escaping, and a line break. The break becomes <br>,
  // so an event stays on one line of output, which reading line by line depends on.
  ASSERT_EQ(run_dorv({"send", "alice", "--from", "bob", "hi <there> & \"you\"\nline two"}), 0);
  auto line = alice.read_stdout_line(kPatience);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "<EVENT type=\"msg\" from=\"bob\">hi &lt;there&gt; &amp; &quot;you&quot;<br>line "
            "two</EVENT>");
  // Polled, because the child runs on after writing the event line and the test may get here
  // before its next steps are done.
  EXPECT_TRUE(wait_until([&] { return is_idle_ready(perch("alice")); }));
  // An empty spool shows that the message was not also left there, from where it would come a
  // second time.
  auto rows = peek_messages("alice", dorvery_home());
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(ListenerProcess, MessageWhileBusyIsHeldUntilTheAgentIsIdle) {
  auto alice = start_listener("alice");
  // The idle-ready marker is a file in the perch that both processes see. Removing it from the
  // test makes the agent count as busy.
  clear_idle_ready(perch("alice"));
  ASSERT_EQ(run_dorv({"send", "alice", "--from", "bob", "later"}), 0);
  // The row must be seen in the spool before the silence below means anything: otherwise no output
  // could just mean that the message had not come yet. A failed peek counts as "not yet" and is
  // tried again.
  EXPECT_TRUE(wait_until([&] {
    auto rows = peek_messages("alice", dorvery_home());
    return rows && rows->size() == 1 && (*rows)[0].from_id == "bob";
  }));
  EXPECT_FALSE(alice.read_stdout_line(700ms)) << "delivered to a busy agent";
  // Nothing else changes between the silence and the event, so it is this marker that releases the
  // held message.
  set_idle_ready(perch("alice"));
  auto line = alice.read_stdout_line(kPatience);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "<EVENT type=\"msg\" from=\"bob\">later</EVENT>");
}

TEST_F(ListenerProcess, HeldMessagesAreDeliveredWhenTheSpoolTimeoutPasses) {
  // This program runs the listener with the spool timeout as its second argument, here the 1 s
  // that the TIMEOUT notice names. Plain start does not wait for readiness, so the next line does.
  auto alice = start({"alice", "1"}, "kiv_engine_listener");
  ASSERT_TRUE(wait_until([&] { return is_idle_ready(perch("alice")); }));
  // The test does not set the marker again, so only the timeout can release the message. The last
  // check then shows that the listener puts the marker back by itself.
  clear_idle_ready(perch("alice"));
  ASSERT_EQ(run_dorv({"send", "alice", "--from", "bob", "urgent"}), 0);
  ASSERT_TRUE(stderr_line_with(alice, "TIMEOUT:alice (1s spool timeout, delivering)"));
  auto line = alice.read_stdout_line(kPatience);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "<EVENT type=\"msg\" from=\"bob\">urgent</EVENT>");
  EXPECT_TRUE(wait_until([&] { return is_idle_ready(perch("alice")); }));
}

TEST_F(ListenerProcess, BacklogComesBeforeTheLiveMessage) {
  auto alice = start_listener("alice");
  // A deferred row is left by the pending delivery but taken with the backlog
  // of the next live message.
  ASSERT_TRUE(spool_message("alice", "carol", "queued first", dorvery_home()));
  {
    // The inner block closes the test's own connection to the spool before the message is sent.
    auto db = open_spool("alice", dorvery_home());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("UPDATE messages SET deferred = 1"));
  }
  ASSERT_EQ(run_dorv({"send", "alice", "--from", "bob", "live"}), 0);
  // The order of the two lines is the point of the test, so both are read before either is looked
  // at.
  auto first = alice.read_stdout_line(kPatience);
  auto second = alice.read_stdout_line(kPatience);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, "<EVENT type=\"msg\" from=\"carol\">queued first</EVENT>");
  EXPECT_EQ(*second, "<EVENT type=\"msg\" from=\"bob\">live</EVENT>");
}

// The idle listener learns of rows that another process writes into its
// spool without opening it each turn; it must still see every one of them,
// also after its own takes and after turns that found the spool empty.
TEST_F(ListenerProcess, RowsSpooledByAnotherProcessReachTheIdleAgent) {
  auto alice = start_listener("alice");
  for (const char* body : {"first", "second", "third"}) {
    std::this_thread::sleep_for(1200ms);  // a few empty turns before each row
    // The row goes straight into the spool, with no connection to the listener's socket, so the
    // listener has to find it by itself.
    ASSERT_TRUE(spool_message("alice", "carol", body, dorvery_home()));
    // Each row is awaited before the next is written, so every round starts after a take by the
    // listener and not with several rows waiting together.
    auto line = alice.read_stdout_line(kPatience);
    ASSERT_TRUE(line) << body << " was not delivered";
    EXPECT_EQ(*line, std::string("<EVENT type=\"msg\" from=\"carol\">") + body + "</EVENT>");
  }
  // A deferred row, which the pending delivery leaves, still comes with the
  // backlog of the next live message, however many quiet turns came between.
  {
    auto db = open_spool("alice", dorvery_home());
    ASSERT_TRUE(db);
    // The row is inserted with deferred already set to 1, so there is no moment in which the
    // pending delivery could take it as an ordinary row.
    ASSERT_TRUE(
        db->exec("INSERT INTO messages (from_id, body, created_at, deferred) "
                 "VALUES ('carol', 'held', 0, 1)"));
  }
  std::this_thread::sleep_for(1200ms);
  ASSERT_EQ(run_dorv({"send", "alice", "--from", "bob", "live"}), 0);
  auto held = alice.read_stdout_line(kPatience);
  auto live = alice.read_stdout_line(kPatience);
  ASSERT_TRUE(held && live);
  EXPECT_EQ(*held, "<EVENT type=\"msg\" from=\"carol\">held</EVENT>");
  EXPECT_EQ(*live, "<EVENT type=\"msg\" from=\"bob\">live</EVENT>");
}

// A spool removed by hand while the listener runs is made anew by the next
// sender; the listener must read the new file, not the one it had open.
TEST_F(ListenerProcess, ASpoolRemovedAndMadeAnewIsStillRead) {
  auto alice = start_listener("alice");
  std::this_thread::sleep_for(1200ms);
  std::error_code ec;
  // The -wal and -shm files go too, because SQLite would take one left behind as belonging to the
  // new spool.db. With the error code, a failed removal does not throw; the check below decides
  // whether the test can go on.
  for (const char* name : {"spool.db", "spool.db-wal", "spool.db-shm"})
    fs::remove(perch("alice") / name, ec);
  if (fs::exists(perch("alice") / "spool.db"))
    GTEST_SKIP() << "this system does not remove a file that is held open";
  ASSERT_TRUE(spool_message("alice", "carol", "into a new file", dorvery_home()));
  auto line = alice.read_stdout_line(kPatience);
  ASSERT_TRUE(line) << "the new spool was not read";
  EXPECT_EQ(*line, "<EVENT type=\"msg\" from=\"carol\">into a new file</EVENT>");
}

TEST_F(ListenerProcess, AlarmAppendedWhileRunningFiresOnTime) {
  auto alice = start_listener("alice");
  // Lets the listener get into its loop, so that the alarm is one added during the run and not one
  // found at start-up.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(run_dorv({"alarm", "alice", "--in", "2", "wake up"}), 0);
  auto line = alice.read_stdout_line(kPatience);
  ASSERT_TRUE(line);
  // The target time depends on when the command ran, so only the text before and after it is
  // compared.
  EXPECT_EQ(line->rfind("<EVENT type=\"alarm\" target-time=\"", 0), 0u) << *line;
  EXPECT_NE(line->find("\">wake up</EVENT>"), std::string::npos) << *line;
  // A fired alarm leaves an empty list, not a missing file. The file is read without waiting, so
  // the listener must have written it before it hands out the event.
  EXPECT_EQ(read_file(make_pulse_dir(kiv_home()) / "alice.json"), "[]");
}

// Where the file system's clock is coarse, two replacements of the pulse file
// can carry one modification time; the longer file still counts as changed.
TEST_F(ListenerProcess, AlarmAppendedWithinOneClockTickStillFires) {
  auto alice = start_listener("alice");
  auto pulse = make_pulse_dir(kiv_home()) / "alice.json";
  // Ten minutes ahead, so this alarm cannot fire during the test; it only gives the listener a
  // file to load and remember.
  append_alarm(kiv_home(), "alice", unix_time_secs() + 600, "far off");
  std::this_thread::sleep_for(1200ms);  // two turns: the listener has loaded it
  auto seen = fs::last_write_time(pulse);
  append_alarm(kiv_home(), "alice", unix_time_secs() + 1, "soon");
  // Puts back the time the listener has already seen. The file now holds two alarms instead of
  // one, so its length is what tells it from the version loaded before.
  fs::last_write_time(pulse, seen);
  auto line = alice.read_stdout_line(kPatience);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("\">soon</EVENT>"), std::string::npos) << *line;
}

TEST_F(ListenerProcess, PulseTriggerEndsWithExitZero) {
  auto alice = start_listener("alice", {"--pulse-after", "1"});
  auto line = alice.read_stdout_line(kPatience);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("PULSE_TRIGGER (", 0), 0u) << *line;
  // Once the process has exited, the files and the registry no longer change under the test, so
  // the checks below need no polling.
  EXPECT_EQ(alice.wait(kPatience), 0);
  EXPECT_FALSE(lookup_address("alice", dorvery_home()));
  auto info = parse_info(read_file(perch("alice") / "info.json"));
  ASSERT_TRUE(info);
  // The pid is replaced by "BUSY" because the agent now has work to do. After a stop, by contrast,
  // info.json keeps the number of the ended process.
  EXPECT_EQ(info->pid, PidValue{std::string("BUSY")});
  EXPECT_FALSE(fs::exists(perch("alice") / ".idle-ready"));
  // The ready file outlives this kind of exit, while the stop and interrupt tests expect it to be
  // gone.
  EXPECT_TRUE(fs::exists(perch("alice") / "ready"));
}

TEST_F(ListenerProcess, RemovedReadyFileTerminates) {
  auto alice = start_listener("alice");
  // Deleting the file from outside is itself the request to end: no command is run and no signal
  // is sent.
  fs::remove(perch("alice") / "ready");
  EXPECT_TRUE(stderr_line_with(alice, "TERMINATED:alice"));
  EXPECT_EQ(alice.wait(kPatience), 0);
  EXPECT_FALSE(lookup_address("alice", dorvery_home()));
}

TEST_F(ListenerProcess, StopMarkerTerminates) {
  auto alice = start_listener("alice");
  ASSERT_EQ(run_dorv({"stop", "alice"}), 0);
  EXPECT_TRUE(stderr_line_with(alice, "TERMINATED:alice"));
  EXPECT_EQ(alice.wait(kPatience), 0);
  // The request marker must not outlive the listener that obeyed it.
  EXPECT_FALSE(fs::exists(perch("alice") / ".stop"));
  EXPECT_FALSE(fs::exists(perch("alice") / "ready"));
  EXPECT_FALSE(lookup_address("alice", dorvery_home()));
  // info.json still names the ended process.
  EXPECT_EQ(read_info_pid(perch("alice")), alice.pid());
}

TEST_F(ListenerProcess, InterruptTerminates) {
  auto alice = start_listener("alice");
  // interrupt returns false where the platform cannot reach a single process, and the test is then
  // skipped instead of failed.
  if (!alice.interrupt()) GTEST_SKIP() << "console interrupts cannot be sent to one process here";
  EXPECT_TRUE(stderr_line_with(alice, "TERMINATED:alice"));
  EXPECT_EQ(alice.wait(kPatience), 0);
  EXPECT_FALSE(fs::exists(perch("alice") / "ready"));
}

TEST_F(ListenerProcess, StartUpDrainDeliversQueuedMessagesWithTheirSenders) {
  // All three rows are in the spool before any listener runs, so they can only come out through
  // the drain at start-up.
  for (const char* sender : {"a", "", "a"})
    ASSERT_TRUE(spool_message("alice", sender, std::string("from ") + sender, dorvery_home()));
  auto alice = start({"poll", "alice", "listen", "--exit-after-drain"});
  // The notice counts rows but names each sender once and leaves out the empty one: senders "a",
  // "" and "a" give 3 messages and the list "a".
  ASSERT_TRUE(stderr_line_with(alice, "DRAIN:3 queued messages (senders: a)"));
  std::vector<std::string> events;
  for (int i = 0; i < 3; ++i)
    events.push_back(alice.read_stdout_line(kPatience).value_or("<none>"));
  EXPECT_EQ(events[0], "<EVENT type=\"msg\" from=\"a\">from a</EVENT>");
  EXPECT_EQ(events[1], "<EVENT type=\"msg\" from=\"\">from </EVENT>");
  EXPECT_EQ(events[2], "<EVENT type=\"msg\" from=\"a\">from a</EVENT>");
  EXPECT_EQ(alice.wait(kPatience), 0);
  // read_info_pid yields no value when the pid field holds "BUSY" instead of a number.
  EXPECT_EQ(read_info_pid(perch("alice")), std::nullopt) << "info.json is marked busy";
}

TEST_F(ListenerProcess, ExitAfterDrainReturnsAfterTheFirstDeliveredBatch) {
  auto alice = start({"alice", "300", "exit-after-drain"}, "kiv_engine_listener");
  // The spool is empty at start, so there is nothing to drain and the listener stays up until a
  // first message comes. The message is sent only once the address can be looked up.
  ASSERT_TRUE(wait_until([&] { return lookup_address("alice", dorvery_home()).has_value(); }));
  ASSERT_EQ(run_dorv({"send", "alice", "--from", "bob", "only one"}), 0);
  EXPECT_EQ(alice.read_stdout_line(kPatience), "<EVENT type=\"msg\" from=\"bob\">only one</EVENT>");
  // The program prints this line when the listener's function returns. As the very next line after
  // the event, it also shows that nothing else was delivered.
  EXPECT_EQ(alice.read_stdout_line(kPatience), "run_listener returned");
  EXPECT_EQ(alice.wait(kPatience), 0);
  EXPECT_FALSE(lookup_address("alice", dorvery_home()));
  auto info = parse_info(read_file(perch("alice") / "info.json"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, PidValue{std::string("BUSY")});
}

TEST_F(ListenerProcess, SendReportsWhichWayTheMessageWent) {
  auto send = start({"send", "nobody", "--from", "bob", "hello"});
  EXPECT_TRUE(stderr_line_with(send, "queued for nobody, which has never listened here"));
  // Queueing for an agent without a listener counts as success, with the same exit code as a
  // direct delivery; only the notice tells the two apart.
  EXPECT_EQ(send.wait(kPatience), 0);
  auto alice = start_listener("alice");
  auto direct = start({"send", "alice", "hello"});
  EXPECT_TRUE(stderr_line_with(direct, "sent to alice's listener"));
  EXPECT_EQ(direct.wait(kPatience), 0);
}

TEST_F(ListenerProcess, BadArgumentsAreUsageErrorsThatWriteNothing) {
  // The cases cover names that would lead out of the agent's own directory or are empty, values
  // that are not numbers, a missing time, and unknown words in the place of a command.
  const std::vector<std::vector<std::string>> cases = {
      {"send", "../escape", "hi"},
      {"send", "a/b", "hi"},
      {"alarm", "alice", "--in", "soon", "hi"},
      {"alarm", "alice", "hi"},
      {"poll", "alice", "listen", "--poll-interval", "fast"},
      {"poll", "", "listen"},
      {"poll", "alice", "talk"},
      {"stop", ".."},
      {"frobnicate"},
  };
  for (const auto& args : cases) {
    auto child = start(args);
    // The wait is bounded, so a "poll" wrongly accepted, which would go on serving, fails here
    // instead of hanging the test. The size check is for the last case, which has a single
    // argument.
    EXPECT_EQ(child.wait(kPatience), 64) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  }
  EXPECT_FALSE(fs::exists(home() / "escape"));
  EXPECT_FALSE(fs::exists(make_pulse_dir(kiv_home()) / "alice.json"));
}

}  // namespace
}  // namespace kiv::testing
