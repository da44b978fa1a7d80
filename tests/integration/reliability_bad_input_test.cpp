// Bad connections interleaved with good messages on one listener: a stalled
// connection, oversized lengths, a truncated frame, invalid UTF-8, random
// bytes, a connection closed at once. The listener must drop each bad one,
// take every good message exactly once, and fire an alarm set in the middle
// of it all within the loop's bound: one poll interval after the later of
// its epoch second and its arrival, plus the second's own length and the
// time a turn spends delivering.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <thread>

#include "base/utf8.h"
#include "common/dorvery.h"
#include "common/listener_socket.h"
#include "common/protocol.h"
#include "common/sender.h"
#include "common/wall_clock.h"
#include "dorv/pulse_file.h"
#include "platform/clock.h"
#include "reliability_support.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;
using platform::Socket;

const std::string kAgent = "target";
constexpr auto kPollInterval = 500ms;
constexpr auto kDeliverySlack = 500ms;  // a turn's delivery and our reading

std::string be32(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

void write_raw(const Socket& socket, std::string_view bytes) {
  ASSERT_TRUE(platform::write_all(socket, std::as_bytes(std::span(bytes.data(), bytes.size()))));
}

double wall_seconds() { return static_cast<double>(platform::wall_nanos().value_or(0)) / 1e9; }

class ReliabilityBadInput : public ReliabilityTest {
 protected:
  std::optional<platform::ChildProcess> listener_;
  EventTally tally_;
  std::map<std::string, double> alarm_seen_at_;  // wall seconds

  void read_events(std::chrono::milliseconds first = 0ms) {
    auto wait = first;
    while (auto line = listener_->read_stdout_line(wait)) {
      tally_.add_line(*line);
      if (auto event = parse_event(*line); event && event->type == "alarm")
        alarm_seen_at_.emplace(event->body, wall_seconds());
      wait = 0ms;
    }
  }

  bool read_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto deadline = platform::mono_now() + limit;
    while (platform::mono_now() < deadline) {
      read_events(20ms);
      if (done()) return true;
    }
    return false;
  }

  // A bad connection: connects, writes `bytes` and closes.
  void send_bad(std::string_view bytes) {
    Socket socket = connect_to_listener(kAgent);
    if (!bytes.empty()) write_raw(socket, bytes);
  }
};

TEST_F(ReliabilityBadInput, BadConnectionsInterleavedWithGoodOnesLoseNoMessageAndDelayNoAlarm) {
  listener_ = start_serving_listener(kAgent);
  const std::string random = random_bytes(11, 64);
  const std::string random_payload = random_bytes(12, 60);
  ASSERT_FALSE(is_valid_utf8(random_payload)) << "pick another seed";
  ASSERT_GT(static_cast<unsigned char>(random[0]), 0x01)
      << "pick another seed: a length above the limit";

  int good = 0;
  auto send_good = [&] {
    deliver_message(kAgent, "bob", "good-" + std::to_string(good++), dorvery_home());
  };
  send_good();
  // Sends half a header and then nothing: the listener waits for the rest
  // until it gives up on the connection.
  Socket stalled = connect_to_listener(kAgent);
  write_raw(stalled, be32(5).substr(0, 2));
  // Due no earlier than the listener gives up on the stalled connection.
  const int64_t epoch = unix_time_secs() + 1 + kFrameStallLimit.count() / 1000;
  dorv::append_alarm(kiv_home(), kAgent, epoch, "mid-alarm");
  send_good();
  send_bad(be32(MAX_MESSAGE_BYTES + 1));
  send_good();
  send_bad(be32(0xFFFFFFFF) + "x");
  send_good();
  send_bad(be32(100) + "only ten..");
  send_good();
  send_bad(be32(4) + "\xff\xfe\xfd\xfc");
  send_good();
  send_bad(random);
  send_bad(be32(60) + random_payload);
  send_good();
  send_bad("");  // connected and closed at once
  send_good();

  ASSERT_TRUE(read_until(
      [&] {
        return alarm_seen_at_.contains("mid-alarm") &&
               tally_.messages.size() == static_cast<std::size_t>(good);
      },
      20s))
      << "events: " << tally_.messages.size() << " of " << good
      << "; stderr: " << listener_->stderr_so_far();
  stalled.close();
  // A last message after the stalled connection is gone.
  send_good();
  ASSERT_TRUE(
      read_until([&] { return tally_.messages.size() == static_cast<std::size_t>(good); }, 10s));

  for (int i = 0; i < good; ++i) EXPECT_EQ(tally_.messages["good-" + std::to_string(i)], 1) << i;
  EXPECT_EQ(tally_.messages.size(), static_cast<std::size_t>(good))
      << "a bad connection became a message";
  EXPECT_TRUE(tally_.other_lines.empty()) << ::testing::PrintToString(tally_.other_lines);
  EXPECT_EQ(tally_.alarms["mid-alarm"], 1);
  EXPECT_EQ(read_file(make_pulse_dir(kiv_home()) / (kAgent + ".json")), "[]");
  // The alarm arrived well before its second, so its bound is the end of that
  // second plus one poll interval (and the delivery).
  const double late = alarm_seen_at_["mid-alarm"] - static_cast<double>(epoch);
  const double bound = 1.0 + std::chrono::duration<double>(kPollInterval + kDeliverySlack).count();
  EXPECT_LE(late, bound) << "the alarm came " << late << " s after its epoch second began";
  EXPECT_FALSE(listener_->wait(0ms).has_value()) << listener_->stderr_so_far();
  std::cout << "[ figures  ] good messages " << good << ", received " << tally_.messages.size()
            << ", bad connections 8, alarm seen " << late << " s after its epoch second began"
            << " (bound " << bound << " s)\n";
}

// A peer that keeps a connection alive with a byte now and then (its frame
// takes longer than the frame limit, so it is dropped in the end) must not
// hold the single-threaded loop, and with it a due alarm: frames are read as
// their bytes arrive, between the loop's other steps.
TEST_F(ReliabilityBadInput, TricklingPeerDoesNotHoldBackADueAlarm) {
  listener_ = start_serving_listener(kAgent);
  const int64_t epoch = unix_time_secs() + 2;
  dorv::append_alarm(kiv_home(), kAgent, epoch, "held-alarm");
  std::this_thread::sleep_for(kPollInterval + 200ms);  // the loop has the alarm in hand

  Socket trickling = connect_to_listener(kAgent);
  const std::string frame = be32(6) + "slow\n\n";
  std::atomic<bool> seen{false};
  std::thread peer([&] {
    for (char byte : frame) {
      if (seen || !platform::write_all(trickling, std::as_bytes(std::span(&byte, 1)))) break;
      std::this_thread::sleep_for(kFrameStallLimit * 3 / 4);
    }
  });
  read_until([&] { return alarm_seen_at_.contains("held-alarm"); }, 20s);
  seen = true;
  peer.join();
  ASSERT_TRUE(alarm_seen_at_.contains("held-alarm"));
  const double late = alarm_seen_at_["held-alarm"] - static_cast<double>(epoch);
  const double bound = 1.0 + std::chrono::duration<double>(kPollInterval + kDeliverySlack).count();
  std::cout << "[ figures  ] trickling peer: alarm seen " << late
            << " s after its epoch second began (bound " << bound << " s)\n";
  EXPECT_LE(late, bound);
}

}  // namespace
}  // namespace kiv::testing
