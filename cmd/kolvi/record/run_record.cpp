#include "run_record.h"

#include <fmt/core.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "client_mode.h"
#include "kolvi/common/asio.h"
#include "kolvi/common/listen.h"
#include "kolvi/common/logger.h"
#include "kolvi/transport/address.h"
#include "kolvi/transport/ws_url.h"
#include "proxy_mode.h"
#include "record_options.h"
#include "recorder.h"
#include "recording_file.h"

namespace kolvi::record {

using tcp = net::ip::tcp;

namespace {

int Fail(const std::string& what, int status = 1) {
  std::fprintf(stderr, "kolvi record: %s\n", what.c_str());
  return status;
}

void Summary(const Recorder& r, std::chrono::steady_clock::duration took) {
  if (!r.file()) return;
  const RecordingFile& f = *r.file();
  double seconds = std::chrono::duration<double>(took).count();
  std::fprintf(stderr,
               "kolvi record: %llu messages recorded in %s over %.1f s (%llu packets, %llu that "
               "are no packet; %llu in, %llu out), none dropped; stopped: %s\n",
               static_cast<unsigned long long>(f.messages()), f.path().c_str(), seconds,
               static_cast<unsigned long long>(f.packets()),
               static_cast<unsigned long long>(f.messages() - f.packets()),
               static_cast<unsigned long long>(r.in()), static_cast<unsigned long long>(r.out()),
               r.why().c_str());
}

}  // namespace

int RunRecord(const std::vector<std::string>& args) {
  auto parsed = ParseRecordOptions(args);
  if (!parsed) {
    std::fprintf(stderr, "kolvi record: %s\n\n", parsed.error().c_str());
    RecordUsage(stderr);
    return 2;
  }
  const RecordOptions& o = *parsed;
  if (o.help) {
    RecordUsage(stdout);
    return 0;
  }

  // The telescope: its control service's URL, and its host for the MJPEG relay.
  std::string urlText, addressText;
  if (o.url) {
    urlText = addressText = *o.url;
  } else {
    auto host = transport::UrlHost(o.address);
    if (!host) return Fail(o.address + ": " + host.error().message(), 2);
    urlText = "ws://" + *host + ":9900/?client_id=" + o.clientID;
    addressText = o.address;
  }
  auto url = transport::ParseWsUrl(urlText);
  if (!url) return Fail(url.error().message(), 2);

  std::optional<net::ip::address> listenAddress;
  if (o.listen) {
    beast::error_code ec;
    listenAddress = net::ip::make_address(o.listen->address, ec);
    if (ec) return Fail("--listen " + o.listen->address + ": not an IP address", 2);
  }

  kolvi_cli::Decoders decoders;
  for (const std::string& pair : o.decode) {
    if (auto added = decoders.Add(pair); !added) return Fail("--as: " + added.error(), 2);
  }
  for (const std::string& path : o.maps) {
    if (auto added = decoders.AddFile(path); !added) return Fail("--map: " + added.error(), 2);
  }

  // Refused before connecting; the creation itself refuses it again (O_EXCL).
  struct stat existing{};
  if (!o.force && ::lstat(o.file.c_str(), &existing) == 0) {
    return Fail(o.file + ": already exists (--force replaces it)");
  }

  net::io_context ioc{1};
  Recorder recorder(std::move(decoders),
                    o.showSecrets ? proto::Secrets::Shown : proto::Secrets::Masked, o.count,
                    [&ioc] { ioc.stop(); });
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code ec, int signal) {
    if (!ec) recorder.Stop(signal == SIGINT ? "SIGINT" : "SIGTERM");
  });
  net::steady_timer limit(ioc);
  if (o.duration) {
    limit.expires_after(*o.duration);
    limit.async_wait([&](beast::error_code ec) {
      if (!ec) recorder.Stop("--duration reached");
    });
  }

  std::optional<Error> dialError;
  tcp::acceptor control(ioc), mjpeg(ioc);
  if (o.listen) {
    auto listening = kolvi::Listen(control, *listenAddress, o.listen->port);
    if (listening) listening = kolvi::Listen(mjpeg, *listenAddress, kMjpegPort);
    if (!listening) return Fail(listening.error());
    auto file = RecordingFile::Create(o.file, o.force);
    if (!file) return Fail(file.error().message());
    recorder.file().emplace(std::move(*file));
    std::string listenText =
        (listenAddress->is_v6() ? "[" + o.listen->address + "]" : o.listen->address) + ":" +
        std::to_string(o.listen->port);
    if (auto ok = recorder.file()->WriteHeader(addressText, "proxy", listenText); !ok) {
      return Fail(ok.error().message());
    }
    ProxyTarget target{url->host, url->port, url->hostHeader, std::nullopt, o.timeout};
    if (o.url) target.target = url->target;
    net::co_spawn(ioc, ServeProxy(control, target, recorder), net::detached);
    net::co_spawn(ioc,
                  ServeTcpRelay(mjpeg, transport::ResolverHost(url->host), kMjpegPort, o.timeout),
                  net::detached);
    std::fprintf(stderr, "kolvi record: proxy on %s (MJPEG on port %u) for %s, recording to %s\n",
                 listenText.c_str(), kMjpegPort, urlText.c_str(), o.file.c_str());
  } else {
    ClientTarget target{*url, urlText, addressText, o.timeout, o.file, o.force};
    net::co_spawn(ioc, RecordAsClient(target, recorder, dialError), net::detached);
  }

  auto start = std::chrono::steady_clock::now();
  ioc.run();
  if (dialError) return Fail(dialError->message());
  Summary(recorder, std::chrono::steady_clock::now() - start);
  if (recorder.failure()) return Fail(recorder.failure()->message());
  return 0;
}

}  // namespace kolvi::record
