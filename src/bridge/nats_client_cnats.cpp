// The NatsLink over the NATS C client (nats.h).
#include <nats/nats.h>

#include <cstring>

#include "bridge/nats_client.h"
#include "platform/path_text.h"
#include "platform/site_host.h"

namespace kiv::bridge {

namespace {

// JetStream takes its durations in nanoseconds, so seconds are multiplied by this before they go
// into a configuration: the window of 600 s becomes 600,000,000,000, which needs 64 bits.
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Long enough that an outbox emptied after an outage of minutes still finds
// its earlier attempts; the receiving bridge remembers ids far longer.
constexpr int64_t kDuplicateWindowSecs = 600;

// The client's text for a failure: the status and its last error, which
// names servers and reasons, never a message's body.
Error client_error(std::string_view what, natsStatus s,
                   jsErrCode js_code = static_cast<jsErrCode>(0)) {
  // The status stored in `last` is not used; the caller's `s` decides the kind of error, and the
  // last error only adds detail.
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  std::string text = std::string(what) + ": " + natsStatus_GetText(s);
  if (js_code != 0) text += " (JetStream error " + std::to_string(static_cast<int>(js_code)) + ")";
  // The detail is often the status text again, so it is added only when the text does not hold it
  // yet.
  if (detail && *detail && std::strstr(text.c_str(), detail) == nullptr)
    text += " (" + std::string(detail) + ")";
  // Callers act on the kind, not the text. RemoteSender gives a message up as lost on
  // invalid_argument, which a body too large for the broker yields, and queues it on any other
  // kind.
  if (s == NATS_CONNECTION_AUTH_FAILED || s == NATS_NOT_PERMITTED) return Error::refused(text);
  if (s == NATS_TIMEOUT) return Error::timed_out(text);
  if (s == NATS_MAX_PAYLOAD) return Error::invalid_argument(text);
  return Error::io(text);
}

// Frees an object the C client allocated when the scope ends, on early returns too. Copying is
// deleted because two owners would free the same pointer twice.
template <typename T, void (*Free)(T*)>
struct Owned {
  T* ptr = nullptr;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (ptr) Free(ptr);
  }
  // Handed to the client's functions that fill a `T**`. Use it for one fill per object: a second
  // would overwrite the pointer without freeing the first, which is why the loops below declare a
  // fresh one in each round.
  T** out() { return &ptr; }
};

using OwnedOptions = Owned<natsOptions, natsOptions_Destroy>;
using OwnedMsg = Owned<natsMsg, natsMsg_Destroy>;
using OwnedPubAck = Owned<jsPubAck, jsPubAck_Destroy>;
using OwnedStreamInfo = Owned<jsStreamInfo, jsStreamInfo_Destroy>;
using OwnedEntry = Owned<kvEntry, kvEntry_Destroy>;

// The client returns a pointer into the message's own memory. Copying it into a string lets the
// value outlive the message; an absent header becomes nullopt, not an error.
std::optional<std::string> header(natsMsg* msg, const char* key) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(msg, key, &value) != NATS_OK || value == nullptr) return std::nullopt;
  return std::string(value);
}

// Fills the options from the settings. Within a group each call runs only while `s` is still
// NATS_OK, so the error reported at the group's end is that of the first call that failed.
[[nodiscard]] Result<> apply_settings(natsOptions* opts, const NatsSettings& settings) {
  // Holds borrowed pointers into settings.urls, so the strings must stay unchanged until
  // SetServers has run.
  std::vector<const char*> servers;
  bool secure = false;
  for (const auto& url : settings.urls) {
    servers.push_back(url.c_str());
    secure = secure || url.starts_with("tls://");
  }
  natsStatus s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, settings.connect_timeout.count());
  if (s == NATS_OK) s = natsOptions_SetName(opts, settings.name.c_str());
  // Each exchange waits for its answer before the next (a pull request for
  // one message, an acknowledgement), so nothing is gained by leaving what
  // is written for the client's flusher thread, which waits up to a
  // millisecond to gather more.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
  if (s == NATS_OK && secure) s = natsOptions_SetSecure(opts, true);
  if (s == NATS_OK && settings.ca)
    s = natsOptions_LoadCATrustedCertificates(opts, settings.ca->string().c_str());
  if (s != NATS_OK) return fail(client_error("cannot set up the connection", s));
  if (settings.creds) {
    // Checked before the client opens the file, so credentials that others can read are refused
    // without being used.
    KIV_TRY(platform::check_private_file(*settings.creds));
    // With no separate seed file given, the first file has to hold both the user's token and its
    // seed.
    s = natsOptions_SetUserCredentialsFromFiles(opts, settings.creds->string().c_str(), nullptr);
    if (s != NATS_OK) return fail(client_error("cannot use the credentials file", s));
  }
  if (settings.reconnect) {
    // -1 sets no limit on the attempts, and the wait between them is 1000 ms. A long-running link
    // thus survives an outage of any length.
    s = natsOptions_SetMaxReconnect(opts, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 1000);
  } else {
    // Without reconnecting, a lost connection makes the next call fail instead of waiting for the
    // broker's return, and the sender can turn to its outbox.
    s = natsOptions_SetAllowReconnect(opts, false);
  }
  if (s != NATS_OK) return fail(client_error("cannot set up the connection", s));
  return {};
}

}  // namespace

