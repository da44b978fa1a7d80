// The NATS side of the cross-site figure.
//
//   nats_peer subscribe URL SUBJECT     writes "subscribed", then the payload
//                                       of each message as one line (the floor)
//   nats_peer publish URL SUBJECT TAG   takes "send N" lines on standard input
//                                       like bench_sender, publishes each body
//                                       raw (no stream), answers "done 1 0 0"
//   nats_peer site URL SITE AGENT TAG   the same through the stream KIV to
//                                       AGENT@SITE, as dorv send does on a
//                                       kept connection: published with a
//                                       message id, answered once acknowledged;
//                                       also takes "burst FIRST COUNT" (COUNT
//                                       messages back to back, each waiting
//                                       for its acknowledgement, answered
//                                       "done SENT 0 LOST")
//
// Every body is "id=TAG-N t=NANOS" (the monotonic clock just before the send).
// Exit codes: 0 done, 2 usage, 3 connection failure.
#include <nats/nats.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "bridge/nats_client.h"
#include "bridge/subject_code.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace {

int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             kiv::platform::mono_now().time_since_epoch())
      .count();
}

std::string body(const std::string& tag, long n) {
  return "id=" + tag + "-" + std::to_string(n) + " t=" + std::to_string(mono_ns());
}

void answer(const std::string& line) { (void)kiv::platform::write_stdout(line + "\n"); }

template <typename Send>
int serve(Send send) {
  for (std::string line; std::getline(std::cin, line);) {
    long first = 0, count = 0;
    if (line.starts_with("send ")) {
      answer(send(std::stol(line.substr(5))) ? "done 1 0 0" : "done 0 0 1");
    } else if (std::sscanf(line.c_str(), "burst %ld %ld", &first, &count) == 2) {
      long sent = 0;
      for (long n = first; n < first + count; ++n) sent += send(n) ? 1 : 0;
      answer("done " + std::to_string(sent) + " 0 " + std::to_string(count - sent));
    }
  }
  return 0;
}

int subscribe(const char* url, const char* subject) {
  natsConnection* nc = nullptr;
  natsSubscription* sub = nullptr;
  if (natsConnection_ConnectTo(&nc, url) != NATS_OK) return 3;
  if (natsConnection_SubscribeSync(&sub, nc, subject) != NATS_OK) return 3;
  if (natsConnection_Flush(nc) != NATS_OK) return 3;
  answer("subscribed");
  for (;;) {
    natsMsg* msg = nullptr;
    natsStatus s = natsSubscription_NextMsg(&msg, sub, 60000);
    if (s == NATS_TIMEOUT) continue;
    if (s != NATS_OK) return 3;
    answer(std::string(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))));
    natsMsg_Destroy(msg);
  }
}

int publish(const char* url, const std::string& subject, const std::string& tag) {
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, url) != NATS_OK) return 3;
  return serve([&](long n) {
    const std::string text = body(tag, n);
    return natsConnection_Publish(nc, subject.c_str(), text.data(),
                                  static_cast<int>(text.size())) == NATS_OK &&
           natsConnection_Flush(nc) == NATS_OK;
  });
}

int site(const char* url, const std::string& site_id, const std::string& agent,
         const std::string& tag) {
  auto link = kiv::bridge::NatsLink::connect(
      {{url}, std::nullopt, std::nullopt, std::chrono::milliseconds(2000), false, "bench"});
  if (!link || !link->ensure_stream()) return 3;
  const auto subject = kiv::bridge::message_subject(site_id, agent, kiv::bridge::RemoteKind::msg);
  return serve([&](long n) {
    kiv::bridge::OutgoingMessage m{subject,
                                   tag + "-" + std::to_string(n) + "-" + std::to_string(mono_ns()),
                                   "bench@benchsite", std::nullopt, body(tag, n)};
    return link->publish(m, std::chrono::milliseconds(5000)).has_value();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "subscribe" && argc == 4) return subscribe(argv[2], argv[3]);
  if (mode == "publish" && argc == 5) return publish(argv[2], argv[3], argv[4]);
  if (mode == "site" && argc == 6) return site(argv[2], argv[3], argv[4], argv[5]);
  std::cerr << "usage: nats_peer subscribe URL SUBJECT | publish URL SUBJECT TAG | site URL SITE "
               "AGENT TAG\n";
  return 2;
}
