#pragma once
// The pieces of `kolvi ui` that the server's handlers use, owned by RunUi.

#include <chrono>

#include "kolvi/common/asio.h"
#include "kolvi/transport/reconnecting_client.h"
#include "mjpeg_relay.h"
#include "model.h"
#include "push_hub.h"
#include "ui_recorder.h"

namespace kolvi_cli::ui {

struct UiContext {
  kolvi::net::io_context& io;
  Model& model;
  MjpegRelay& relay;
  kolvi::transport::ReconnectingClient& telescope;
  UiRecorder& recorder;
  PushHub& hub;
  std::chrono::milliseconds timeout;  // for a request's answer and a snapshot
};

}  // namespace kolvi_cli::ui
