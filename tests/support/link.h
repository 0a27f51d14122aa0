#pragma once
// A client connected to a scripted peer on an address of the test's own.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "kolvi/transport/client.h"
#include "support/ws_peer.h"

namespace testing_support {

struct Link {
  explicit Link(const std::string& address, std::string clientID = "test")
      : peer(address), client(std::move(clientID), 1) {
    std::thread accept([this] { peer.Accept(); });
    auto connected = client.Connect(address);
    accept.join();
    EXPECT_TRUE(connected) << connected.error().message();
  }
  WsPeer peer;
  kolvi::transport::Client client;
};

}  // namespace testing_support
