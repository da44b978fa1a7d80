// The POSIX ways to make a listener meet what it must not lose a message to:
// a full disk (a file size limit of 0, its signal ignored) and exhausted
// descriptors (a descriptor limit just above those it holds), both set on the
// running listener; a standard output that nobody reads; SIGHUP; and the
// Claude Code process it serves killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/dorvery.h"
#include "common/registry.h"
#include "common/sender.h"
#include "common/spool.h"
#include "reliability_support.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kAgent = "target";

// A descriptor limit for `pid` that leaves it `room` more descriptors: the
// number of its `room`th free slot (new descriptors take the lowest free
// numbers).
rlim_t limit_leaving(uint32_t pid, int room) {
  std::set<int> open;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    open.insert(std::stoi(entry.path().filename().string()));
  int fd = 0;
  for (int free_seen = 0;; ++fd) {
    if (open.contains(fd)) continue;
    if (free_seen++ == room) return static_cast<rlim_t>(fd);
  }
}

// Sets the soft limit `resource` of the running process `pid`; the old limit.
rlimit set_soft_limit(uint32_t pid, int resource, rlim_t soft) {
  rlimit old{};
  ::prlimit(static_cast<pid_t>(pid), static_cast<__rlimit_resource>(resource), nullptr, &old);
  rlimit lowered = old;
  lowered.rlim_cur = soft;
  EXPECT_EQ(::prlimit(static_cast<pid_t>(pid), static_cast<__rlimit_resource>(resource), &lowered,
                      nullptr),
            0);
  return old;
}

class ReliabilityLostAfterSentPosix : public ReliabilityTest {
 protected:
  EventTally tally_;

  bool wait_for(platform::ChildProcess& listener, const std::function<bool()>& seen) {
    return tally_until(listener, tally_, seen);
  }

  // `dorv poll AGENT listen` through /bin/sh running `script` first, which
  // ends with `exec "$0" "$@"` (so that the listener keeps the shell's pid).
  platform::ChildProcess start_through_shell(const std::string& script,
                                             const fs::path& shell = "/bin/sh") {
    platform::ChildOptions options;
    options.exe = shell;
    options.args = {"-c", script, sibling_executable("dorv").string(), "poll", kAgent, "listen"};
    options.cwd = work_dir();
    auto child = platform::ChildProcess::start(options);
    if (!child) throw std::runtime_error("cannot start the shell: " + child.error().message);
    return std::move(*child);
  }

  fs::path idle_ready() const { return perch(kAgent) / ".idle-ready"; }

  std::vector<SpoolRow> pending() const {
    auto rows = peek_messages(kAgent, dorvery_home());
    return rows ? *rows : std::vector<SpoolRow>{};
  }
};

struct LimitCase {
  const char* name;
  int resource;
};

// With the agent busy the live message must be stored; when the listener
// cannot store it (no room on disk for a message larger than the spool's
// log, or no descriptor left for a spool connection once the connection is
// accepted and its owner looked up) it resets the connection and says so,
// so the sender keeps the message: it arrives once the listener can work
// again, exactly once. Before, the sender said "sent" and the message was
// gone.
TEST_F(ReliabilityLostAfterSentPosix, MessageArrivesAfterAFullDiskOrExhaustedDescriptors) {
  for (const LimitCase& limit :
       {LimitCase{"file size", RLIMIT_FSIZE}, LimitCase{"descriptors", RLIMIT_NOFILE}}) {
    SCOPED_TRACE(limit.name);
    tally_ = {};
    auto listener = start_through_shell("trap '' XFSZ; exec \"$0\" \"$@\"");
    ASSERT_TRUE(wait_serving(kAgent, listener.pid())) << listener.stderr_so_far();
    fs::remove(idle_ready());
    const uint32_t pid = listener.pid();
    // Room for the accepted connection and the owner look-up, none for a
    // spool connection's database and log.
    const rlim_t soft = limit.resource == RLIMIT_FSIZE ? 0 : limit_leaving(pid, 2);
    const rlimit old = set_soft_limit(pid, limit.resource, soft);
    const std::string body =
        std::string("while short of ") + limit.name + std::string(std::size_t{2} << 20, '.');
    const DeliveryOutcome outcome = deliver_message_reporting(kAgent, "bob", body, dorvery_home());
    EXPECT_NE(outcome, DeliveryOutcome::lost);
    EXPECT_TRUE(stderr_line_with(listener, "could not be stored", 10s)) << listener.stderr_so_far();
    ASSERT_EQ(::prlimit(static_cast<pid_t>(pid), static_cast<__rlimit_resource>(limit.resource),
                        &old, nullptr),
              0);
    write_file(idle_ready(), "");
    EXPECT_TRUE(wait_for(listener, [&] { return tally_.messages.contains(body); }))
        << "outcome " << delivery_outcome_name(outcome) << "; " << listener.stderr_so_far();
    std::this_thread::sleep_for(1s);
    tally_.take_lines(listener);
    EXPECT_EQ(tally_.messages[body], 1);
    listener.interrupt();
    EXPECT_EQ(listener.wait(10s), 0);
  }
}

