// The build without a NATS client: every call says that this dorv cannot
// reach a broker.
#include "bridge/nats_client.h"

namespace kiv::bridge {

// Empty, but a complete type is needed for the deleter below to delete it; no message is ever
// fetched in this build.
struct InboundHandle {};
void InboundHandleFree::operator()(InboundHandle* handle) const { delete handle; }

// The destructor and moves defaulted below destroy a unique_ptr to it, which needs the full
// definition.
struct NatsLink::Impl {};

namespace {
// One error for all calls. RemoteSender takes it from connect like any unreachable broker and puts
// the message in the outbox.
Error no_client() { return Error::not_found("this dorv was built without a NATS client"); }
}  // namespace

bool NatsLink::available() { return false; }
// No link ever comes out of this, so the member functions below exist to satisfy the linker and
// the shared header, and callers need no conditional code.
Result<NatsLink> NatsLink::connect(const NatsSettings&) { return fail(no_client()); }
NatsLink::NatsLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NatsLink::~NatsLink() = default;
NatsLink::NatsLink(NatsLink&&) noexcept = default;
NatsLink& NatsLink::operator=(NatsLink&&) noexcept = default;
Result<> NatsLink::ensure_stream() { return fail(no_client()); }
Result<> NatsLink::publish(const OutgoingMessage&, std::chrono::milliseconds) {
  return fail(no_client());
}
Result<> NatsLink::open_consumer(const std::string&, const std::string&, std::chrono::seconds) {
  return fail(no_client());
}
Result<std::vector<InboundMessage>> NatsLink::fetch(int, std::chrono::milliseconds) {
  return fail(no_client());
}
Result<> NatsLink::ack(InboundMessage&) { return fail(no_client()); }
Result<> NatsLink::drop(InboundMessage&) { return fail(no_client()); }
Result<> NatsLink::ensure_agents_bucket(std::chrono::seconds) { return fail(no_client()); }
Result<> NatsLink::put_agent(const std::string&, const std::string&) { return fail(no_client()); }
Result<std::vector<std::pair<std::string, std::string>>> NatsLink::agents() {
  return fail(no_client());
}
std::string NatsLink::connected_url() const { return ""; }
bool NatsLink::connected() const { return false; }

}  // namespace kiv::bridge
