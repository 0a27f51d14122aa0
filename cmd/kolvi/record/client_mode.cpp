#include "client_mode.h"

#include <memory>

#include "backoff.h"
#include "liveness.h"
#include "upstream.h"

namespace kolvi::record {

namespace {

// Records what arrives on `ws` until it ends or the run is over; why it ended, or
// nothing when the run is over.
net::awaitable<std::optional<std::string>> RecordUntilDrop(WsStream& ws, Recorder& recorder) {
  auto live = Liveness::Start(ws);
  beast::flat_buffer buffer;
  beast::error_code ec;
  while (!recorder.over()) {
    live->Heard();
    co_await ws.async_read(buffer, Await(ec));
    if (ec) break;
    auto data = buffer.cdata();
    std::string_view raw(static_cast<const char*>(data.data()), data.size());
    recorder.Record(raw, !ws.got_binary(), recording::Direction::In);
    buffer.consume(buffer.size());
  }
  live->Stop();
  if (recorder.over()) co_return std::nullopt;
  co_return live->dead() ? Liveness::Cause() : ec.message();
}

}  // namespace

net::awaitable<void> RecordAsClient(ClientTarget target, Recorder& recorder,
                                    std::optional<Error>& dialError) {
  auto ex = co_await net::this_coro::executor;
  auto ws = std::make_unique<WsStream>(ex);
  if (auto dialed = co_await Dial(*ws, target.url, target.urlText, target.timeout); !dialed) {
    dialError = dialed.error();
    recorder.Stop("the connection could not be opened");
    co_return;
  }
  auto file = RecordingFile::Create(target.file, target.replace);
  if (!file) {
    dialError = file.error();
    recorder.Stop("the recording cannot be created");
    co_return;
  }
  recorder.file().emplace(std::move(*file));
  if (auto ok = recorder.file()->WriteHeader(target.address, "client", ""); !ok) {
    dialError = ok.error();
    recorder.Stop("the recording cannot be written");
    co_return;
  }
  Note("connected to {}", target.urlText);
  net::steady_timer wait(ex);
  kolvi_cli::Retries retries;
  retries.Up();
  while (true) {
    auto why = co_await RecordUntilDrop(*ws, recorder);
    if (!why) co_return;
    if (!target.reconnect) {
      recorder.Stop("the connection ended: " + *why, /*asked=*/false);
      co_return;
    }
    auto cause = "connection closed: " + *why;
    // Dialled again until it answers; a signal, --duration or --count ends the
    // run from the io_context, wherever this waits.
    Note("reconnecting: {}", cause);
    auto downSince = std::chrono::steady_clock::now();
    retries.Down(downSince);
    recorder.LinkDown(nullptr);
    while (true) {
      beast::error_code ec;
      wait.expires_after(retries.Next());
      co_await wait.async_wait(Await(ec));
      ws = std::make_unique<WsStream>(ex);
      if (co_await Dial(*ws, target.url, target.urlText, target.timeout)) break;
    }
    retries.Up();
    auto down = std::chrono::steady_clock::now() - downSince;
    recorder.LinkUp(nullptr);
    Note("reconnected after {:.1f} s, 1 gap", std::chrono::duration<double>(down).count());
    if (auto ok = recorder.file()->WriteGap(cause, down); !ok) {
      recorder.Fail(ok.error());
      co_return;
    }
  }
}

}  // namespace kolvi::record
