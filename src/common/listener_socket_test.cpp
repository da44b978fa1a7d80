#include "common/listener_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <thread>

#include "common/dorvery.h"
#include "common/info_json.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/types.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "test_support.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

std::string be32(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>((value >> 16) & 0xFF),
          static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

class ListenerTest : public testing::TempHomeValueTest {
 protected:
  ListenerSocket bind(const std::string& id, std::chrono::milliseconds interval = 500ms) {
    auto listener = bind_agent(id, interval);
    if (!listener) ADD_FAILURE() << listener.error();
    return std::move(listener.value());
  }

  // A connection to the listener that has written `bytes` and stays open.
  platform::Socket connect_and_send(const ListenerSocket& listener, const std::string& bytes) {
    auto address = platform::local_address(listener.socket);
    auto parsed = address ? platform::parse_socket_address(*address) : std::nullopt;
    if (!parsed) {
      ADD_FAILURE() << "no address";
      return {};
    }
    auto stream = platform::connect_to(*parsed, 2s);
    if (!stream) {
      ADD_FAILURE() << stream.error().message;
      return {};
    }
    auto written =
        platform::write_all(*stream, std::as_bytes(std::span(bytes.data(), bytes.size())));
    if (!written) ADD_FAILURE() << written.error().message;
    return std::move(*stream);
  }

  // Whether the listener's end of `stream` went away with a reset (a read
  // fails) rather than an orderly close (a read sees the end).
  static bool ends_with_reset(platform::Socket& stream) {
    if (!platform::wait_readable(stream, 3000)) return false;
    std::byte probe[1];
    return !platform::read_some(stream, probe).has_value();
  }

  // Takes a message as the loop does: settled as kept once it arrived.
  std::optional<Message> receive(ListenerSocket& listener) {
    auto message = receive_message(listener, platform::mono_now() + 5s);
    settle_message(listener, true);
    return message;
  }

  // info.json of `id` as start-up writes it, with a numeric pid.
  std::string write_info(const std::string& id) {
    InfoJson info = new_info(id, "msg", 4242, "s1", PerchState::listener, std::nullopt, "/w");
    const std::filesystem::path file = info_path(perch(id));
    std::filesystem::create_directories(file.parent_path());
    std::string text = serialize_info(info);
    write_file(file, text);
    return text;
  }

  std::optional<PidValue> info_pid(const std::string& id) {
    auto info = parse_info(read_file(info_path(perch(id))));
    if (!info) return std::nullopt;
    return info->pid;
  }
};

const PidValue kBusy{std::string("BUSY")};

TEST_F(ListenerTest, TwoListenersGetTheirOwnPublishedPorts) {
  ListenerSocket a = bind("agent-a");
  ListenerSocket b = bind("agent-b");
  const auto address_a = platform::local_address(a.socket);
  const auto address_b = platform::local_address(b.socket);
  ASSERT_TRUE(address_a && address_b);
  EXPECT_NE(*address_a, *address_b);
  EXPECT_TRUE(address_a->starts_with("127.0.0.1:"));
  EXPECT_TRUE(address_b->starts_with("127.0.0.1:"));
  EXPECT_EQ(lookup_address("agent-a", dorvery_home()), *address_a);
  EXPECT_EQ(lookup_address("agent-b", dorvery_home()), *address_b);
  EXPECT_EQ(a.home.dir, dorvery_home().dir);
  EXPECT_EQ(a.info_path, info_path(perch("agent-a")));
  EXPECT_FALSE(a.withdrawn);
}

// Whether a connection's owner can be told is found from the listener's own
// connection: Linux and Windows tell it, wine reports no owner for any. The
// probe connection is not taken for a message.
TEST_F(ListenerTest, BindFindsWhetherTheSystemTellsConnectionOwners) {
  ListenerSocket listener = bind("agent-a");
  EXPECT_EQ(listener.owners_known, !testing::under_wine());
  EXPECT_EQ(receive_message(listener, platform::mono_now() + 200ms), std::nullopt);
  EXPECT_TRUE(listener.incoming.empty());
}

TEST_F(ListenerTest, PollIntervalIsKeptWhole) {
  EXPECT_EQ(bind("a", 500ms).poll_interval, 500ms);
  const std::chrono::milliseconds beyond_32_bits{(int64_t{1} << 32) + 7};
  EXPECT_EQ(bind("b", beyond_32_bits).poll_interval, beyond_32_bits);
}

TEST_F(ListenerTest, RegistrationFailureLeavesNothingBehind) {
  // A directory where the registry file belongs cannot be opened as a database.
  std::filesystem::create_directories(dorvery() / ".registry");
  auto listener = bind_agent("agent-a", 500ms);
  ASSERT_FALSE(listener);
  EXPECT_TRUE(listener.error().starts_with("Failed to register address: ")) << listener.error();
}

TEST_F(ListenerTest, ReceivesFramesAtTheEdgesOfTheLimit) {
  ListenerSocket listener = bind("agent-a");
  auto empty = connect_and_send(listener, be32(0));
  EXPECT_EQ(receive(listener), Message{});

  const std::string payload(MAX_MESSAGE_BYTES, 'm');
  std::thread writer([&] { connect_and_send(listener, be32(MAX_MESSAGE_BYTES) + payload); });
  // The largest frame may take several turns to arrive on a loaded machine.
  std::optional<Message> received;
  const auto give_up = platform::mono_now() + 30s;
  while (!received && platform::mono_now() < give_up) received = receive(listener);
  writer.join();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->body.size(), MAX_MESSAGE_BYTES);
  EXPECT_EQ(*received, (Message{"", payload}));
}

