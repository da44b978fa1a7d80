#include "common/sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/dorvery.h"
#include "common/listener_socket.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/registry_reader.h"
#include "common/spool.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "test_support.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

class DeliveryTest : public testing::TempHomeTest {
 protected:
  std::vector<SpoolRow> spooled(const std::string& id) {
    auto rows = peek_messages(id, dorvery_home());
    if (!rows) {
      ADD_FAILURE() << rows.error().message;
      return {};
    }
    return *rows;
  }

  bool has_messages_marker(const std::string& id) {
    return std::filesystem::exists(perch(id) / ".has-messages");
  }

  struct Exchange {
    DeliveryOutcome outcome;
    std::optional<Message> received;
  };
  // Delivers on a thread of its own while the listener takes the message,
  // as a sender and a listener in two processes would.
  Exchange deliver_to(ListenerSocket& listener, const std::string& sender,
                      const std::string& body) const {
    DeliveryOutcome outcome = DeliveryOutcome::lost;
    std::thread sending([&] {
      outcome = deliver_message_reporting(listener.agent_id, sender, body, dorvery_home());
    });
    auto received = receive_message(listener, platform::mono_now() + 5s);
    settle_message(listener, true);
    sending.join();
    return {outcome, received};
  }

  // The address of a port that was just given up, where nobody listens.
  static std::string closed_port_address() {
    auto socket = platform::listen_loopback(1);
    if (!socket) return "127.0.0.1:1";
    return platform::local_address(*socket).value_or("127.0.0.1:1");
  }
};

TEST_F(DeliveryTest, ListeningRecipientGetsTheMessageAndNothingIsSpooled) {
  auto listener = bind_agent("bob", 500ms);
  ASSERT_TRUE(listener) << listener.error();
  for (const std::string sender : {"alice", ""}) {
    auto exchange = deliver_to(*listener, sender, "hi");
    EXPECT_EQ(exchange.outcome, DeliveryOutcome::sent);
    EXPECT_EQ(exchange.received, (Message{sender, "hi"}));
  }
  EXPECT_TRUE(spooled("bob").empty());
  EXPECT_FALSE(has_messages_marker("bob"));
}

// Two homes in one process: a sender finds only its own home's registry and
// spools, so a message sent in one home never reaches the other home's agent.
TEST_F(DeliveryTest, TwoHomesInOneProcessStayApart) {
  testing::TempDir other_root;
  const Home other{other_root.path() / "kiv"};
  make_dorvery_dir(other);
  auto listener = bind_agent("bob", 500ms);  // bob listens in this home only
  ASSERT_TRUE(listener) << listener.error();

  EXPECT_EQ(deliver_message_reporting("bob", "alice", "elsewhere", other), DeliveryOutcome::queued);
  EXPECT_EQ(receive_message(*listener, platform::mono_now() + 300ms), std::nullopt);
  EXPECT_TRUE(spooled("bob").empty());
  EXPECT_EQ(lookup_address("bob", other), std::nullopt);
  auto rows = peek_messages("bob", other);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, "elsewhere");

  EXPECT_EQ(deliver_to(*listener, "alice", "here").received, (Message{"alice", "here"}));
  EXPECT_TRUE(spooled("bob").empty());
}

// A frame that waited unread in the backlog of a listener that went away is
// reset by the system, not closed by the listener: the sender spools it.
TEST_F(DeliveryTest, FrameResetUnreadWithItsListenerIsSpooled) {
  if (testing::under_wine()) GTEST_SKIP() << "wine ends such connections without a reset";
  std::optional<ListenerSocket> listener(bind_agent("bob", 500ms).value());
  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    listener.reset();  // never accepted: the waiting connection is reset
  });
  EXPECT_EQ(deliver_message_reporting("bob", "alice", "hi", dorvery_home()),
            DeliveryOutcome::queued);
  closer.join();
  auto rows = spooled("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, "hi");
}

