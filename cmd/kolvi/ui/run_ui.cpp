// kolvi ui: the link, the page's model, the camera relay and the server, wired
// together; the server and every push run on one io thread.

#include "run_ui.h"

#include <fmt/core.h>

#include <atomic>
#include <thread>

#include "exit_status.h"
#include "http_server.h"
#include "kolvi/api/client.h"
#include "output.h"
#include "stop_signal.h"
#include "ui_options.h"

namespace kolvi_cli::ui {

using namespace kolvi;

namespace {

constexpr auto kPushEvery = std::chrono::milliseconds(250);
constexpr size_t kLogBatch = 200;
constexpr size_t kPacketQueue = 4096;

void SchedulePush(net::steady_timer& timer, UiContext& c) {
  timer.expires_after(kPushEvery);
  timer.async_wait([&timer, &c](beast::error_code ec) {
    if (ec) return;
    if (auto m = c.model.TakeLinkUpdate()) c.hub.Broadcast(*m);
    if (auto m = c.model.TakeStateUpdate()) c.hub.Broadcast(*m);
    if (auto m = c.model.TakeLogUpdate(kLogBatch)) c.hub.Broadcast(*m);
    c.hub.Broadcast("{\"type\":\"camera\",\"camera\":" + c.relay.StatusJson() +
                    ",\"record\":" + c.recorder.StatusJson() + "}");
    SchedulePush(timer, c);
  });
}

}  // namespace

int RunUi(SubcommandArgs words) {
  bool help = false;
  auto parsed = ParseUiOptions(words, help);
  if (help) {
    Out(std::string(kUiUsage) + CommonHelp(kUiGroups));
    return kOk;
  }
  if (!parsed) return Fail(kBadInput, "ui: " + parsed.error());
  UiOptions o = *parsed;

  net::io_context io;
  StopOnSignal signals([&io] { net::post(io, [&io] { io.stop(); }); });

  Model model(o.common.Target(), o.logSize);
  UiRecorder recorder(o.recordDir, o.common.Target());
  MjpegRelay relay(io, o.StreamUrl(),
                   {.connectTimeout = o.common.timeout, .frameTimeout = o.common.timeout});
  transport::ReconnectingClient telescope(
      o.common.clientID, api::DeviceID, o.ControlUrl(), {},
      [&model](const transport::LinkEvent& e) { model.OnLink(e); });
  PushHub hub;
  UiContext context{io, model, relay, telescope, recorder, hub, o.common.timeout};

  AccessPolicy policy;
  policy.hosts.push_back(o.HostPort());
  if (o.listenAddress.is_loopback()) {
    policy.hosts.push_back(fmt::format("localhost:{}", o.listenPort));
  }
  if (o.TokenNeeded()) policy.token = NewToken();
  HttpServer server(context, policy);
  if (auto ok = server.Listen(o.listenAddress, o.listenPort); !ok) {
    return Fail(kConnectionFailed, "ui: " + ok.error());
  }

  // Every packet, the latest kept when the page's model falls behind.
  auto packets = telescope.Subscribe({.cmds = {},
                                      .capacity = kPacketQueue,
                                      .whenFull = transport::FullQueue::DropOldest,
                                      .onDrop = {}});
  std::thread consumer([&] {
    while (auto packet = packets->Pop()) {
      // Recorded before the page's model counts it: what the page shows is on file.
      if (recorder.recording()) recorder.Record(**packet, true, model.DecodersFor(**packet));
      model.OnPacket(**packet, Direction::In);
    }
  });
  telescope.Start();
  server.Start();
  net::steady_timer pushTimer(io);
  SchedulePush(pushTimer, context);

  std::string url = "http://" + o.HostPort() + "/";
  if (!policy.token.empty()) url += "?token=" + policy.token;
  Out(fmt::format("kolvi ui: serving {} for {}\n", url, o.common.Target()));

  io.run();
  telescope.Close();
  consumer.join();
  recorder.Stop();
  return signals.signal() ? 128 + signals.signal() : kOk;
}

}  // namespace kolvi_cli::ui
