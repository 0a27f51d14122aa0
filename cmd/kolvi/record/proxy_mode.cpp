#include "proxy_mode.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "access.h"
#include "client_mode.h"
#include "kolvi/common/listen.h"
#include "kolvi/transport/reconnecting_client.h"
#include "link_news.h"

namespace kolvi::record {

using tcp = net::ip::tcp;
using WsStream = websocket::stream<beast::tcp_stream>;

namespace {

std::string Peer(const tcp::socket& s) {
  beast::error_code ec;
  auto e = s.remote_endpoint(ec);
  if (ec) return "?";
  return (e.address().is_v6() ? "[" + e.address().to_string() + "]" : e.address().to_string()) +
         ":" + std::to_string(e.port());
}

// Told once, from any thread, to a coroutine on the io_context that waits for it.
class Signal {
 public:
  explicit Signal(const net::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  // From any thread; the Signal must live until the post has run.
  void Fire(std::shared_ptr<void> keep) {
    net::post(timer_.get_executor(), [this, keep = std::move(keep)] {
      fired_ = true;
      timer_.cancel();
    });
  }
  net::awaitable<void> Wait() {
    beast::error_code ec;
    if (!fired_) co_await timer_.async_wait(Await(ec));
  }

 private:
  using Clock = std::chrono::steady_clock;
  net::steady_timer timer_;
  bool fired_ = false;  // on the io_context
};

// Packets waiting to be passed on before the telescope's link is held back, and
// the most handed to the io_context at once.
constexpr size_t kPairQueued = 4096;
constexpr size_t kPairBatch = 64;
constexpr std::chrono::milliseconds kPairIdleWait{20};

// One proxied client and its link to the telescope, a library client that is
// dialled again when the link is lost while the client stays. The telescope's
// messages are taken from a Wait subscription by a thread of the pair's own
// (`pump`), which hands them to the io_context in batches and waits for each
// batch to be recorded and written to the client: a client that reads slowly
// holds the telescope back through TCP, end to end, and nothing is lost.
}  // namespace

struct ProxyPair : std::enable_shared_from_this<ProxyPair> {
  ProxyPair(WsStream client, std::string peer, std::shared_ptr<void> slot, Recorder& recorder,
            bool reconnect)
      : slot(std::move(slot)),
        client(std::move(client)),
        peer(std::move(peer)),
        recorder(recorder),
        news(reconnect, this->peer),
        dialed(this->client.get_executor()) {}
  ~ProxyPair() {
    // Joined by Ended or ProxyPairs::StopAll; never left running.
    if (pump.joinable()) {
      if (pump.get_id() == std::this_thread::get_id()) {
        pump.detach();
      } else {
        pump.join();
      }
    }
  }
  ProxyPairs* pairs = nullptr;  // that holds it while it lasts

  std::shared_ptr<void> slot;  // of the proxy's count of clients
  WsStream client;
  const std::string peer;
  Recorder& recorder;  // on the io_context only
  LinkNews news;
  std::unique_ptr<transport::ReconnectingClient> telescope;
  transport::SubscriberQueue queue;
  transport::SubscriberQueue bell;       // rings once `queue` has a packet (Doorbell)
  std::atomic<uint64_t> notPassedOn{0};  // the client's messages while the link was down
  Signal dialed;                         // the first dial's end, told by the pump
  bool firstUp = false;                  // how it ended; read once `dialed` is told
  bool clientGone = false;               // on the io_context

  // The pump's thread and what it waits for.
  std::thread pump;
  std::mutex mu;
  std::condition_variable changed;
  bool go = false;      // the client is accepted: pass the telescope's messages on
  bool stop = false;    // the pair is over: let the telescope's link go
  bool finish = false;  // with stop: end it with a closing handshake
  bool batchDone = false;
  bool batchOk = false;

  struct Gap {
    std::string cause;
    std::chrono::milliseconds down;
  };
  using Item = std::variant<Gap, transport::Packet>;

