/*
 * Puts a plain face on Link: Client owns one from construction on, and its methods pass their
 * arguments straight to it, so the state of the connection and the rules for sending live there.
 * The free functions read a received Packet without the caller having to know the protobuf type or
 * the PacketCache behind it.
 */
#include "kolvi/transport/client.h"

#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/link.h"
#include "kolvi/transport/packet_cache.h"

namespace kolvi::transport {

// The packet must not be null: unlike PacketFrame, this and PacketData do not check.
uint32_t PacketCmd(const Packet& packet) { return packet->cmd(); }

std::string_view PacketData(const Packet& packet) { return packet->data(); }

// The message as it came off the wire, where it was kept. Empty for a null packet, for one that
// has no frame in the cache, and for a frame not marked `kept`, a mark that the Dispatcher sets
// once it has filled in the bytes.
std::optional<ReceivedFrame> PacketFrame(const Packet& packet) {
  if (!packet) return std::nullopt;
  const PacketCache::Frame* f = PacketCache::FrameOf(packet);
  if (!f || !f->kept) return std::nullopt;
  return ReceivedFrame{f->bytes, f->text, f->decoded};
}

Client::Client(std::string clientID, uint32_t deviceID, ClientOptions options)
    : link_(std::make_unique<Link>(std::move(clientID), deviceID, options)) {}

// Defaulted here, where link.h is included, since a std::unique_ptr can delete only a complete
// type.
Client::~Client() = default;

std::expected<void, Error> Client::Connect(std::string_view ip) { return link_->Connect(ip); }

std::expected<void, Error> Client::ConnectURL(std::string_view url) {
  return link_->ConnectURL(url);
}

std::expected<Packet, Error> Client::Send(uint32_t moduleID, uint32_t cmd, std::string_view data,
                                          std::chrono::milliseconds timeout, std::stop_token stop) {
  return link_->Send(moduleID, cmd, data, timeout, std::move(stop));
}

std::expected<void, Error> Client::SendAsync(uint32_t moduleID, uint32_t cmd, std::string_view data,
                                             std::chrono::milliseconds timeout, ReplyCallback done,
                                             std::stop_token stop) {
  return link_->SendAsync(moduleID, cmd, data, timeout, std::move(done), std::move(stop));
}

std::expected<void, Error> Client::SendNotify(uint32_t moduleID, uint32_t cmd,
                                              std::string_view data,
                                              std::chrono::milliseconds timeout) {
  return link_->SendNotify(moduleID, cmd, data, timeout);
}

std::expected<void, Error> Client::SendFrame(std::string_view bytes, bool text,
                                             std::chrono::milliseconds timeout) {
  return link_->SendFrame(bytes, text, timeout);
}

// `bytes` is taken by value and moved on, so the caller's buffer need not last until `done` is
// called.
std::expected<void, Error> Client::SendFrameAsync(
    std::string bytes, bool text, std::function<void(std::expected<void, Error>)> done) {
  return link_->SendFrameAsync(std::move(bytes), text, std::move(done));
}

SubscriberQueue Client::Subscribe(SubscribeOptions options) {
  return link_->Subscribe(std::move(options));
}

// Subscribe with nothing but the drop observer set; the other options keep their defaults.
SubscriberQueue Client::SubscribeNotifications(DropObserver onDrop) {
  SubscribeOptions options;
  options.onDrop = std::move(onDrop);
  return link_->Subscribe(std::move(options));
}

std::expected<void, Error> Client::Close() { return link_->Close(); }
std::expected<void, Error> Client::Finish(std::chrono::milliseconds timeout) {
  return link_->Finish(timeout);
}

bool Client::IsConnected() const { return link_->IsConnected(); }

std::shared_future<Error> Client::Ended() const { return link_->Ended(); }

void Client::SetDebug(bool on) { link_->SetDebug(on); }

bool Client::Debug() const { return link_->Debug(); }

const ClientOptions& Client::Options() const { return link_->Options(); }

}  // namespace kolvi::transport
