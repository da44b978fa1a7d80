// The NATS C client as this build links it, against a real nats-server:
// JetStream acknowledges a publish with a message id once and reports a
// repeat as a duplicate, also across a server restart; a publish that no
// stream stores, or that meets no server, is an error and never an ack; a
// three-node stream keeps acknowledging when one node is lost.
#include <nats/nats.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nats_server.h"
#include "test_support.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

// Releases the library's threads and memory once every test has run, so the
// sanitizer builds see no leak.
class NatsLibrary : public ::testing::Environment {
 public:
  void TearDown() override { nats_CloseAndWait(5000); }
};
const auto* const kNatsLibrary = ::testing::AddGlobalTestEnvironment(new NatsLibrary);

struct Deleter {
  void operator()(natsOptions* p) const { natsOptions_Destroy(p); }
  void operator()(natsConnection* p) const { natsConnection_Destroy(p); }
  void operator()(jsCtx* p) const { jsCtx_Destroy(p); }
  void operator()(jsPubAck* p) const { jsPubAck_Destroy(p); }
  void operator()(jsStreamInfo* p) const { jsStreamInfo_Destroy(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Deleter>;

std::string describe(natsStatus s, jsErrCode code = static_cast<jsErrCode>(0)) {
  std::string text = natsStatus_GetText(s);
  if (const char* last = nats_GetLastError(nullptr)) text += std::string(": ") + last;
  if (code != 0) text += " (JetStream error " + std::to_string(code) + ")";
  return text;
}

// A connection and its JetStream context; no reconnection, so a lost server
// shows at once instead of being waited out.
struct Client {
  Owned<natsConnection> nc;
  Owned<jsCtx> js;
};

// `urls` is comma-separated. The client is given them as a server list:
// natsOptions_SetURL with such a list fails to connect (NATS_NO_SERVER).
Client connect(const std::string& urls) {
  natsOptions* raw = nullptr;
  EXPECT_EQ(natsOptions_Create(&raw), NATS_OK);
  Owned<natsOptions> opts(raw);
  std::vector<std::string> list;
  for (std::size_t start = 0; start <= urls.size();) {
    const std::size_t end = std::min(urls.find(',', start), urls.size());
    list.push_back(urls.substr(start, end - start));
    start = end + 1;
  }
  std::vector<const char*> servers;
  for (const auto& url : list) servers.push_back(url.c_str());
  EXPECT_EQ(natsOptions_SetServers(opts.get(), servers.data(), static_cast<int>(servers.size())),
            NATS_OK);
  EXPECT_EQ(natsOptions_SetTimeout(opts.get(), 5000), NATS_OK);
  EXPECT_EQ(natsOptions_SetAllowReconnect(opts.get(), false), NATS_OK);
  Client client;
  natsConnection* nc = nullptr;
  const natsStatus s = natsConnection_Connect(&nc, opts.get());
  EXPECT_EQ(s, NATS_OK) << describe(s) << " connecting to " << urls;
  client.nc.reset(nc);
  if (!nc) return client;
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = 5000;
  jsCtx* js = nullptr;
  EXPECT_EQ(natsConnection_JetStream(&js, nc, &jo), NATS_OK);
  client.js.reset(js);
  return client;
}

// Adds the stream KIV over kiv.> with `replicas` copies and a two-minute
// deduplication window. A cluster's JetStream answers "temporarily
// unavailable" until its meta leader is elected, so that is retried.
natsStatus add_kiv_stream(jsCtx* js, int replicas, std::string* why) {
  const char* subjects[] = {"kiv.>"};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = "KIV";
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  cfg.Replicas = replicas;
  cfg.Duplicates = std::chrono::nanoseconds(2min).count();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  natsStatus s = NATS_OK;
  do {
    jsStreamInfo* si = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    s = js_AddStream(&si, js, &cfg, nullptr, &code);
    Owned<jsStreamInfo> owned(si);
    if (s == NATS_OK) return s;
    *why = describe(s, code);
    std::this_thread::sleep_for(250ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return s;
}

struct Published {
  natsStatus status = NATS_OK;
  Owned<jsPubAck> ack;
  std::string why;
};

Published publish(jsCtx* js, const char* subject, const std::string& body, const char* msg_id) {
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MsgId = msg_id;
  po.MaxWait = 5000;
  jsPubAck* ack = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  Published out;
  out.status =
      js_Publish(&ack, js, subject, body.data(), static_cast<int>(body.size()), &po, &code);
  out.ack.reset(ack);
  if (out.status != NATS_OK) out.why = describe(out.status, code);
  return out;
}

class NatsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = NatsServer::start({.name = "solo", .store_dir = dir_.path() / "store"});
    ASSERT_TRUE(started) << started.error().message;
    server_.emplace(std::move(*started));
  }
  TempDir dir_;
  std::optional<NatsServer> server_;
};

TEST_F(NatsClientTest, PublishWithMessageIdIsAckedOnceAndRepeatsAreDuplicates) {
  auto client = connect(server_->url());
  ASSERT_TRUE(client.js);
  std::string why;
  ASSERT_EQ(add_kiv_stream(client.js.get(), 1, &why), NATS_OK) << why;

  struct Case {
    const char* msg_id;
    uint64_t sequence;
    bool duplicate;
  };
  const Case cases[] = {{"m-1", 1, false}, {"m-1", 1, true}, {"m-2", 2, false}, {"m-1", 1, true}};
  for (const auto& c : cases) {
    auto p = publish(client.js.get(), "kiv.site.bob.msg", "hello", c.msg_id);
    ASSERT_EQ(p.status, NATS_OK) << c.msg_id << ": " << p.why;
    EXPECT_STREQ(p.ack->Stream, "KIV");
    EXPECT_EQ(p.ack->Sequence, c.sequence) << c.msg_id;
    EXPECT_EQ(p.ack->Duplicate, c.duplicate) << c.msg_id;
  }
  jsStreamInfo* si = nullptr;
  ASSERT_EQ(js_GetStreamInfo(&si, client.js.get(), "KIV", nullptr, nullptr), NATS_OK);
  Owned<jsStreamInfo> info(si);
  EXPECT_EQ(info->State.Msgs, 2u);
}

TEST_F(NatsClientTest, PublishThatNoStreamStoresIsAnErrorNotAnAck) {
  auto client = connect(server_->url());
  ASSERT_TRUE(client.js);
  auto p = publish(client.js.get(), "elsewhere.bob.msg", "hello", "m-1");
  EXPECT_NE(p.status, NATS_OK);
  EXPECT_EQ(p.ack, nullptr);
}

TEST_F(NatsClientTest, LostServerFailsThePublishAndDeduplicationOutlivesARestart) {
  std::string why;
  {
    auto client = connect(server_->url());
    ASSERT_TRUE(client.js);
    ASSERT_EQ(add_kiv_stream(client.js.get(), 1, &why), NATS_OK) << why;
    ASSERT_EQ(publish(client.js.get(), "kiv.site.bob.msg", "one", "m-1").status, NATS_OK);
    server_->kill();
    auto lost = publish(client.js.get(), "kiv.site.bob.msg", "two", "m-2");
    EXPECT_NE(lost.status, NATS_OK);
    EXPECT_EQ(lost.ack, nullptr);
  }
  auto restarted = server_->restart();
  ASSERT_TRUE(restarted) << restarted.error().message;
  auto client = connect(server_->url());
  ASSERT_TRUE(client.js);
  auto again = publish(client.js.get(), "kiv.site.bob.msg", "one", "m-1");
  ASSERT_EQ(again.status, NATS_OK) << again.why;
  EXPECT_TRUE(again.ack->Duplicate);
  EXPECT_EQ(again.ack->Sequence, 1u);
}

TEST(NatsClusterTest, ReplicatedStreamKeepsAckingWhenOneNodeIsKilled) {
  TempDir dir;
  auto cluster = NatsCluster::start(dir.path());
  ASSERT_TRUE(cluster) << cluster.error().message;
  // The client is pointed at the nodes that stay, so the kill below tests
  // the stream's replicas and not the client's failover.
  auto client = connect(cluster->node(1).url() + "," + cluster->node(2).url());
  ASSERT_TRUE(client.js) << cluster->node(1).log_so_far();
  std::string why;
  ASSERT_EQ(add_kiv_stream(client.js.get(), 3, &why), NATS_OK) << why;
  ASSERT_EQ(publish(client.js.get(), "kiv.site.bob.msg", "one", "m-1").status, NATS_OK);

  cluster->node(0).kill();
  // A new stream leader may need an election when node 0 led the stream.
  Published p;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    p = publish(client.js.get(), "kiv.site.bob.msg", "two", "m-2");
    if (p.status == NATS_OK) break;
    std::this_thread::sleep_for(250ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(p.status, NATS_OK) << p.why;
  EXPECT_EQ(p.ack->Sequence, 2u);
  EXPECT_FALSE(p.ack->Duplicate);
}

}  // namespace
}  // namespace kiv::testing
