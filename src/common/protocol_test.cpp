/*
 * Checks the message format in two stages: tables for the functions that build and split text,
 * then whole frames over a real loopback connection. For the second stage FramingTest joins
 * client_ to server_ before each test. A test sends through write_message, or puts raw bytes on
 * the wire where it needs a frame that write_message would not produce, and read() takes the
 * result from the other end.
 */
#include "common/protocol.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "frame_reader.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "test_support.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// The span only refers to `text`, which must outlive its use.
std::span<const std::byte> bytes_of(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// Builds the length apart from the code under test, so a wrong byte order there would not be
// repeated here. The list of chars keeps zero bytes: 8 gives three of them and then 8.
std::string be32(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>((value >> 16) & 0xFF),
          static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

TEST(EncodePayload, BuildsBodyOrReplyToForm) {
  struct Case {
    std::string sender, body, payload;
  };
  // One line feed is added whatever the body holds: an empty body becomes "\n", and one that
  // already ends in a line feed ends in two.
  const Case cases[] = {
      {"", "hi", "hi\n"},
      {"a-1", "hi", "__REPLY_TO__:a-1\nhi\n"},
      {"", "", "\n"},
      {"b", "two\nlines\n", "__REPLY_TO__:b\ntwo\nlines\n\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encode_payload(c.sender, c.body), c.payload) << c.sender << "/" << c.body;
}

TEST(SplitPayload, SeparatesTheSenderAndTrimsLineFeeds) {
  // The marker counts only at the very start and only with a line feed after it; otherwise it
  // stays in the body. Just the first marker line is taken off. Trimming stops at the first
  // character that is not a line feed, so "line2\r\n" keeps its "\r".
  const std::pair<std::string, Message> cases[] = {
      {"__REPLY_TO__:a-1\nhi\n\n", {"a-1", "hi"}},
      {"hi\n", {"", "hi"}},
      {"__REPLY_TO__:a-1", {"", "__REPLY_TO__:a-1"}},
      {"__REPLY_TO__:a-1\n", {"a-1", ""}},
      {"__REPLY_TO__:\nhi", {"", "hi"}},
      {"__REPLY_TO__:a-1\nline1\nline2\r\n", {"a-1", "line1\nline2\r"}},
      {"__REPLY_TO__:a-1\n__REPLY_TO__:b-2\nhi", {"a-1", "__REPLY_TO__:b-2\nhi"}},
      {" __REPLY_TO__:a-1\nhi", {"", " __REPLY_TO__:a-1\nhi"}},
      {"\n\n", {"", ""}},
      {"", {"", ""}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(split_payload(text), expected) << text;
}

// A spooled row reads as its reply-to text ("__REPLY_TO__:" sender "\n" body,
// or the body alone for an empty sender) split by the payload rule.
TEST(ReadSpooled, ReadsARowAsItsReplyToText) {
  // A marker line in the body names the sender only when the row has none. A line feed inside the
  // sender id cuts it: "a\nb" with body "hi" reads as sender "a" and body "b\nhi".
  const std::pair<Message, Message> cases[] = {
      {{"", "hi"}, {"", "hi"}},
      {{"a-1", "hi"}, {"a-1", "hi"}},
      {{"a-1", ""}, {"a-1", ""}},
      {{"", ""}, {"", ""}},
      {{"a-1", "two\nlines\n"}, {"a-1", "two\nlines"}},
      {{"", "__REPLY_TO__:boss\ndo it\n"}, {"boss", "do it"}},
      {{"", "__REPLY_TO__:boss"}, {"", "__REPLY_TO__:boss"}},
      {{"a-1", "__REPLY_TO__:boss\nx"}, {"a-1", "__REPLY_TO__:boss\nx"}},
      {{"a\nb", "hi"}, {"a", "b\nhi"}},
      {{"a\n", ""}, {"a", ""}},
      {{"\nb", "hi"}, {"", "b\nhi"}},
  };
  for (const auto& [row, expected] : cases)
    EXPECT_EQ(read_spooled(row), expected) << row.from_id << "/" << row.body;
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
    // Connecting before accepting works on one thread, because a listening socket queues the
    // connection until it is accepted.
    auto client = platform::connect_to(*parsed, 2s);
    ASSERT_TRUE(client) << client.error().message;
    auto server = platform::accept_connection(*listening);
    ASSERT_TRUE(server) << server.error().message;
    client_ = std::move(*client);
    server_ = std::move(*server);
  }

  [[nodiscard]] Result<Message> read(std::chrono::milliseconds stall = 5s) {
    return read_message(server_, stall, platform::mono_now() + 30s);
  }

  void send_raw(const std::string& bytes) {
    ASSERT_TRUE(platform::write_all(client_, bytes_of(bytes)));
  }

  platform::Socket client_;
  platform::Socket server_;
};

TEST_F(FramingTest, WrittenMessageReadsBackAsItsSenderAndBody) {
  ASSERT_TRUE(write_message(client_, "a-1", "h\xC3\xA9llo\nworld"));
  auto text = read();
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, (Message{"a-1", "h\xC3\xA9llo\nworld"}));
}

TEST_F(FramingTest, ZeroLengthFrameIsTheEmptyText) {
  // write_message cannot produce this frame, as its shortest payload is a single line feed.
  send_raw(be32(0));
  auto text = read();
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, Message{});
}

TEST_F(FramingTest, LengthAboveTheLimitIsRefusedUnread) {
  // Only the length is sent. A reader that waited for the payload would time out instead of
  // reporting invalid data.
  send_raw(be32(MAX_MESSAGE_BYTES + 1));
  auto text = read();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ErrorKind::invalid_data);
  EXPECT_EQ(text.error().message, "Message too large: 16777217 bytes");
}

TEST_F(FramingTest, LengthAtTheLimitIsRead) {
  const std::string payload(MAX_MESSAGE_BYTES, 'x');
  const std::string frame = be32(MAX_MESSAGE_BYTES) + payload;
  // The frame is larger than socket buffers usually hold, so the write can block until the reader
  // drains it and needs its own thread.
  std::thread writer([&] { (void)platform::write_all(client_, bytes_of(frame)); });
  auto text = read();
  // Joined before the assertion, which returns on failure; destroying a thread that is still
  // joinable ends the program.
  writer.join();
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->body.size(), MAX_MESSAGE_BYTES);
  EXPECT_EQ(*text, (Message{"", payload}));
}

TEST_F(FramingTest, InvalidUtf8IsInvalidData) {
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  send_raw(be32(3) +
           "a\xFF"
           "b");
  auto text = read();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ErrorKind::invalid_data);
}