// Each bad connection is dropped and the listener then takes the next one.
TEST_F(ListenerTest, BadFrameIsDroppedAndTheNextIsReceived) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"two of four length bytes", be32(5).substr(0, 2)},
      {"length above the limit", be32(MAX_MESSAGE_BYTES + 1)},
      {"payload cut short", be32(5) + "ab"},
      {"invalid UTF-8", be32(2) + "\xC3("},
  };
  ListenerSocket listener = bind("agent-a");
  for (const auto& c : cases) {
    connect_and_send(listener, c.bytes);  // the connection closes at once
    EXPECT_EQ(receive(listener), std::nullopt) << c.what;
    auto good = connect_and_send(listener, be32(3) + "ok\n");
    EXPECT_EQ(receive(listener), (Message{"", "ok"})) << "after " << c.what;
  }
}

// A stalled sender holds neither the wait nor the senders behind it, and is
// dropped once it has made no progress for the stall limit.
TEST_F(ListenerTest, StalledSenderHoldsNothingAndIsDroppedAfterTheStallLimit) {
  ListenerSocket listener = bind("agent-a", 300ms);
  auto stalled = connect_and_send(listener, be32(5).substr(0, 2));
  const auto start = platform::mono_now();
  EXPECT_EQ(receive(listener), std::nullopt);
  EXPECT_LT(platform::mono_now() - start, kFrameStallLimit);
  EXPECT_EQ(listener.incoming.size(), 1u);
  auto good = connect_and_send(listener, be32(3) + "ok\n");
  EXPECT_EQ(receive(listener), (Message{"", "ok"}));
  while (platform::mono_now() - start < kFrameStallLimit + 300ms) receive(listener);
  EXPECT_TRUE(listener.incoming.empty());
  if (!testing::under_wine()) {
    EXPECT_TRUE(ends_with_reset(stalled));
  }
}

// A connection whose frame the listener never read whole ends with a reset,
// never with the orderly close that tells a sender its frame was read: when
// the listener gives up on it, and when the listener goes away.
TEST_F(ListenerTest, FrameLeftUnreadEndsWithAResetForItsSender) {
  if (testing::under_wine()) GTEST_SKIP() << "wine closes in order a socket told to reset";
  std::optional<ListenerSocket> listener(bind("agent-a", 200ms));
  auto half = connect_and_send(*listener, be32(9) + "half");
  EXPECT_EQ(receive(*listener), std::nullopt);
  ASSERT_EQ(listener->incoming.size(), 1u);
  listener.reset();
  EXPECT_TRUE(ends_with_reset(half));
}

// A frame that arrives in pieces across several waits is put together.
TEST_F(ListenerTest, FrameArrivingAcrossWaitsIsReceivedWhole) {
  ListenerSocket listener = bind("agent-a", 200ms);
  const std::string frame = be32(6) + "slow\n\n";
  auto sender = connect_and_send(listener, frame.substr(0, 3));
  EXPECT_EQ(receive(listener), std::nullopt);
  for (std::size_t cut : {3u, 7u}) {
    auto piece = frame.substr(cut, cut == 3 ? 4 : std::string::npos);
    ASSERT_TRUE(platform::write_all(sender, std::as_bytes(std::span(piece.data(), piece.size()))));
    if (cut == 3) {
      EXPECT_EQ(receive(listener), std::nullopt);
    }
  }
  EXPECT_EQ(receive(listener), (Message{"", "slow"}));
  EXPECT_TRUE(listener.incoming.empty());
}

