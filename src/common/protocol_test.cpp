#include "common/protocol.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/socket.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

std::span<const std::byte> bytes_of(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

std::string be32(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>((value >> 16) & 0xFF),
          static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

TEST(EncodePayload, BuildsBodyOrReplyToForm) {
  struct Case {
    std::string sender, body, payload;
  };
  const Case cases[] = {
      {"", "hi", "hi\n"},
      {"a-1", "hi", "__REPLY_TO__:a-1\nhi\n"},
      {"", "", "\n"},
      {"b", "two\nlines\n", "__REPLY_TO__:b\ntwo\nlines\n\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encode_payload(c.sender, c.body), c.payload) << c.sender << "/" << c.body;
}

// A connected pair of loopback streams: `client` writes, `server` reads.
class FramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listening = platform::listen_loopback(4);
    ASSERT_TRUE(listening) << listening.error().message;
    auto address = platform::local_address(*listening);
    ASSERT_TRUE(address) << address.error().message;
    auto parsed = platform::parse_socket_address(*address);
    ASSERT_TRUE(parsed);
    auto client = platform::connect_to(*parsed, 2s);
    ASSERT_TRUE(client) << client.error().message;
    auto server = platform::accept_connection(*listening);
    ASSERT_TRUE(server) << server.error().message;
    client_ = std::move(*client);
    server_ = std::move(*server);
  }

  Result<std::string> read(std::chrono::milliseconds stall = 5s) {
    return read_message(server_, stall, platform::mono_now() + 30s);
  }

  void send_raw(const std::string& bytes) {
    ASSERT_TRUE(platform::write_all(client_, bytes_of(bytes)));
  }

  platform::Socket client_;
  platform::Socket server_;
};

TEST_F(FramingTest, WrittenMessageReadsBackAsItsPayload) {
  ASSERT_TRUE(write_message(client_, "a-1", "h\xC3\xA9llo\nworld"));
  auto text = read();
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "__REPLY_TO__:a-1\nh\xC3\xA9llo\nworld\n");
}

TEST_F(FramingTest, ZeroLengthFrameIsTheEmptyText) {
  send_raw(be32(0));
  auto text = read();
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "");
}

TEST_F(FramingTest, LengthAboveTheLimitIsRefusedUnread) {
  send_raw(be32(MAX_MESSAGE_BYTES + 1));
  auto text = read();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ErrorKind::invalid_data);
  EXPECT_EQ(text.error().message, "Message too large: 16777217 bytes");
}

TEST_F(FramingTest, LengthAtTheLimitIsRead) {
  const std::string payload(MAX_MESSAGE_BYTES, 'x');
  const std::string frame = be32(MAX_MESSAGE_BYTES) + payload;
  std::thread writer([&] { (void)platform::write_all(client_, bytes_of(frame)); });
  auto text = read();
  writer.join();
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->size(), MAX_MESSAGE_BYTES);
  EXPECT_EQ(*text, payload);
}

TEST_F(FramingTest, InvalidUtf8IsInvalidData) {
  send_raw(be32(3) +
           "a\xFF"
           "b");
  auto text = read();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ErrorKind::invalid_data);
}

TEST_F(FramingTest, EndOfStreamInsideTheFrameFails) {
  for (const std::string& partial : {be32(8).substr(0, 2), be32(8) + "abc"}) {
    SetUp();
    send_raw(partial);
    client_.close();
    EXPECT_FALSE(read()) << partial.size() << " bytes";
  }
}

TEST_F(FramingTest, StalledFrameTimesOut) {
  send_raw(be32(8).substr(0, 2));
  const auto start = platform::mono_now();
  auto text = read(200ms);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ErrorKind::timed_out);
  EXPECT_LT(platform::mono_now() - start, 3s);
}

// Such a frame would be refused by every reader; the writer refuses it first
// and writes nothing, so its caller can keep the message.
TEST_F(FramingTest, OversizedPayloadIsRefusedBeforeWriting) {
  auto written = write_message(client_, "", std::string(MAX_MESSAGE_BYTES, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Message too large: 16777217 bytes");
  client_.close();
  EXPECT_FALSE(read());  // end of stream before any length byte
}

}  // namespace
}  // namespace kiv