// Keeps the client's message type out of the header, where this struct is only declared. It owns
// `msg`, which has to live until the message is acknowledged or dropped, since both calls answer
// through it.
struct InboundHandle {
  natsMsg* msg = nullptr;
};
void InboundHandleFree::operator()(InboundHandle* handle) const {
  if (handle && handle->msg) natsMsg_Destroy(handle->msg);
  delete handle;
}

// Owns the client's objects for one link. The context, subscription and bucket all work over
// `conn`, so the destructor releases them first and the connection last. Null members are skipped,
// which lets a half-finished connect clean up the same way.
struct NatsLink::Impl {
  natsConnection* conn = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* sub = nullptr;
  kvStore* kv = nullptr;
  ~Impl() {
    if (kv) kvStore_Destroy(kv);
    if (sub) natsSubscription_Destroy(sub);
    if (js) jsCtx_Destroy(js);
    if (conn) {
      natsConnection_Close(conn);
      natsConnection_Destroy(conn);
    }
  }
};

bool NatsLink::available() { return true; }

Result<NatsLink> NatsLink::connect(const NatsSettings& settings) {
  // An empty list is refused here, before any options are set up.
  if (settings.urls.empty()) return fail(Error::invalid_argument("no broker URL"));
  OwnedOptions opts;
  natsStatus s = natsOptions_Create(opts.out());
  if (s != NATS_OK) return fail(client_error("cannot set up the connection", s));
  KIV_TRY(apply_settings(opts.ptr, settings));
  // Created before connecting, so that each later error return closes whatever was already opened
  // through ~Impl.
  auto impl = std::make_unique<Impl>();
  s = natsConnection_Connect(&impl->conn, opts.ptr);
  if (s != NATS_OK) return fail(client_error("cannot connect to the broker", s));
  jsOptions jo;
  jsOptions_Init(&jo);
  s = natsConnection_JetStream(&impl->js, impl->conn, &jo);
  if (s != NATS_OK) return fail(client_error("cannot use JetStream", s));
  return NatsLink(std::move(impl));
}

NatsLink::NatsLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NatsLink::~NatsLink() = default;
// A moved-from link has a null impl_, which the other methods dereference without a check. It may
// only be destroyed or assigned to.
NatsLink::NatsLink(NatsLink&&) noexcept = default;
NatsLink& NatsLink::operator=(NatsLink&&) noexcept = default;

// Looks the stream up first and creates it only when it is missing. An existing stream is accepted
// as it is; its settings are not compared with those below.
Result<> NatsLink::ensure_stream() {
  OwnedStreamInfo info;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(info.out(), impl_->js, kStreamName, nullptr, &code);
  if (s == NATS_OK) return {};
  // A missing stream may show in the status or in the JetStream code, and either leads on to
  // creation. Any other failure, such as a time-out, says nothing about whether the stream exists
  // and ends here.
  if (s != NATS_NOT_FOUND && code != JSStreamNotFoundErr)
    return fail(client_error("cannot look up the stream KIV", s, code));
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const char* subjects[] = {"kiv.>"};
  cfg.Name = kStreamName;
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  cfg.Duplicates = kDuplicateWindowSecs * kNanosPerSecond;
  // Three copies where the broker is a cluster, so that losing one node loses
  // nothing; one on a single server, which refuses more.
  for (int64_t replicas : {3, 1}) {
    cfg.Replicas = replicas;
    OwnedStreamInfo created;
    code = static_cast<jsErrCode>(0);
    s = js_AddStream(created.out(), impl_->js, &cfg, nullptr, &code);
    // Another site may have made it meanwhile.
    if (s == NATS_OK || code == JSStreamNameExistErr) return {};
    // Only a refusal of the three copies is worth the second round with one. After any other error
    // the loop stops, and `s` and `code` still describe that attempt for the message below.
    if (code != JSStreamReplicasNotSupportedErr && code != JSInsufficientResourcesErr) break;
  }
  return fail(client_error("cannot create the stream KIV", s, code));
}