TEST_F(ListenerTest, WaitIsBoundedBySliceAndDeadline) {
  ListenerSocket listener = bind("agent-a", 300ms);
  auto start = platform::mono_now();
  EXPECT_EQ(receive_message(listener, start + 60s), std::nullopt);
  auto waited = platform::mono_now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 3s);

  listener.poll_interval = 60000ms;
  start = platform::mono_now();
  EXPECT_EQ(receive_message(listener, start + 200ms), std::nullopt);
  waited = platform::mono_now() - start;
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 3s);

  // A slice beyond 31 bits still waits for the deadline, not for nothing.
  listener.poll_interval = std::chrono::milliseconds((int64_t{1} << 31) + 5);
  start = platform::mono_now();
  EXPECT_EQ(receive_message(listener, start + 200ms), std::nullopt);
  waited = platform::mono_now() - start;
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 3s);

  start = platform::mono_now();
  EXPECT_EQ(receive_message(listener, start - 1s), std::nullopt);
  EXPECT_LT(platform::mono_now() - start, 1s);
}

TEST_F(ListenerTest, PassedDeadlineStillTakesAWaitingConnection) {
  ListenerSocket listener = bind("agent-a", 60000ms);
  auto sender = connect_and_send(listener, be32(3) + "ok\n");
  std::optional<Message> received;
  // The connection may need a moment to reach the backlog.
  for (int i = 0; i < 50 && !received; ++i) {
    received = receive_message(listener, platform::mono_now() - 1s);
    if (!received) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(received, (Message{"", "ok"}));
}

TEST_F(ListenerTest, CloseUnregistersAndMarksBusyOnce) {
  const std::string before = write_info("agent-a");
  {
    ListenerSocket listener = bind("agent-a");
    withdraw_listener(listener);
    EXPECT_TRUE(listener.withdrawn);
    EXPECT_EQ(lookup_address("agent-a", dorvery_home()), std::nullopt);
    auto info = parse_info(read_file(info_path(perch("agent-a"))));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pid, kBusy);
    auto expected = parse_info(before).value();
    expected.pid = kBusy;
    EXPECT_EQ(*info, expected);
    // A connection already under way still arrives on the closed listener.
    auto late = connect_and_send(listener, be32(3) + "ok\n");
    EXPECT_EQ(receive(listener), (Message{"", "ok"}));
    // A new listener's record (written again, so no second can pass between
    // two stamps); release must leave it.
    write_file(info_path(perch("agent-a")), before);
    ASSERT_TRUE(register_agent("agent-a", "127.0.0.1:1", dorvery_home()));
  }
  EXPECT_EQ(read_file(info_path(perch("agent-a"))), before);
  EXPECT_EQ(lookup_address("agent-a", dorvery_home()), "127.0.0.1:1");
}

TEST_F(ListenerTest, DetachUnregistersAndLeavesInfoAlone) {
  const std::string before = write_info("agent-a");
  {
    ListenerSocket listener = bind("agent-a");
    detach_listener(listener);
    EXPECT_TRUE(listener.withdrawn);
    EXPECT_EQ(lookup_address("agent-a", dorvery_home()), std::nullopt);
  }
  EXPECT_EQ(read_file(info_path(perch("agent-a"))), before);
}

TEST_F(ListenerTest, ReleaseWithoutCloseWithdrawsTheAgent) {
  write_info("agent-a");
  std::string address;
  {
    ListenerSocket listener = bind("agent-a");
    address = platform::local_address(listener.socket).value();
    EXPECT_EQ(info_pid("agent-a"), PidValue{4242u});
  }
  EXPECT_EQ(lookup_address("agent-a", dorvery_home()), std::nullopt);
  EXPECT_EQ(info_pid("agent-a"), kBusy);
  // The socket is closed: nobody accepts there any more.
  EXPECT_FALSE(platform::connect_to(*platform::parse_socket_address(address), 2s));
}

TEST_F(ListenerTest, MovedFromListenerReleasesNothing) {
  write_info("agent-a");
  auto bound = bind_agent("agent-a", 500ms);
  ASSERT_TRUE(bound);
  {
    ListenerSocket owner = std::move(*bound);
    bound = std::unexpected(std::string("moved"));  // destroys the moved-from listener
    EXPECT_TRUE(lookup_address("agent-a", dorvery_home()));
    EXPECT_EQ(info_pid("agent-a"), PidValue{4242u});
    auto sender = connect_and_send(owner, be32(3) + "ok\n");
    EXPECT_EQ(receive(owner), (Message{"", "ok"}));

    ListenerSocket other = bind("agent-b");
    other = std::move(owner);  // agent-b is released, agent-a carries on
    EXPECT_EQ(lookup_address("agent-b", dorvery_home()), std::nullopt);
    EXPECT_TRUE(lookup_address("agent-a", dorvery_home()));
  }
  EXPECT_EQ(lookup_address("agent-a", dorvery_home()), std::nullopt);
  EXPECT_EQ(info_pid("agent-a"), kBusy);
}

}  // namespace
}  // namespace kiv