// A closing terminal sends SIGHUP: the listener ends as on SIGTERM, with its
// notice, and withdraws its registry row and ready file.
TEST_F(ReliabilityLostAfterSentPosix, HangUpEndsTheListenerCleanly) {
  auto listener = start_serving_listener(kAgent);
  ASSERT_EQ(::kill(static_cast<pid_t>(listener.pid()), SIGHUP), 0);
  EXPECT_TRUE(stderr_line_with(listener, "TERMINATED:" + kAgent, 10s)) << listener.stderr_so_far();
  EXPECT_EQ(listener.wait(10s), 0);
  EXPECT_FALSE(lookup_address(kAgent, dorvery_home()));
  EXPECT_FALSE(fs::exists(perch(kAgent) / "ready"));
}

// A standard output that nobody reads (a FIFO whose reader never reads)
// blocks the listener's write; an interrupt and a stop request still end it,
// and the message it was writing is back in its spool, pending.
TEST_F(ReliabilityLostAfterSentPosix, ListenerBlockedWritingStillEndsAndKeepsTheMessage) {
  const fs::path fifo = root_.path() / "unread";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // held, never read
  ASSERT_GE(reader, 0);
  const std::string body(std::size_t{256} << 10, 'x');  // far more than a pipe holds
  for (const std::string how : {"SIGTERM", "dorv stop"}) {
    SCOPED_TRACE(how);
    auto listener = start_through_shell("exec \"$0\" \"$@\" > '" + fifo.string() + "'");
    ASSERT_TRUE(wait_serving(kAgent, listener.pid())) << listener.stderr_so_far();
    fs::remove(idle_ready());
    ASSERT_TRUE(spool_message(kAgent, "bob", body, dorvery_home()));
    write_file(idle_ready(), "");
    // Taken (marked delivered) and being written.
    ASSERT_TRUE(wait_until([&] { return pending().empty(); }, 10s));
    std::this_thread::sleep_for(500ms);
    if (how == "SIGTERM")
      ASSERT_EQ(::kill(static_cast<pid_t>(listener.pid()), SIGTERM), 0);
    else
      EXPECT_EQ(run_dorv({"stop", kAgent}), 0);
    EXPECT_TRUE(stderr_line_with(listener, "TERMINATED:" + kAgent, 10s))
        << listener.stderr_so_far();
    EXPECT_EQ(listener.wait(10s), 0);
    auto rows = pending();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, body);
    EXPECT_EQ(rows[0].from_id, "bob");
    ASSERT_TRUE(take_all_messages(kAgent, dorvery_home()));  // a fresh start for the next case
    char drain[65536];
    while (::read(reader, drain, sizeof drain) > 0) {
    }
  }
  ::close(reader);
}

// The hand-over at start-up keeps what it cannot write: with standard output
// closed from the start, the queued messages it took are pending again once
// the listener has ended with the fatal error, for the next listener.
TEST_F(ReliabilityLostAfterSentPosix, HandOverToAClosedStandardOutputKeepsTheQueuedMessages) {
  ASSERT_TRUE(spool_message(kAgent, "bob", "first queued", dorvery_home()));
  ASSERT_TRUE(spool_message(kAgent, "carol", "second queued", dorvery_home()));
  auto listener = start_through_shell("exec \"$0\" \"$@\" >&-");
  EXPECT_TRUE(stderr_line_with(listener, "Failed to write to standard output"))
      << listener.stderr_so_far();
  EXPECT_EQ(listener.wait(kPatience), 70);
  auto rows = pending();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].body, "first queued");
  EXPECT_EQ(rows[1].body, "second queued");
}

// A listener does not outlive the Claude Code process it serves: once that
// process is killed the listener ends within a turn and withdraws, so the
// next message is spooled for the next session instead of being lost.
TEST_F(ReliabilityLostAfterSentPosix, ListenerEndsWhenItsSessionIsKilled) {
  // A shell named like Claude Code, so that the listener records it as its
  // session's process (the nearest "claude" ancestor).
  const fs::path claude = root_.path() / "claude-session";
  fs::create_symlink("/bin/sh", claude);
  auto session = start_through_shell("\"$0\" \"$@\" & wait", claude);
  std::optional<uint32_t> listener_pid;
  ASSERT_TRUE(wait_until(
      [&] {
        listener_pid = lookup_pid(kAgent, dorvery_home());
        return listener_pid && fs::exists(idle_ready());
      },
      10s))
      << session.stderr_so_far();
  ASSERT_NE(*listener_pid, session.pid());
  session.kill();
  ASSERT_TRUE(session.wait(10s).has_value());
  auto notice = stderr_line_with(session, "SESSION_ENDED:" + kAgent, 10s);
  EXPECT_TRUE(notice) << session.stderr_so_far();
  EXPECT_TRUE(wait_until([&] { return !lookup_address(kAgent, dorvery_home()); }, 5s));
  EXPECT_EQ(deliver_message_reporting(kAgent, "bob", "for the next session", dorvery_home()),
            DeliveryOutcome::queued);
  if (!notice) ::kill(static_cast<pid_t>(*listener_pid), SIGKILL);
}

}  // namespace
}  // namespace kiv::testing
