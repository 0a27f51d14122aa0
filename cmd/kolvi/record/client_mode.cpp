#include "client_mode.h"

#include "upstream.h"

namespace kolvi::record {

net::awaitable<void> RecordAsClient(ClientTarget target, Recorder& recorder,
                                    std::optional<Error>& dialError) {
  WsStream ws(co_await net::this_coro::executor);
  if (auto dialed = co_await Dial(ws, target.url, target.urlText, target.timeout); !dialed) {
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
  beast::flat_buffer buffer;
  beast::error_code ec;
  while (!recorder.over()) {
    co_await ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      recorder.Stop("the connection ended: " + ec.message(), /*asked=*/false);
      co_return;
    }
    auto data = buffer.cdata();
    std::string_view raw(static_cast<const char*>(data.data()), data.size());
    recorder.Record(raw, !ws.got_binary(), recording::Direction::In);
    buffer.consume(buffer.size());
  }
}

}  // namespace kolvi::record