  void Stop(bool closingHandshake) {
    {
      std::lock_guard lock(mu);
      stop = true;
      finish = finish || closingHandshake;
    }
    changed.notify_all();
  }
  bool stopped() {
    std::lock_guard lock(mu);
    return stop;
  }
  void Join() {
    if (pump.joinable() && pump.get_id() != std::this_thread::get_id()) pump.join();
  }

  void Pump();
  bool Hand(std::vector<Item> items);
  net::awaitable<void> Pass(std::vector<Item> items);
  void Ended();
};

void ProxyPairs::insert(std::shared_ptr<ProxyPair> pair) {
  pair->pairs = this;
  live_.insert(std::move(pair));
}

void ProxyPairs::erase(ProxyPair* pair) {
  for (auto it = live_.begin(); it != live_.end(); ++it) {
    if (it->get() == pair) {
      live_.erase(it);
      return;
    }
  }
}

void ProxyPairs::StopAll() {
  for (const auto& pair : live_) pair->Stop(false);
  for (const auto& pair : live_) pair->Join();
  live_.clear();
}

ProxyPairs::~ProxyPairs() { StopAll(); }

// The pump's thread: the first dial's end, then the telescope's messages until
// the link ends for good, the client goes or the run ends.
void ProxyPair::Pump() {
  while (true) {
    auto first = news.WaitFirst(std::chrono::milliseconds(20));
    if (first) {
      firstUp = *first;
      break;
    }
    if (stopped()) break;
  }
  dialed.Fire(shared_from_this());
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [this] { return go || stop; });
  }
  if (firstUp && !stopped()) {
    auto goOn = [this] { return !stopped(); };
    std::vector<Item> items;
    while (!stopped()) {
      if (queue->size() == 0) {
        auto gaps = news.TakeGaps(queue->gaps(), false, goOn);
        for (const auto& g : gaps.value_or(std::vector<LinkNews::Gap>{})) {
          items.emplace_back(Gap{g.cause, *g.down});
        }
        if (!items.empty() && !Hand(std::move(items))) break;
        items.clear();
        if (queue->closed() && queue->size() == 0) break;
        if (queue->size() == 0) (void)bell->PopFor(kPairIdleWait);
        continue;
      }
      // While a packet waits, gaps() counts exactly the gaps before it.
      while (items.size() < kPairBatch && queue->size() > 0) {
        auto gaps = news.TakeGaps(queue->gaps(), true, goOn);
        if (!gaps) break;
        for (const auto& g : *gaps) items.emplace_back(Gap{g.cause, *g.down});
        if (auto p = queue->TryPop()) items.emplace_back(std::move(*p));
      }
      if (!Hand(std::move(items))) break;
      items.clear();
    }
  }
  // No more from the telescope: let its link go, in order when the client
  // closed in order.
  bool inOrder = false;
  {
    std::lock_guard lock(mu);
    inOrder = finish;
  }
  news.Quiet();
  if (inOrder) (void)telescope->Underlying().Finish();
  telescope->Close();
  net::post(client.get_executor(), [self = shared_from_this()] { self->Ended(); });
}

// Hands the items to the io_context and waits until they are recorded and
// written; false when the client, the link or the run is over.
bool ProxyPair::Hand(std::vector<Item> items) {
  {
    std::lock_guard lock(mu);
    batchDone = false;
  }
  net::co_spawn(client.get_executor(), Pass(std::move(items)), net::detached);
  std::unique_lock lock(mu);
  changed.wait(lock, [this] { return batchDone || stop; });
  return batchDone && batchOk && !stop;
}

