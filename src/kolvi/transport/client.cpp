#include "kolvi/transport/client.h"

#include "kolvi/transport/link.h"

namespace kolvi::transport {

Client::Client(std::string clientID, uint32_t deviceID)
    : link_(std::make_unique<Link>(std::move(clientID), deviceID)) {}

Client::~Client() = default;

std::expected<void, Error> Client::Connect(std::string_view ip) { return link_->Connect(ip); }

std::expected<void, Error> Client::ConnectURL(std::string_view url) {
  return link_->ConnectURL(url);
}

std::expected<Packet, Error> Client::Send(uint32_t moduleID, uint32_t cmd, std::string_view data,
                                          std::chrono::milliseconds timeout) {
  return link_->Send(moduleID, cmd, data, timeout);
}

std::expected<void, Error> Client::SendNotify(uint32_t moduleID, uint32_t cmd,
                                              std::string_view data,
                                              std::chrono::milliseconds timeout) {
  return link_->SendNotify(moduleID, cmd, data, timeout);
}

SubscriberQueue Client::SubscribeNotifications(DropObserver onDrop) {
  return link_->SubscribeNotifications(std::move(onDrop));
}

std::expected<void, Error> Client::Close() { return link_->Close(); }

bool Client::IsConnected() const { return link_->IsConnected(); }

std::shared_future<Error> Client::Ended() const { return link_->Ended(); }

void Client::SetDebug(bool on) { link_->SetDebug(on); }

bool Client::Debug() const { return link_->Debug(); }

}  // namespace kolvi::transport
