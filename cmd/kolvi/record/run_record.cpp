#include "run_record.h"

#include <fmt/core.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>

#include "client_mode.h"
#include "kolvi/common/asio.h"
#include "kolvi/common/listen.h"
#include "kolvi/transport/address.h"
#include "kolvi/transport/ws_url.h"
#include "options.h"
#include "proxy_mode.h"
#include "record_options.h"
#include "recorder.h"
#include "recording_file.h"
#include "watch_stats.h"

namespace kolvi::record {

using tcp = net::ip::tcp;

namespace {

// Returns the status it is given, so a caller can report and leave in one statement. 2 marks bad
// input, 1 the other failures.
int Fail(const std::string& what, int status = 1) {
  Note("{}", what);
  return status;
}

void Summary(const Recorder& r, std::chrono::steady_clock::duration took) {
  if (!r.file()) return;
  const RecordingFile& f = *r.file();
  double seconds = std::chrono::duration<double>(took).count();
  std::optional<double> downNow;
  if (auto down = r.DownNow()) downNow = std::chrono::duration<double>(*down).count();
  std::string gaps = kolvi_cli::GapSummary(
      f.gaps(), std::chrono::duration<double>(f.downInAll()).count(), downNow);
  Note(
      "{} recorded {} {} over {:.1f} s ({}, {} that {} no packet; {} in, {} out), none dropped{}; "
      "stopped: {}",
      Plural(f.messages(), "message", "messages"), f.path() == "standard output" ? "on" : "in",
      f.path(), seconds, Plural(f.packets(), "packet", "packets"), f.messages() - f.packets(),
      f.messages() - f.packets() == 1 ? "is" : "are", r.in(), r.out(), gaps, r.why());
}

// The end of a run: the summary and the exit status.
int Finished(const Recorder& recorder, const std::string& urlText,
             std::chrono::steady_clock::time_point start) {
  if (!recorder.file() && recorder.signal()) {
    // Interrupted before anything was recorded: no file, and a status that says so.
    Note("{} while connecting to {}: nothing recorded", recorder.why(), urlText);
    return 128 + recorder.signal();
  }
  Summary(recorder, std::chrono::steady_clock::now() - start);
  if (recorder.failure()) return Fail(recorder.failure()->message());
  // A recording cut short by the connection's end is not a complete run.
  return recorder.cutShort() ? 1 : 0;
}

}  // namespace

int RunRecord(const std::vector<std::string>& args) {
  auto parsed = ParseRecordOptions(args);
  if (!parsed) {
    Note("{}\n", parsed.error());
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
    if (auto bad = kolvi_cli::CheckAddressOption(o.from, o.address)) return Fail(*bad, 2);
    auto host = transport::UrlHost(o.address);
    if (!host) return Fail(o.address + ": " + host.error().message(), 2);
    urlText = "ws://" + *host + ":9900/?client_id=" + o.clientID;
    addressText = o.address;
  }
  auto url = transport::ParseWsUrl(urlText);
  if (!url) return Fail(o.from + " " + urlText + ": " + url.error().message(), 2);

  std::optional<net::ip::address> listenAddress;
  if (o.listen) {
    beast::error_code ec;
    listenAddress = net::ip::make_address(o.listen->address, ec);
    if (ec) return Fail("--listen " + o.listen->address + ": not an IP address", 2);
  }

  auto decoders = o.maps.Make();
  if (!decoders) return Fail(decoders.error(), 2);

  // Refused before connecting; the creation itself refuses it again (O_EXCL).
  struct stat existing{};
  if (!o.force && o.file != "-" && ::lstat(o.file.c_str(), &existing) == 0) {
    return Fail(o.file + ": already exists (--force replaces it)");
  }

  net::io_context ioc{1};
  Recorder recorder(std::move(*decoders),
                    o.showSecrets ? proto::Secrets::Shown : proto::Secrets::Masked, o.emitDefaults,
                    o.count, [&ioc] { ioc.stop(); });
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code ec, int signal) {
    if (!ec) recorder.Signalled(signal);
  });
  net::steady_timer limit(ioc);
  if (o.duration) {
    limit.expires_after(*o.duration);
    limit.async_wait([&](beast::error_code ec) {
      if (!ec) recorder.Stop("--duration reached");
    });
  }

  tcp::acceptor control(ioc), mjpeg(ioc);
  ProxyPairs pairs;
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
    ProxyTarget target{url->host, url->port, url->hostHeader, std::nullopt, o.timeout, o.reconnect};
    if (o.url) target.target = url->target;
    net::co_spawn(ioc, ServeProxy(control, target, recorder, pairs), net::detached);
    net::co_spawn(ioc,
                  ServeTcpRelay(mjpeg, transport::ResolverHost(url->host), kMjpegPort, o.timeout),
                  net::detached);
    Note("proxy on {} (MJPEG on port {}) for {}, recording to {}", listenText, kMjpegPort, urlText,
         recorder.file()->path());
    auto start = std::chrono::steady_clock::now();
    ioc.run();
    pairs.StopAll();
    return Finished(recorder, urlText, start);
  }
  ClientTarget target{urlText, addressText, o.timeout, o.file, o.force, o.reconnect};
  auto start = std::chrono::steady_clock::now();
  std::optional<Error> dialError;
  RecordAsClient(target, recorder, ioc, dialError);
  if (dialError) return Fail(dialError->message());
  return Finished(recorder, urlText, start);
}

}  // namespace kolvi::record