// On the io_context: each gap's line, each message recorded and passed on to the
// client as it came (text or binary).
net::awaitable<void> ProxyPair::Pass(std::vector<Item> items) {
  auto self = shared_from_this();
  bool ok = !clientGone;
  beast::error_code ec;
  for (Item& item : items) {
    if (!ok) break;
    if (auto* gap = std::get_if<Gap>(&item)) {
      if (auto written = recorder.file()->WriteGap(gap->cause, gap->down, peer); !written) {
        recorder.Fail(written.error());
        ok = false;
      }
      continue;
    }
    auto frame = transport::PacketFrame(std::get<transport::Packet>(item));
    if (!frame) continue;
    if (!recorder.Record(frame->bytes, frame->text, recording::Direction::In)) {
      ok = false;
      break;
    }
    client.binary(!frame->text);
    co_await client.async_write(net::buffer(frame->bytes.data(), frame->bytes.size()), Await(ec));
    if (ec || clientGone) ok = false;
  }
  {
    std::lock_guard lock(mu);
    batchDone = true;
    batchOk = ok;
  }
  changed.notify_all();
}

// On the io_context, once the pump is over: the client is told how the
// telescope's link ended, unless it left first.
void ProxyPair::Ended() {
  Join();
  recorder.LinkUp(this);
  auto self = shared_from_this();  // past the registry's hold
  if (pairs) pairs->erase(this);
  if (clientGone) return;
  clientGone = true;
  beast::error_code ec;
  if (auto by = news.EndedBy()) {
    if (by->code() == std::error_code(beast::error_code(websocket::error::closed))) {
      // The telescope ended it on purpose; the client gets a close frame too.
      client.async_close(websocket::close_code::normal,
                         [self = shared_from_this()](beast::error_code) {});
      return;
    }
    Note("client {}: {}", peer, by->message());
  }
  beast::get_lowest_layer(client).close();
}

namespace {

// The client's messages to the telescope, recorded and passed on as they came.
// While the telescope's link is down they are not passed on (there is nothing to
// take them; the client's requests time out as they would against a lost link)
// but the client is still read, so that its pings are answered and its leaving is
// seen. A close frame from the client ends the telescope's link with a closing
// handshake; any other end lets it go at once.
net::awaitable<void> FromClient(std::shared_ptr<ProxyPair> pair) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  while (true) {
    co_await pair->client.async_read(buffer, Await(ec));
    if (ec || pair->clientGone) break;
    auto data = buffer.cdata();
    std::string raw(static_cast<const char*>(data.data()), data.size());
    buffer.consume(buffer.size());
    bool text = pair->client.got_text();
    if (pair->recorder.over()) break;
    auto signal = std::make_shared<Signal>(pair->client.get_executor());
    auto queued = pair->telescope->Underlying().SendFrameAsync(
        raw, text, [signal](std::expected<void, Error>) { signal->Fire(signal); });
    if (!queued) {
      ++pair->notPassedOn;
      continue;
    }
    if (!pair->recorder.Record(raw, text, recording::Direction::Out)) break;
    co_await signal->Wait();  // one at a time, as the client sends them
  }
  bool inOrder = ec == websocket::error::closed;
  pair->clientGone = true;
  pair->Stop(inOrder);
}