TEST_F(FramingTest, EndOfStreamInsideTheFrameFails) {
  // The first cut falls inside the length, the second after 3 of 8 payload bytes.
  for (const std::string& partial : {be32(8).substr(0, 2), be32(8) + "abc"}) {
    // Each round closes client_, so the next one needs a new pair.
    SetUp();
    send_raw(partial);
    client_.close();
    EXPECT_FALSE(read()) << partial.size() << " bytes";
  }
}

TEST_F(FramingTest, StalledFrameTimesOut) {
  // client_ stays open, so the reader sees silence and not the end of the stream.
  send_raw(be32(8).substr(0, 2));
  const auto start = platform::mono_now();
  auto text = read(200ms);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ErrorKind::timed_out);
  // The bound lies below the default stall of 5 s, so the 200 ms passed in must have taken effect.
  EXPECT_LT(platform::mono_now() - start, 3s);
}

// Such a frame would be refused by every reader; the writer refuses it first
// and writes nothing, so its caller can keep the message.
TEST_F(FramingTest, OversizedPayloadIsRefusedBeforeWriting) {
  // The body alone just fits; the line feed that encode_payload adds makes it one byte too long,
  // 16777217.
  auto written = write_message(client_, "", std::string(MAX_MESSAGE_BYTES, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Message too large: 16777217 bytes");
  client_.close();
  EXPECT_FALSE(read());  // end of stream before any length byte
}

}  // namespace
}  // namespace kiv
