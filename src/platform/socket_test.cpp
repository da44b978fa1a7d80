#include "platform/socket.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace kiv::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// A listening socket with one accepted connection and the connecting end.
struct Connection {
  Socket listening;
  Socket client;
  Socket server;
};

Connection connect_pair() {
  Connection c;
  auto listening = listen_loopback(4);
  EXPECT_TRUE(listening) << listening.error().message;
  c.listening = std::move(*listening);
  auto address = parse_socket_address(local_address(c.listening).value());
  auto client = connect_to(*address, seconds(5));
  EXPECT_TRUE(client) << client.error().message;
  c.client = std::move(*client);
  EXPECT_TRUE(wait_readable(c.listening, 5000));
  auto server = accept_connection(c.listening);
  EXPECT_TRUE(server) << server.error().message;
  c.server = std::move(*server);
  return c;
}

TEST(PlatformSocket, LocalAddressIsLoopbackWithAPort) {
  auto listening = listen_loopback(4);
  ASSERT_TRUE(listening);
  auto text = local_address(*listening);
  ASSERT_TRUE(text);
  auto parsed = parse_socket_address(*text);
  ASSERT_TRUE(parsed) << *text;
  EXPECT_EQ(parsed->ip, "127.0.0.1");
  EXPECT_NE(parsed->port, 0);
  EXPECT_EQ(*text, "127.0.0.1:" + std::to_string(parsed->port));
}

TEST(PlatformSocket, BytesWrittenAreReadExactly) {
  auto c = connect_pair();
  ASSERT_TRUE(c.server.valid());
  EXPECT_FALSE(wait_readable(c.server, 50));
  ASSERT_TRUE(write_all(c.client, bytes_of("hello world")));
  EXPECT_TRUE(wait_readable(c.server, 5000));
  std::array<std::byte, 11> got{};
  ASSERT_TRUE(read_exact(c.server, got, seconds(5), mono_now() + seconds(5)));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), got.size()), "hello world");
}

TEST(PlatformSocket, ReadExactTimesOutWhenThePeerStalls) {
  auto c = connect_pair();
  ASSERT_TRUE(write_all(c.client, bytes_of("ab")));
  std::array<std::byte, 4> got{};
  auto before = mono_now();
  auto stalled = read_exact(c.server, got, milliseconds(200), mono_now() + seconds(10));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, ErrorKind::timed_out);
  EXPECT_LT(mono_now() - before, seconds(5));
}

TEST(PlatformSocket, ReadExactStopsAtTheDeadlineWhileBytesTrickle) {
  auto c = connect_pair();
  ASSERT_TRUE(write_all(c.client, bytes_of("a")));
  std::array<std::byte, 4> got{};
  auto late = read_exact(c.server, got, seconds(10), mono_now() + milliseconds(200));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::timed_out);
}

TEST(PlatformSocket, ReadExactReportsAnEarlyEndOfStream) {
  auto c = connect_pair();
  ASSERT_TRUE(write_all(c.client, bytes_of("ab")));
  c.client.close();
  std::array<std::byte, 4> got{};
  auto ended = read_exact(c.server, got, seconds(5), mono_now() + seconds(5));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, ErrorKind::io);
}

TEST(PlatformSocket, WriteToAClosedPeerIsAnErrorNotASignal) {
  auto c = connect_pair();
  c.server.close();
  std::vector<char> block(size_t{64} * 1024, 'x');
  Result<> written;
  // The first writes may still be accepted; a later one must fail.
  for (int i = 0; i < 100 && written; ++i)
    written = write_all(c.client, bytes_of({block.data(), block.size()}));
  EXPECT_FALSE(written);
}

TEST(PlatformSocket, ConnectToAClosedPortFailsWithinTheTimeout) {
  std::string address;
  {
    auto listening = listen_loopback(1);
    ASSERT_TRUE(listening);
    address = local_address(*listening).value();
  }
  auto before = mono_now();
  auto client = connect_to(*parse_socket_address(address), seconds(2));
  EXPECT_FALSE(client);
  EXPECT_LT(mono_now() - before, seconds(4));
}

TEST(PlatformSocket, ParsesAddressTexts) {
  struct Case {
    const char* text;
    std::optional<std::pair<const char*, uint16_t>> expected;
  };
  const Case cases[] = {
      {"127.0.0.1:50731", {{"127.0.0.1", 50731}}},
      {"0.0.0.0:0", {{"0.0.0.0", 0}}},
      {"255.255.255.255:65535", {{"255.255.255.255", 65535}}},
      {"[::1]:8080", {{"::1", 8080}}},
      {"[fe80::1:2]:1", {{"fe80::1:2", 1}}},
      {"[::ffff:127.0.0.1]:9", {{"::ffff:127.0.0.1", 9}}},
      {"[1:2:3:4:5:6:7:8]:9", {{"1:2:3:4:5:6:7:8", 9}}},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:80x", std::nullopt},
      {"127.0.0:80", std::nullopt},
      {"127.0.0.256:80", std::nullopt},
      {"localhost:80", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]80", std::nullopt},
      {"[::1:80", std::nullopt},
      {"[1::2::3]:80", std::nullopt},
      {"[12345::]:80", std::nullopt},
      {"[1:2:3:4:5:6:7:8:9]:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_socket_address(c.text);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->ip, c.expected->first) << c.text;
    EXPECT_EQ(parsed->port, c.expected->second) << c.text;
  }
}

TEST(PlatformSocket, ConnectRefusesATextThatIsNoIpAddress) {
  auto client = connect_to({"not-an-ip", 80}, seconds(1));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, ErrorKind::invalid_argument);
}

}  // namespace
}  // namespace kiv::platform
