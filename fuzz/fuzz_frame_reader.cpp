// The frame reader on a real loopback connection. The input's first byte sets
// the size of the writes a peer cuts the rest into; the peer writes them from
// a thread of its own (one for the whole run) and closes. read_message must
// then give exactly what the frame's definition says: the payload when the 4-byte big-endian length
// N is at most 16 MiB, N payload bytes follow and they are well-formed UTF-8; otherwise an error
// ("Message too large: N bytes" for an oversized length).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "common/protocol.h"
#include "fuzz_support.h"
#include "platform/socket.h"

namespace {

using namespace std::chrono_literals;
using kiv::platform::Socket;

// A stall long enough that a loaded machine never makes the reader give up
// on a peer that is still writing: the peer always closes, so every frame
// ends, one way or the other, at the end of the stream.
constexpr auto kStall = 5s;
constexpr auto kWhole = 20s;

struct Loopback {
  Socket listening;
  kiv::platform::SocketAddress address;
};

Loopback& loopback() {
  static Loopback lb = [] {
    auto listening = kiv::platform::listen_loopback(16);
    KIV_FUZZ_CHECK(listening.has_value());
    auto text = kiv::platform::local_address(*listening);
    KIV_FUZZ_CHECK(text.has_value());
    auto address = kiv::platform::parse_socket_address(*text);
    KIV_FUZZ_CHECK(address.has_value());
    return Loopback{std::move(*listening), *address};
  }();
  return lb;
}

// The sending side: one thread that writes each job's bytes in pieces and
// then closes the job's socket.
class Peer {
 public:
  Peer() : thread_([this] { serve(); }) {}

  void send(Socket socket, std::string_view bytes, size_t chunk) {
    std::lock_guard lock(mutex_);
    job_ = Job{std::move(socket), bytes, chunk};
    finished_ = false;
    changed_.notify_all();
  }

  void wait_finished() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return finished_; });
  }

 private:
  struct Job {
    Socket socket;
    std::string_view bytes;
    size_t chunk = 1;
  };

  [[noreturn]] void serve() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return job_.has_value(); });
        job = std::move(*job_);
        job_.reset();
      }
      for (size_t at = 0; at < job.bytes.size(); at += job.chunk) {
        auto piece = std::as_bytes(
            std::span(job.bytes.data() + at, std::min(job.chunk, job.bytes.size() - at)));
        if (!kiv::platform::write_all(job.socket, piece)) break;  // the reader gave up
      }
      job.socket.close();
      std::lock_guard lock(mutex_);
      finished_ = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Job> job_;
  bool finished_ = true;
  std::thread thread_;  // last: it starts serving once the rest exists
};

Peer& peer() {
  static auto* p = new Peer();  // never destroyed: its thread serves until exit
  return *p;
}

uint32_t be32(std::string_view bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

void check_against_definition(std::string_view stream, const kiv::Result<std::string>& got) {
  if (stream.size() < 4) {
    KIV_FUZZ_CHECK(!got.has_value());
    return;
  }
  const uint32_t length = be32(stream);
  if (length > kiv::MAX_MESSAGE_BYTES) {
    KIV_FUZZ_CHECK(!got.has_value());
    KIV_FUZZ_CHECK(got.error().kind == kiv::ErrorKind::invalid_data);
    KIV_FUZZ_CHECK(got.error().message ==
                   "Message too large: " + std::to_string(length) + " bytes");
    return;
  }
  if (stream.size() - 4 < length) {
    KIV_FUZZ_CHECK(!got.has_value());
    return;
  }
  std::string_view payload = stream.substr(4, length);
  if (!kiv::fuzz::well_formed_utf8(payload)) {
    KIV_FUZZ_CHECK(!got.has_value());
    KIV_FUZZ_CHECK(got.error().kind == kiv::ErrorKind::invalid_data);
    return;
  }
  KIV_FUZZ_CHECK(got.has_value());
  KIV_FUZZ_CHECK(*got == payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] == 0 ? size : data[0];
  std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto& lb = loopback();
  auto client = kiv::platform::connect_to(lb.address, 5s);
  KIV_FUZZ_CHECK(client.has_value());
  auto server = kiv::platform::accept_connection(lb.listening);
  KIV_FUZZ_CHECK(server.has_value());

  peer().send(std::move(*client), stream, chunk);
  auto got = kiv::read_message(*server, kStall, kiv::platform::mono_now() + kWhole);
  // Closing our end first lets a peer that still writes fail instead of
  // blocking on a full socket buffer.
  server->close();
  peer().wait_finished();

  check_against_definition(stream, got);
  return 0;
}
