// kolvi ui: the link, the page's model, the camera relay and the server, wired
// together; the server and every push run on one io thread.

#include "run_ui.h"

#include <fmt/core.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

// Rearms itself from its own handler, so ticks never overlap. At up to four messages a tick, these
// alone fill a queue of 256 in about 64 ticks, or 16 seconds, when nothing is being written out.
// The timer and the context are held by reference and must outlive the running loop.
void SchedulePush(net::steady_timer& timer, UiContext& c) {
  timer.expires_after(kPushEvery);
  timer.async_wait([&timer, &c](beast::error_code ec) {
    // A cancelled wait ends the chain.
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
  // Said now, not when Start is pressed on the page.
  if (auto ok = CheckRecordDir(o.recordDir); !ok) return Fail(kBadInput, "ui: " + ok.error());

  net::io_context io;
  StopOnSignal signals([&io] { net::post(io, [&io] { io.stop(); }); });

  Model model(o.common.Target(), o.logSize);
  UiRecorder recorder(o.recordDir, o.common.Target());
  MjpegRelay relay(io, o.StreamUrl(),
                   {.connectTimeout = o.common.timeout, .frameTimeout = o.common.timeout});
  transport::ReconnectOptions link;
  link.client.handshakeTimeout = o.common.connectTimeout;  // --connect-timeout
  transport::ReconnectingClient telescope(
      o.common.clientID, api::DeviceID, o.ControlUrl(), link,
      [&model](const transport::LinkEvent& e) { model.OnLink(e); });
  PushHub hub;
  UiContext context{io, model, relay, telescope, recorder, hub, o.common.timeout};

  AccessPolicy policy = ListenPolicy(o.listenAddress.to_string(), o.listenPort,
                                     o.TokenNeeded() ? NewToken() : std::string());
  HttpServer server(context, policy);
  if (auto ok = server.Listen(o.listenAddress, o.listenPort); !ok) {
    return Fail(kConnectionFailed, "ui: " + ok.error());
  }

  // Every packet: when the model or the recording falls behind, the link's reader
  // waits for them (TCP holds the telescope back). The consumer below never waits
  // for a reply (the page's requests go out with SendAsync); what the page is
  // shown of the log past its pushes is counted there as passed over.
  auto packets = telescope.Subscribe(
      {.cmds = {}, .capacity = kPacketQueue, .whenFull = transport::FullQueue::Wait, .onDrop = {}});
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

  std::string query = policy.token.empty() ? std::string() : "?token=" + policy.token;
  std::vector<std::string> urls;
  if (o.listenAddress.is_unspecified()) {
    // Every address and name of the machine's that a browser elsewhere can open.
    for (const std::string& host : OwnHosts()) {
      bool v6 = host.starts_with('[');
      if (host == "localhost" || host.ends_with(".local") || (v6 && o.listenAddress.is_v4()) ||
          host.starts_with("[fe80:")) {
        continue;
      }
      urls.push_back(fmt::format("http://{}:{}/{}", host, o.listenPort, query));
    }
  }
  if (urls.empty()) urls.push_back("http://" + o.HostPort() + "/" + query);
  std::string text = fmt::format("kolvi ui: serving {} for {}\n", urls.front(), o.common.Target());
  for (size_t i = 1; i < urls.size(); ++i) text += fmt::format("kolvi ui: or {}\n", urls[i]);
  // A user who cannot see the URL cannot open the page.
  bool shown = Out(text);

  if (shown) io.run();
  telescope.Close();
  consumer.join();
  recorder.Stop();
  // SIGINT and SIGTERM are how a server is ended: the run ended as asked.
  return shown ? kOk : OutFailed("ui");
}

}  // namespace kolvi_cli::ui
