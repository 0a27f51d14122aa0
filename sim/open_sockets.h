#pragma once
// The sockets of a service's connections that are open now, so that a simulated
// reboot can close every one of them from outside their sessions.

#include <functional>
#include <list>

#include "kolvi/common/asio.h"

namespace sim {

class OpenSockets {
 public:
  // Holds a socket in the set for as long as it lives; a default one holds none.
  class Entry {
   public:
    Entry() = default;
    Entry(OpenSockets* set, std::list<kolvi::net::ip::tcp::socket*>::iterator at)
        : set_(set), at_(at) {}
    Entry(Entry&& other) noexcept : set_(std::exchange(other.set_, nullptr)), at_(other.at_) {}
    Entry& operator=(Entry&&) = delete;
    ~Entry() {
      if (set_) set_->sockets_.erase(at_);
    }

   private:
    OpenSockets* set_ = nullptr;
    std::list<kolvi::net::ip::tcp::socket*>::iterator at_;
  };

  // The socket must outlive the entry.
  [[nodiscard]] Entry Add(kolvi::net::ip::tcp::socket& socket) {
    return Entry(this, sockets_.insert(sockets_.end(), &socket));
  }

  size_t size() const { return sockets_.size(); }

  // Closes every socket in the set: their sessions' operations fail and the
  // sessions end.
  void CloseAll() {
    for (auto* socket : sockets_) {
      kolvi::beast::error_code ec;
      socket->close(ec);
    }
  }

 private:
  std::list<kolvi::net::ip::tcp::socket*> sockets_;
};

}  // namespace sim