net::awaitable<void> Refuse(beast::tcp_stream& stream, http::status status, std::string text) {
  beast::error_code ec;
  http::response<http::string_body> response{status, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(text) + "\n";
  response.keep_alive(false);
  response.prepare_payload();
  stream.expires_after(std::chrono::seconds(10));
  co_await http::async_write(stream, response, Await(ec));
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

net::awaitable<void> Session(tcp::socket socket, ProxyTarget target, Recorder& recorder,
                             kolvi_cli::ui::AccessPolicy access, std::shared_ptr<void> slot,
                             ProxyPairs& pairs) {
  std::string peer = Peer(socket);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> upgrade;
  beast::error_code ec;
  stream.expires_after(std::chrono::seconds(10));
  co_await http::async_read(stream, buffer, upgrade, Await(ec));
  if (ec) co_return;
  stream.expires_never();
  if (!websocket::is_upgrade(upgrade)) {
    co_return co_await Refuse(stream, http::status::bad_request, "a WebSocket upgrade only");
  }
  auto sv = [](beast::string_view v) { return std::string_view(v.data(), v.size()); };
  kolvi_cli::ui::AccessVerdict verdict =
      kolvi_cli::ui::CheckAccess(access, {.method = sv(upgrade.method_string()),
                                          .target = sv(upgrade.target()),
                                          .host = sv(upgrade[http::field::host]),
                                          .origin = sv(upgrade[http::field::origin]),
                                          .cookie = {},
                                          .upgrade = true});
  if (verdict.status != 200) {
    Note("client {}: refused: {}", peer, verdict.reason);
    co_return co_await Refuse(stream, http::status::forbidden, verdict.reason);
  }
  std::string urlText =
      "ws://" + target.hostHeader + target.target.value_or(std::string(upgrade.target()));
  auto pair = std::make_shared<ProxyPair>(WsStream(std::move(stream)), peer, std::move(slot),
                                          recorder, target.reconnect);
  transport::ReconnectOptions options;
  options.client = RecorderLinkOptions(target.timeout);
  ProxyPair* raw = pair.get();
  pair->telescope = std::make_unique<transport::ReconnectingClient>(
      "kolvi", 1, urlText, options, [raw](const transport::LinkEvent& e) { raw->news.Heard(e); });
  pair->news.Watch(*pair->telescope);
  // A close frame from the telescope is passed on, not dialled again.
  pair->news.endsOn = [](const Error& cause) {
    return cause.code() == std::error_code(beast::error_code(websocket::error::closed));
  };
  pair->news.onChange = [raw, ex = pair->client.get_executor()](bool down) {
    // Told by the link's own thread, which never outlives the pair's use of it;
    // weak all the same, so that news during the pair's end finds nothing.
    auto self = raw->weak_from_this().lock();
    if (!self) return;
    net::post(ex, [self, down] {
      if (down) {
        self->recorder.LinkDown(self.get());
      } else {
        self->recorder.LinkUp(self.get());
      }
    });
  };
  pair->news.backNote = [raw] {
    uint64_t lost = raw->notPassedOn.exchange(0);
    if (lost == 0) return std::string();
    return ", " + Plural(lost, "message", "messages") + " from the client not passed on";
  };
  transport::SubscribeOptions every;
  every.capacity = kPairQueued;
  every.whenFull = transport::FullQueue::Wait;
  every.undecodable = true;
  pair->queue = pair->telescope->Subscribe(every);
  pair->bell = pair->telescope->Subscribe(Doorbell());
  pair->telescope->Start();
  try {
    pair->pump = std::thread([raw] { raw->Pump(); });
  } catch (const std::system_error& e) {
    Note("client {}: {}", peer, e.what());
    pair->telescope->Close();
    co_return;
  }
  pairs.insert(pair);
  co_await pair->dialed.Wait();
  if (!pair->firstUp) {
    pair->clientGone = true;
    pair->Stop(false);
    Error why = pair->news.FirstFailure();
    Note("client {}: {}", peer, why.message());
    co_return co_await Refuse(pair->client.next_layer(), http::status::bad_gateway, why.message());
  }
  // Small messages go on at once, as they came, not held back for more.
  beast::get_lowest_layer(pair->client).socket().set_option(tcp::no_delay(true), ec);
  // The client is pinged as the telescope's link is: a client that vanished is
  // let go after 15 s of silence, and one that only listens is never cut off.
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = options.client.deadLinkTimeout;
  timeouts.keep_alive_pings = true;
  pair->client.set_option(timeouts);
  pair->client.read_message_max(kLargestMessage);
  pair->client.auto_fragment(false);
  co_await pair->client.async_accept(upgrade, Await(ec));
  if (ec) {
    pair->clientGone = true;
    pair->Stop(false);
    co_return;
  }
  Note("client {} connected on to {}", peer, urlText);
  {
    std::lock_guard lock(pair->mu);
    pair->go = true;
  }
  pair->changed.notify_all();
  net::co_spawn(pair->client.get_executor(), FromClient(pair), net::detached);
}

// Copies bytes one way until end of file, then ends the other side's sending.
struct Sockets {
  tcp::socket client;
  tcp::socket upstream;
  std::shared_ptr<void> slot;  // of the relay's count of clients
};

net::awaitable<void> Copy(std::shared_ptr<Sockets> sockets, bool forward) {
  tcp::socket& from = forward ? sockets->client : sockets->upstream;
  tcp::socket& to = forward ? sockets->upstream : sockets->client;
  std::array<char, 16384> chunk;
  beast::error_code ec;
  while (true) {
    size_t n = co_await from.async_read_some(net::buffer(chunk), Await(ec));
    if (n > 0) {
      beast::error_code wec;
      co_await net::async_write(to, net::buffer(chunk.data(), n), Await(wec));
      if (wec) break;
    }
    if (ec == net::error::eof) {
      to.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    if (ec) break;
  }
  // A reset or a failed write: both sides end.
  beast::error_code ignored;
  from.close(ignored);
  to.close(ignored);
}

net::awaitable<void> Relay(tcp::socket client, std::string host, uint16_t port,
                           std::chrono::milliseconds timeout, std::shared_ptr<void> slot) {
  beast::error_code ec;
  tcp::resolver resolver(client.get_executor());
  auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), Await(ec));
  if (ec) co_return;
  beast::tcp_stream upstream(client.get_executor());
  upstream.expires_after(timeout);
  co_await upstream.async_connect(endpoints, Await(ec));
  if (ec) {
    Note("MJPEG relay to {}:{}: {}", host, port, ec.message());
    co_return;
  }
  auto sockets = std::make_shared<Sockets>(
      Sockets{std::move(client), upstream.release_socket(), std::move(slot)});
  auto ex = co_await net::this_coro::executor;
  net::co_spawn(ex, Copy(sockets, true), net::detached);
  net::co_spawn(ex, Copy(sockets, false), net::detached);
}

// Accepts until the acceptor closes, handing each connection and its slot to
// `serve`; past the cap a connection is turned away, and while descriptors or
// memory run short the loop pauses instead of spinning.
template <class Serve>
net::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, std::string_view what, Serve serve) {
  ConnectionSlots slots(kMaxProxyClients);
  net::steady_timer pause(acceptor.get_executor());
  bool full = false;
  while (true) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(Await(ec));
    if (ec && AcceptMustPause(ec)) {
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(Await(ec));
      if (ec || !acceptor.is_open()) co_return;
      continue;
    }
    if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    auto slot = slots.Take();
    if (!slot) {
      if (!full)
        Note("{}: {} clients connected; refusing more until some leave", what, slots.max());
      full = true;
      TurnAway(socket);
      continue;
    }
    if (slots.used() < slots.max() / 2) full = false;
    net::co_spawn(acceptor.get_executor(), serve(std::move(socket), std::move(slot)),
                  net::detached);
  }
}

}  // namespace

net::awaitable<void> ServeProxy(tcp::acceptor& acceptor, ProxyTarget target, Recorder& recorder,
                                ProxyPairs& pairs) {
  beast::error_code ec;
  tcp::endpoint local = acceptor.local_endpoint(ec);
  const kolvi_cli::ui::AccessPolicy access =
      kolvi_cli::ui::ListenPolicy(local.address().to_string(), local.port(), "");
  co_await AcceptLoop(acceptor, "proxy", [&](tcp::socket socket, std::shared_ptr<void> slot) {
    return Session(std::move(socket), target, recorder, access, std::move(slot), pairs);
  });
}

net::awaitable<void> ServeTcpRelay(tcp::acceptor& acceptor, std::string host, uint16_t port,
                                   std::chrono::milliseconds timeout) {
  co_await AcceptLoop(acceptor, "MJPEG relay", [&](tcp::socket socket, std::shared_ptr<void> slot) {
    return Relay(std::move(socket), host, port, timeout, std::move(slot));
  });
}

}  // namespace kolvi::record