// A listener that does not read the frame within the sender's wait (stopped,
// frozen or held up) must not have it reported as sent: the sender resets
// the connection and spools the message, and the listener, reading later,
// drops the reset frame, so the message arrives once, from the spool.
TEST_F(DeliveryTest, FrameTheListenerDoesNotReadInTimeIsSpooledAndNotReadLater) {
  if (testing::under_wine()) GTEST_SKIP() << "wine closes a socket in order even with SO_LINGER 0";
  auto listener = bind_agent("bob", 500ms);
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_EQ(deliver_message_reporting("bob", "alice", "late", dorvery_home()),
            DeliveryOutcome::queued);
  EXPECT_EQ(receive_message(*listener, platform::mono_now() + 1s), std::nullopt);
  auto rows = spooled("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, "late");
  // A reset does not cost the listener later messages.
  EXPECT_EQ(deliver_to(*listener, "alice", "next").received, (Message{"alice", "next"}));
}

// A registry row left by a dead listener can name a port that another
// agent's listener holds now: the sender spools instead of connecting.
TEST_F(DeliveryTest, StaleRowOnAnotherAgentsPortIsNotFollowed) {
  auto carol = bind_agent("carol", 500ms);
  ASSERT_TRUE(carol) << carol.error();
  const std::string carols_address = platform::local_address(carol->socket).value();
  auto child = platform::ChildProcess::start(
      {.exe = testing::sibling_executable("kiv_exit_with"), .args = {"0"}});
  ASSERT_TRUE(child) << child.error().message;
  const uint32_t dead_pid = child->pid();
  ASSERT_EQ(child->wait(10s), 0);
  ASSERT_FALSE(process_alive(dead_pid));
  {
    auto db = open_registry(dorvery_home());
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->exec("INSERT INTO agents (id, address, pid, started) VALUES ('bob', '" +
                         carols_address + "', " + std::to_string(dead_pid) + ", 'then')"));
  }

  EXPECT_EQ(deliver_message_reporting("bob", "alice", "for bob", dorvery_home()),
            DeliveryOutcome::queued);
  EXPECT_EQ(receive_message(*carol, platform::mono_now() + 300ms), std::nullopt);
  EXPECT_EQ(lookup_address("bob", dorvery_home()), std::nullopt);
  ASSERT_EQ(spooled("bob").size(), 1u);
}

// A stale row whose pid now belongs to an unrelated live process passes the
// liveness check; where the system tells who holds the listening socket, the
// sender sees that it is not the row's process and spools.
TEST_F(DeliveryTest, StaleRowWhosePidLivesOnElsewhereIsNotFollowed) {
  auto carol = bind_agent("carol", 500ms);
  ASSERT_TRUE(carol) << carol.error();
  const std::string carols_address = platform::local_address(carol->socket).value();
  {
    auto probe = platform::connect_to(*platform::parse_socket_address(carols_address), 2s);
    ASSERT_TRUE(probe);
    if (!platform::listener_belongs_to(*probe, platform::current_pid()).has_value())
      GTEST_SKIP() << "this system does not tell who holds a listening socket";
    platform::close_with_reset(*probe);
  }
  // Waits on its standard input: alive, and no listener of anyone.
  auto unrelated = platform::ChildProcess::start(
      {.exe = testing::sibling_executable("kiv_reliability_sender"), .args = {"x", "0", "y"}});
  ASSERT_TRUE(unrelated) << unrelated.error().message;
  {
    auto db = open_registry(dorvery_home());
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->exec("INSERT INTO agents (id, address, pid, started) VALUES ('bob', '" +
                         carols_address + "', " + std::to_string(unrelated->pid()) + ", 'then')"));
  }

  // carol takes what reaches her meanwhile, as her loop would.
  DeliveryOutcome outcome = DeliveryOutcome::lost;
  std::thread sending(
      [&] { outcome = deliver_message_reporting("bob", "alice", "for bob", dorvery_home()); });
  auto received = receive_message(*carol, platform::mono_now() + 2s);
  settle_message(*carol, true);
  sending.join();
  EXPECT_EQ(received, std::nullopt);
  EXPECT_EQ(outcome, DeliveryOutcome::queued);
  ASSERT_EQ(spooled("bob").size(), 1u);
  // carol's own row names her process, which holds the socket: still sent.
  EXPECT_EQ(deliver_to(*carol, "alice", "for carol").outcome, DeliveryOutcome::sent);
  unrelated->close_stdin();
  EXPECT_TRUE(unrelated->wait(10s).has_value());
}

// A long-lived sender's kept look-up: it follows a listener that registered
// anew after its first look, and one whose registry file was removed and made
// anew meanwhile, which its kept connection may still read the old way.
TEST_F(DeliveryTest, KeptLookUpFollowsANewListenerAndARegistryMadeAnew) {
  RegistryReader reader(dorvery_home());
  EXPECT_EQ(deliver_message_reporting("bob", "alice", "before", reader), DeliveryOutcome::queued);
  const auto send_with_reader = [&](ListenerSocket& listener, const std::string& body) {
    DeliveryOutcome outcome = DeliveryOutcome::lost;
    std::thread sending([&] { outcome = deliver_message_reporting("bob", "alice", body, reader); });
    auto received = receive_message(listener, platform::mono_now() + 5s);
    settle_message(listener, true);
    sending.join();
    EXPECT_EQ(outcome, DeliveryOutcome::sent) << body;
    EXPECT_EQ(received, (Message{"alice", body}));
  };
  {
    auto first = bind_agent("bob", 500ms);
    ASSERT_TRUE(first) << first.error();
    send_with_reader(*first, "to the first");
    send_with_reader(*first, "again");
  }
  const std::filesystem::path file = dorvery() / ".registry";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(file.string() + suffix), ec);
    if (ec) GTEST_SKIP() << "this system does not remove a file held open (Windows)";
  }
  auto second = bind_agent("bob", 500ms);
  ASSERT_TRUE(second) << second.error();
  send_with_reader(*second, "to the second");
  ASSERT_EQ(spooled("bob").size(), 1u);
}