Result<> NatsLink::publish(const OutgoingMessage& message, std::chrono::milliseconds wait) {
  OwnedMsg msg;
  natsStatus s = natsMsg_Create(msg.out(), message.subject.c_str(), nullptr, message.body.data(),
                                static_cast<int>(message.body.size()));
  // Optional headers are left out rather than sent empty, so fetch on the other side yields
  // nullopt for them.
  if (s == NATS_OK && !message.from.empty())
    s = natsMsgHeader_Set(msg.ptr, kFromHeader, message.from.c_str());
  if (s == NATS_OK && message.epoch)
    s = natsMsgHeader_Set(msg.ptr, kEpochHeader, std::to_string(*message.epoch).c_str());
  if (s != NATS_OK) return fail(client_error("cannot build the message", s));
  jsPubOptions po;
  jsPubOptions_Init(&po);
  // The stream recognises a repeated id within its deduplication window and acknowledges it
  // without storing a second copy. That makes it harmless to publish again after a lost
  // acknowledgement, as long as the id stays the same.
  po.MsgId = message.msg_id.c_str();
  po.MaxWait = wait.count();
  // The server refuses the message if the subject belongs to another stream, so an acknowledgement
  // always means KIV.
  po.ExpectStream = kStreamName;
  OwnedPubAck ack;
  jsErrCode code = static_cast<jsErrCode>(0);
  s = js_PublishMsg(ack.out(), impl_->js, msg.ptr, &po, &code);
  if (s != NATS_OK)
    return fail(client_error("the stream did not acknowledge the message", s, code));
  return {};
}

Result<> NatsLink::open_consumer(const std::string& durable, const std::string& filter,
                                 std::chrono::seconds ack_wait) {
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = kStreamName;
  so.Config.Durable = durable.c_str();
  so.Config.FilterSubject = filter.c_str();
  so.Config.AckPolicy = js_AckExplicit;
  // For example, 30 s becomes 30,000,000,000 ns.
  so.Config.AckWait = ack_wait.count() * kNanosPerSecond;
  // A new consumer starts with the oldest message the stream still holds, so what was sent before
  // the site first connected arrives too. A durable one that exists already goes on where it
  // stopped.
  so.Config.DeliverPolicy = js_DeliverAll;
  // One message in flight: a message redelivered after a crash comes before
  // any later one, so every sender's messages are stored in their order.
  so.Config.MaxAckPending = 1;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsSubscription* sub = nullptr;
  natsStatus s =
      js_PullSubscribe(&sub, impl_->js, filter.c_str(), durable.c_str(), nullptr, &so, &code);
  if (s != NATS_OK) return fail(client_error("cannot open the site's consumer", s, code));
  // The earlier subscription is released only once the new one is open, so a failed call leaves
  // the link with the consumer it had.
  if (impl_->sub) natsSubscription_Destroy(impl_->sub);
  impl_->sub = sub;
  return {};
}

// Needs open_consumer first. Until a fetched message is acknowledged, dropped or past its
// ack_wait, the consumer's limit of one pending message holds back the next, whatever `batch`
// allows.
Result<std::vector<InboundMessage>> NatsLink::fetch(int batch, std::chrono::milliseconds wait) {
  if (!impl_->sub) return fail(Error::invalid_argument("no consumer is open"));
  natsMsgList list{nullptr, 0};
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = natsSubscription_Fetch(&list, impl_->sub, batch, wait.count(), &code);
  std::vector<InboundMessage> out;
  // A quiet stream is the normal case, so a time-out gives an empty vector and not an error.
  if (s == NATS_TIMEOUT) return out;
  if (s != NATS_OK) return fail(client_error("cannot fetch messages", s, code));
  for (int i = 0; i < list.Count; ++i) {
    natsMsg* m = list.Msgs[i];
    // Takes the message out of the list, whose destruction below would otherwise free it while the
    // handle still owns it.
    list.Msgs[i] = nullptr;
    InboundMessage in;
    in.handle.reset(new InboundHandle{m});
    in.subject = natsMsg_GetSubject(m);
    // The length is passed explicitly, so a body with zero bytes in it is copied whole.
    in.body.assign(natsMsg_GetData(m), static_cast<std::size_t>(natsMsg_GetDataLength(m)));
    // The header in which the client sends the MsgId that publish set.
    in.msg_id = header(m, "Nats-Msg-Id");
    in.from = header(m, kFromHeader);
    in.epoch = header(m, kEpochHeader);
    in.stream_seq = natsMsg_GetSequence(m);
    out.push_back(std::move(in));
  }
  natsMsgList_Destroy(&list);
  return out;
}