TEST_F(DeliveryTest, UnregisteredRecipientGetsASpooledRow) {
  EXPECT_EQ(deliver_message_reporting("bob", "alice", "hi", dorvery_home()),
            DeliveryOutcome::queued);
  deliver_message("bob", "", "second", dorvery_home());
  const auto rows = spooled("bob");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].from_id, "alice");
  EXPECT_EQ(rows[0].body, "hi");
  EXPECT_EQ(rows[1].from_id, "");
  EXPECT_EQ(rows[1].body, "second");
  EXPECT_TRUE(has_messages_marker("bob"));
}

TEST_F(DeliveryTest, RowOfADeadProcessIsRemoved) {
  // The row is written by a child under its own pid; once the child is reaped
  // that pid names no running process.
  auto child =
      platform::ChildProcess::start({.exe = testing::sibling_executable("kiv_socket_register"),
                                     .args = {"bob", closed_port_address()}});
  ASSERT_TRUE(child) << child.error().message;
  const uint32_t dead_pid = child->pid();
  ASSERT_EQ(child->wait(10s), 0) << child->stderr_so_far();
  ASSERT_EQ(lookup_pid("bob", dorvery_home()), dead_pid);
  ASSERT_FALSE(process_alive(dead_pid));

  EXPECT_EQ(deliver_message_reporting("bob", "alice", "hi", dorvery_home()),
            DeliveryOutcome::queued);
  EXPECT_EQ(lookup_address("bob", dorvery_home()), std::nullopt);
  ASSERT_EQ(spooled("bob").size(), 1u);
}

TEST_F(DeliveryTest, UnreachableRowOfALiveProcessOrBadAddressIsKept) {
  for (const std::string& address : {closed_port_address(), std::string("not an address")}) {
    ASSERT_TRUE(register_agent("bob", address, dorvery_home()));  // our own, live pid
    EXPECT_EQ(deliver_message_reporting("bob", "alice", address, dorvery_home()),
              DeliveryOutcome::queued);
    EXPECT_EQ(lookup_address("bob", dorvery_home()), address);
  }
  const auto rows = spooled("bob");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].body, "not an address");
}

TEST_F(DeliveryTest, InvalidIdsTouchNothing) {
  struct Case {
    std::string recipient, sender;
  };
  const Case cases[] = {
      {"", "alice"},      {"..", "alice"},    {"../bob", "alice"}, {"a/b", "alice"},
      {"bob", "al\nice"}, {"bob", "../../x"}, {"bob", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deliver_message_reporting(c.recipient, c.sender, "hi", dorvery_home()),
              DeliveryOutcome::refused)
        << c.recipient << " from " << c.sender;
    deliver_message(c.recipient, c.sender, "hi", dorvery_home());
  }
  EXPECT_TRUE(std::filesystem::is_empty(dorvery()));
}

TEST_F(DeliveryTest, UnspoolableMessageIsLost) {
  // A file where the recipient's perch belongs: the spool cannot be opened.
  testing::write_file(dorvery() / "bob", "in the way");
  EXPECT_EQ(deliver_message_reporting("bob", "alice", "hi", dorvery_home()), DeliveryOutcome::lost);
}

// No reader takes a frame above the limit, so such a message goes to the
// spool rather than into a connection that would drop it.
TEST_F(DeliveryTest, OversizedMessageIsSpooledInsteadOfSent) {
  auto listener = bind_agent("bob", 500ms);
  ASSERT_TRUE(listener) << listener.error();
  const std::string body(MAX_MESSAGE_BYTES, 'x');
  EXPECT_EQ(deliver_message_reporting("bob", "", body, dorvery_home()), DeliveryOutcome::queued);
  EXPECT_EQ(receive_message(*listener, platform::mono_now() + 1s), std::nullopt);
  const auto rows = spooled("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, body);
}

}  // namespace
}  // namespace kiv