// Sent without waiting for the server's answer: the next pull request goes
// on the same connection after it, and with one message unacknowledged at
// a time the server hands out no next message before it has taken the
// acknowledgement. One lost with the connection brings the message again,
// which the stored ids then acknowledge without storing it twice.
Result<> NatsLink::ack(InboundMessage& message) {
  natsStatus s = natsMsg_Ack(message.handle->msg, nullptr);
  if (s != NATS_OK) return fail(client_error("cannot acknowledge a message", s));
  return {};
}

// Tells the server to stop delivering this message even though it was not processed. Like an
// acknowledgement it frees the single pending slot, so one message that cannot be stored does not
// block those behind it. The message must still have its handle from fetch.
Result<> NatsLink::drop(InboundMessage& message) {
  natsStatus s = natsMsg_Term(message.handle->msg, nullptr);
  if (s != NATS_OK) return fail(client_error("cannot drop a message", s));
  return {};
}

Result<> NatsLink::ensure_agents_bucket(std::chrono::seconds ttl) {
  // Repeated calls cost nothing, and the open handle is not overwritten.
  if (impl_->kv) return {};
  natsStatus s = js_KeyValue(&impl_->kv, impl_->js, kAgentsBucket);
  // A bucket that exists keeps its own time-to-live; `ttl` counts only when the bucket is created
  // here.
  if (s == NATS_OK) return {};
  kvConfig cfg;
  kvConfig_Init(&cfg);
  cfg.Bucket = kAgentsBucket;
  // Only the latest value of each key is kept.
  cfg.History = 1;
  cfg.TTL = ttl.count() * kNanosPerSecond;
  // As with the stream, three copies are tried before one, but here any failure leads to the
  // second try, and the error reported is that of the last.
  for (int replicas : {3, 1}) {
    cfg.Replicas = replicas;
    s = js_CreateKeyValue(&impl_->kv, impl_->js, &cfg);
    if (s == NATS_OK) return {};
  }
  return fail(client_error("cannot create the bucket KIV_AGENTS", s));
}

// Needs the bucket opened by ensure_agents_bucket or by an earlier agents(). Each put starts the
// entry's time-to-live anew, so an agent stays listed only while it is put again in time.
Result<> NatsLink::put_agent(const std::string& key, const std::string& value) {
  if (!impl_->kv) return fail(Error::invalid_argument("the bucket KIV_AGENTS is not open"));
  natsStatus s = kvStore_PutString(nullptr, impl_->kv, key.c_str(), value.c_str());
  if (s != NATS_OK) return fail(client_error("cannot publish an agent", s));
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> NatsLink::agents() {
  std::vector<std::pair<std::string, std::string>> out;
  // A reader opens the bucket but does not create it, since it has no time-to-live to give. A
  // missing bucket simply means that no agents are known.
  if (!impl_->kv) {
    natsStatus s = js_KeyValue(&impl_->kv, impl_->js, kAgentsBucket);
    if (s == NATS_NOT_FOUND) return out;
    if (s != NATS_OK) return fail(client_error("cannot open the bucket KIV_AGENTS", s));
  }
  kvKeysList keys{nullptr, 0};
  natsStatus s = kvStore_Keys(&keys, impl_->kv, nullptr);
  if (s == NATS_NOT_FOUND) return out;
  if (s != NATS_OK) return fail(client_error("cannot list the bucket KIV_AGENTS", s));
  for (int i = 0; i < keys.Count; ++i) {
    OwnedEntry entry;
    // An entry can expire between the listing and this read. A failed read skips that key alone
    // and keeps the rest of the list.
    if (kvStore_Get(entry.out(), impl_->kv, keys.Keys[i]) != NATS_OK) continue;
    if (const char* value = kvEntry_ValueString(entry.ptr)) out.emplace_back(keys.Keys[i], value);
  }
  // The keys were copied into `out`, so the list can go.
  kvKeysList_Destroy(&keys);
  return out;
}

std::string NatsLink::connected_url() const {
  char buffer[512] = {};
  // The buffer has to hold the URL and its terminating zero; a longer URL fails the call and gives
  // the same empty text as no connection.
  if (natsConnection_GetConnectedUrl(impl_->conn, buffer, sizeof buffer) != NATS_OK) return "";
  return buffer;
}

// Asks the client for its present state, so it is false while a reconnect is under way.
bool NatsLink::connected() const {
  return impl_->conn && natsConnection_Status(impl_->conn) == NATS_CONN_STATUS_CONNECTED;
}

}  // namespace kiv::bridge
