// kolvi._kolvi: the device link for Python. This part holds the link's objects and
// the waits; the names a Python user sees are given by the .py files of the
// package, which wrap these.
//
// Every wait here runs without the GIL, in slices of kSlice, and takes the GIL
// between slices only to let a signal (Ctrl-C) through as KeyboardInterrupt. No
// callback of the library ever takes the GIL: the link's events go into a queue of
// this module's own, which a Python thread drains.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kolvi/api/client.h"
#include "kolvi/api/commands.h"
#include "kolvi/api/messages.h"
#include "kolvi/api/names.h"
#include "kolvi/common/error.h"
#include "kolvi/mjpeg/reader.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/client.h"
#include "kolvi/transport/reconnecting_client.h"
#include "kolvi/transport/subscription.h"
#include "kolvi/version.h"

namespace py = pybind11;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kolvi::Error;
using kolvi::ErrorKind;
namespace transport = kolvi::transport;

namespace {

// Short enough that Ctrl-C is seen well within 200 ms.
constexpr std::chrono::milliseconds kSlice = 50ms;

const char* KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::None: return "none";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::Closed: return "closed";
    case ErrorKind::NotConnected: return "not_connected";
    case ErrorKind::InvalidAddress: return "invalid_address";
    case ErrorKind::DialFailed: return "dial_failed";
    case ErrorKind::WriteFailed: return "write_failed";
    case ErrorKind::EncodeFailed: return "encode_failed";
    case ErrorKind::DecodeFailed: return "decode_failed";
    case ErrorKind::WouldBlock: return "would_block";
    case ErrorKind::QueueFull: return "queue_full";
    case ErrorKind::Cancelled: return "cancelled";
  }
  return "none";
}

// Set by the package at import: (kind, message, during_connect) -> the exception
// to raise, so that the classes live in Python where users subclass and catch them.
py::object& ErrorFactory() {
  static py::object* factory = new py::object();  // never destroyed: outlives the interpreter
  return *factory;
}

[[noreturn]] void Raise(const std::string& kind, const std::string& message, bool connect = false) {
  if (!ErrorFactory()) throw std::runtime_error(kind + ": " + message);
  py::object exc = ErrorFactory()(kind, message, connect);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

[[noreturn]] void Raise(const Error& error, bool connect = false) {
  Raise(KindName(error.kind()), error.message(), connect);
}

// The deadline `timeout` seconds from now; None is never.
Clock::time_point DeadlineIn(std::optional<double> timeout) {
  if (!timeout) return Clock::time_point::max();
  double s = std::max(0.0, *timeout);
  if (s > 1e9) return Clock::time_point::max();
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

std::chrono::milliseconds Left(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return std::chrono::milliseconds::max();
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// Calls ready(slice) without the GIL until it says true or the deadline passes,
// letting signals through between slices (a pending KeyboardInterrupt is thrown as
// error_already_set). Whether ready said true.
template <typename Ready>
bool WaitInSlices(const Ready& ready, Clock::time_point deadline) {
  for (;;) {
    std::chrono::milliseconds slice = std::min(kSlice, Left(deadline));
    bool done = false;
    {
      py::gil_scoped_release nogil;
      done = ready(slice);
    }
    if (done) return true;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (Clock::now() >= deadline) return false;
  }
}

double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One packet as it reached this module, with the time it did.
struct RawPacket {
  transport::Packet packet;
  double time = 0;
};

// What kolvi.Packet is made of, in one tuple: (cmd, name, module, type, data,
// time, device_id, client_id). One object for Python to make and read instead of
// a wrapper and a call for each field, the cost that counted most for each packet
// of a flood. Needs the GIL.
py::tuple Fields(const transport::Packet& packet, double time) {
  const WsPacket& w = *packet;
  std::string_view name = kolvi::api::CommandName(w.cmd());
  py::object pyName = name.empty() ? py::none() : py::object(py::str(name.data(), name.size()));
  return py::make_tuple(w.cmd(), std::move(pyName), w.module_id(), w.type(), py::bytes(w.data()),
                        time, w.device_id(), w.client_id());
}

// One change of the link's state, as the Python layer reads it.
struct Event {
  std::string state;
  std::optional<std::string> cause;
  unsigned attempt = 0;
  uint64_t drops = 0;
  double downFor = 0;
  std::string down = "none";
  double sinceHeard = 0;
};

// Where the link's threads leave events for Python; the library's callbacks take
// only this queue's lock, never the GIL.
class EventQueue {
 public:
  void Watch() {
    std::lock_guard lock(mu_);
    watched_ = true;
  }
  void Push(Event e) {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      if (e.state == "closed") finished_ = true;
      if (!watched_) return;
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  // The next event within `slice`; nothing on a time-out. `over` tells that none
  // will ever come again.
  std::optional<Event> Pop(std::chrono::milliseconds slice, bool& over) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, slice, [&] { return !events_.empty() || finished_; });
    over = events_.empty() && finished_;
    if (events_.empty()) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  bool watched_ = false;
  bool finished_ = false;
};

Event FromLinkEvent(const transport::LinkEvent& e) {
  Event out;
  std::string name = transport::LinkStateName(e.state);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out.state = name;
  if (e.cause) out.cause = e.cause->message();
  out.attempt = e.attempt;
  out.drops = e.drops;
  out.downFor = std::chrono::duration<double>(e.downFor).count();
  out.down = transport::DownCauseName(e.down);
  out.sinceHeard = std::chrono::duration<double>(e.sinceHeard).count();
  return out;
}

transport::FullQueue ParsePolicy(const std::string& name) {
  if (name == "drop_newest") return transport::FullQueue::DropNewest;
  if (name == "drop_oldest") return transport::FullQueue::DropOldest;
  if (name == "wait") return transport::FullQueue::Wait;
  throw py::value_error("when_full must be \"drop_newest\", \"drop_oldest\" or \"wait\", not \"" +
                        name + "\"");
}

class Sub {
 public:
  explicit Sub(transport::SubscriberQueue q) : q_(std::move(q)) {}

  // The next packet's Fields, or None on a time-out or once closed and empty
  // (closed() tells which).
  py::object Get(std::optional<double> timeout) {
    // A packet that is already there is taken without letting go of the GIL, which
    // would cost more than the pop in a flood: the queue's lock is held only for the
    // pop, and no thread of the library ever waits for the GIL.
    std::optional<transport::Packet> got = q_->TryPop();
    if (got) return Fields(*got, Now());
    WaitInSlices(
        [&](std::chrono::milliseconds slice) {
          got = q_->PopFor(slice);
          return got.has_value() || (q_->closed() && q_->size() == 0);
        },
        DeadlineIn(timeout));
    if (!got) return py::none();
    return Fields(*got, Now());
  }

  void Close() { q_->Close(); }
  bool Closed() const { return q_->closed(); }
  bool Exhausted() const { return q_->closed() && q_->size() == 0; }
  size_t Size() const { return q_->size(); }
  size_t Capacity() const { return q_->capacity(); }
  uint64_t Dropped() const { return q_->dropped(); }
  uint64_t Gaps() const { return q_->gaps(); }

 private:
  transport::SubscriberQueue q_;
};

// A request's end, told by the link's io thread.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::expected<transport::Packet, Error>> result;
  double time = 0;
};

class Link {
 public:
  Link(std::string url, std::string clientID, bool reconnect) : url_(std::move(url)) {
    if (reconnect) {
      rc_ = std::make_unique<transport::ReconnectingClient>(
          std::move(clientID), kolvi::api::DeviceID, url_, transport::ReconnectOptions{},
          [events = events_](const transport::LinkEvent& e) { events->Push(FromLinkEvent(e)); });
    } else {
      plain_ = std::make_unique<transport::Client>(std::move(clientID), kolvi::api::DeviceID);
    }
  }

  ~Link() {
    // Python lets it go with the GIL held; the link's threads never need the GIL.
    // Only a failed lock could throw here, and a destructor has no one to tell
    // but standard error.
    try {
      py::gil_scoped_release nogil;
      CloseNoGil();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kolvi: closing the link: %s\n", e.what());
    } catch (...) {
      std::fputs("kolvi: closing the link failed\n", stderr);
    }
  }

  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  void Connect(std::optional<double> timeout) {
    const auto deadline = DeadlineIn(timeout);
    if (rc_) {
      {
        py::gil_scoped_release nogil;
        rc_->Start();
      }
      bool up = WaitInSlices([&](std::chrono::milliseconds s) { return rc_->WaitConnected(s); },
                             deadline);
      if (up) return;
      if (rc_->State() == transport::LinkState::Closed) Raise("closed", "connection closed", true);
      Raise("timeout", "connect " + url_ + ": not connected within the time allowed", true);
    }
    std::shared_ptr<PlainTry> attempt = StartPlainTry();
    bool done = WaitInSlices(
        [&](std::chrono::milliseconds s) {
          std::unique_lock lock(attempt->mu);
          return attempt->cv.wait_for(lock, s, [&] { return attempt->result.has_value(); });
        },
        deadline);
    if (!done) {
      Raise("timeout", "connect " + url_ + ": not connected within the time allowed", true);
    }
    std::expected<void, Error> result;
    {
      std::lock_guard lock(attempt->mu);
      result = *attempt->result;
    }
    if (!result) Raise(result.error(), true);
  }

  RawPacket Send(uint32_t module, uint32_t cmd, const std::string& data,
                 std::optional<double> timeout) {
    const auto deadline = DeadlineIn(timeout);
    auto pending = std::make_shared<Pending>();
    std::stop_source stop;
    for (;;) {
      if (rc_) {
        // The reconnecting client's requests wait for the link.
        bool up = WaitInSlices([&](std::chrono::milliseconds s) { return rc_->WaitConnected(s); },
                               deadline);
        if (!up) {
          if (rc_->State() == transport::LinkState::Closed) Raise("closed", "connection closed");
          Raise("timeout", "timeout waiting for response to cmd " + std::to_string(cmd) +
                               ": the link did not come back");
        }
      }
      std::expected<void, Error> queued;
      {
        py::gil_scoped_release nogil;
        queued = Client().SendAsync(
            module, cmd, data, Left(deadline),
            [pending](std::expected<transport::Packet, Error> r) {
              {
                std::lock_guard lock(pending->mu);
                pending->result = std::move(r);
                pending->time = Now();
              }
              pending->cv.notify_all();
            },
            stop.get_token());
      }
      if (queued) break;
      // Dropped between the wait and the write: wait for the link again.
      if (rc_ && queued.error().kind() == ErrorKind::NotConnected && Clock::now() < deadline) {
        continue;
      }
      Raise(queued.error());
    }
    try {
      // The library's own time-out ends the request; this wait only lets signals in.
      WaitInSlices(
          [&](std::chrono::milliseconds s) {
            std::unique_lock lock(pending->mu);
            return pending->cv.wait_for(lock, s, [&] { return pending->result.has_value(); });
          },
          Clock::time_point::max());
    } catch (py::error_already_set&) {
      // Interrupted: the request leaves its queue, and the link stays as it was.
      stop.request_stop();
      throw;
    }
    std::lock_guard lock(pending->mu);
    if (!*pending->result) Raise(pending->result->error());
    return RawPacket{**pending->result, pending->time};
  }

  Sub Subscribe(const std::vector<std::pair<uint32_t, uint32_t>>& ranges, size_t capacity,
                const std::string& whenFull) {
    if (capacity == 0) throw py::value_error("capacity must be at least 1");
    transport::SubscribeOptions options;
    for (const auto& [first, last] : ranges) {
      if (first > last) {
        throw py::value_error("range (" + std::to_string(first) + ", " + std::to_string(last) +
                              ") ends before it starts");
      }
      options.cmds.push_back({first, last});
    }
    options.capacity = capacity;
    options.whenFull = ParsePolicy(whenFull);
    if (rc_) return Sub(rc_->Subscribe(std::move(options)));
    return Sub(plain_->Subscribe(std::move(options)));
  }

  std::string State() const {
    if (rc_) {
      std::string name = transport::LinkStateName(rc_->State());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return name;
    }
    switch (plainState_.load()) {
      case Plain::Connecting: return "connecting";
      case Plain::Connected: return "connected";
      case Plain::Closed: return "closed";
    }
    return "closed";
  }

  void WatchEvents() { events_->Watch(); }

  // The next event, waiting at most `timeout`; None on a time-out. `over` in the
  // pair says that no event will come again.
  std::pair<std::optional<Event>, bool> NextEvent(double timeout) {
    std::optional<Event> e;
    bool over = false;
    WaitInSlices(
        [&](std::chrono::milliseconds s) {
          e = events_->Pop(s, over);
          return e.has_value() || over;
        },
        DeadlineIn(timeout));
    return {std::move(e), over};
  }

  void Close() {
    py::gil_scoped_release nogil;
    CloseNoGil();
  }

 private:
  // One Connect of the plain client, on a thread of its own so that the caller can
  // be interrupted; a later connect() takes over a try still going on. The thread
  // then waits for the connection's end to tell it; it takes no lock of Link's.
  struct PlainTry {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::expected<void, Error>> result;
  };
  enum class Plain { Connecting, Connected, Closed };

  static std::shared_ptr<PlainTry> Done(std::expected<void, Error> result) {
    auto t = std::make_shared<PlainTry>();
    t->result = std::move(result);
    return t;
  }

  std::shared_ptr<PlainTry> StartPlainTry() {
    std::lock_guard lock(mu_);
    if (closed_ || plainState_ == Plain::Closed) {
      // The plain client does not dial again once its connection has ended.
      return Done(std::unexpected(Error("connection closed", ErrorKind::Closed)));
    }
    if (plainTry_) {
      std::lock_guard tl(plainTry_->mu);
      if (!plainTry_->result) return plainTry_;  // still going on
      if (*plainTry_->result) return plainTry_;  // connected
    }
    if (dialer_.joinable()) dialer_.join();  // a failed try's thread, at its end
    plainTry_ = std::make_shared<PlainTry>();
    events_->Push({.state = "connecting", .cause = std::nullopt, .attempt = ++tries_});
    dialer_ = std::thread([this, t = plainTry_, attempt = tries_] {
      auto result = plain_->ConnectURL(url_);
      if (result) {
        plainState_ = Plain::Connected;
        events_->Push({.state = "connected", .cause = std::nullopt, .attempt = attempt});
      }
      {
        std::lock_guard tl(t->mu);
        t->result = result;
      }
      t->cv.notify_all();
      if (!result) return;
      Error ended = plain_->Ended().get();
      // Final, as the state says: the subscriptions end too, rather than wait for
      // a connection that this client will not open again.
      (void)plain_->Close();
      if (plainState_.exchange(Plain::Closed) != Plain::Closed) {
        events_->Push({.state = "closed", .cause = ended.message(), .drops = 1});
      }
    });
    return plainTry_;
  }

  void CloseNoGil() {
    if (rc_) {
      rc_->Close();
      return;
    }
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    bool wasClosed = plainState_.exchange(Plain::Closed) == Plain::Closed;
    (void)plain_->Close();
    if (dialer_.joinable()) dialer_.join();
    if (!wasClosed) events_->Push({.state = "closed", .cause = std::nullopt});
  }

  transport::Client& Client() { return rc_ ? rc_->Underlying() : *plain_; }

  const std::string url_;
  std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>();
  std::unique_ptr<transport::ReconnectingClient> rc_;
  std::unique_ptr<transport::Client> plain_;
  std::mutex mu_;  // closed_, tries_, plainTry_, dialer_
  std::atomic<Plain> plainState_{Plain::Connecting};
  bool closed_ = false;
  unsigned tries_ = 0;
  std::shared_ptr<PlainTry> plainTry_;
  std::thread dialer_;
};

// One whole JPEG frame of an MJPEG stream, read on a thread of its own so that
// the wait can be interrupted (Cancel ends it at once).
py::bytes Snapshot(const std::string& url, double timeout) {
  kolvi::mjpeg::ReaderOptions options;
  auto ms = std::chrono::milliseconds(static_cast<int64_t>(std::max(0.0, timeout) * 1000));
  options.connectTimeout = ms;
  options.frameTimeout = ms;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::expected<std::string, Error>> result;
  };
  auto shared = std::make_shared<Shared>();
  auto reader = std::make_shared<kolvi::mjpeg::Reader>(options);
  std::thread worker([=] {
    std::expected<std::string, Error> r;
    if (auto opened = reader->Open(url); !opened) {
      r = std::unexpected(opened.error());
    } else {
      r = reader->NextFrame();
    }
    {
      std::lock_guard lock(shared->mu);
      shared->result = std::move(r);
    }
    shared->cv.notify_all();
  });
  auto ready = [&](std::chrono::milliseconds s) {
    std::unique_lock lock(shared->mu);
    return shared->cv.wait_for(lock, s, [&] { return shared->result.has_value(); });
  };
  try {
    WaitInSlices(ready, Clock::time_point::max());
  } catch (py::error_already_set&) {
    py::gil_scoped_release nogil;
    reader->Cancel();
    worker.join();
    throw;
  }
  {
    py::gil_scoped_release nogil;
    worker.join();
  }
  if (!*shared->result) Raise(shared->result->error());
  return py::bytes(**shared->result);
}

// The command-to-message map for decoding: filled at import, read only after.
kolvi::api::MessageMap& Messages() {
  static kolvi::api::MessageMap* messages = new kolvi::api::MessageMap();  // outlives Python
  return *messages;
}

}  // namespace

PYBIND11_MODULE(_kolvi, m) {
  m.doc() = "The device link's compiled part; use the kolvi package, not this module.";
  m.attr("version") = kolvi::Version();

  m.def("_set_error_factory", [](py::object f) { ErrorFactory() = std::move(f); });

  py::class_<RawPacket>(m, "RawPacket")
      .def_property_readonly("cmd", [](const RawPacket& p) { return p.packet->cmd(); })
      .def_property_readonly("module", [](const RawPacket& p) { return p.packet->module_id(); })
      .def_property_readonly("type", [](const RawPacket& p) { return p.packet->type(); })
      .def_property_readonly("device_id", [](const RawPacket& p) { return p.packet->device_id(); })
      .def_property_readonly("client_id", [](const RawPacket& p) { return p.packet->client_id(); })
      .def_property_readonly("data", [](const RawPacket& p) { return py::bytes(p.packet->data()); })
      .def_readonly("time", &RawPacket::time)
      .def("fields", [](const RawPacket& p) { return Fields(p.packet, p.time); });

  py::class_<Event>(m, "Event")
      .def_readonly("state", &Event::state)
      .def_readonly("cause", &Event::cause)
      .def_readonly("attempt", &Event::attempt)
      .def_readonly("drops", &Event::drops)
      .def_readonly("down_for", &Event::downFor)
      .def_readonly("down", &Event::down)
      .def_readonly("since_heard", &Event::sinceHeard);

  py::class_<Sub>(m, "Sub")
      .def("get", &Sub::Get, py::arg("timeout"))
      .def("close", &Sub::Close)
      .def_property_readonly("closed", &Sub::Closed)
      .def_property_readonly("exhausted", &Sub::Exhausted)
      .def_property_readonly("size", &Sub::Size)
      .def_property_readonly("capacity", &Sub::Capacity)
      .def_property_readonly("dropped", &Sub::Dropped)
      .def_property_readonly("gaps", &Sub::Gaps);

  py::class_<Link>(m, "Link")
      .def(py::init<std::string, std::string, bool>(), py::arg("url"), py::arg("client_id"),
           py::arg("reconnect"))
      .def("connect", &Link::Connect, py::arg("timeout"))
      .def("send", &Link::Send, py::arg("module"), py::arg("cmd"), py::arg("data"),
           py::arg("timeout"))
      .def("subscribe", &Link::Subscribe, py::arg("ranges"), py::arg("capacity"),
           py::arg("when_full"))
      .def_property_readonly("state", &Link::State)
      .def("watch_events", &Link::WatchEvents)
      .def("next_event", &Link::NextEvent, py::arg("timeout"))
      .def("close", &Link::Close);

  m.def("snapshot", &Snapshot, py::arg("url"), py::arg("timeout"));

  m.def("commands", [] {
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const auto& c : kolvi::api::NamedCommands()) out.emplace_back(c.name, c.number);
    return out;
  });
  m.def("command_name", [](uint32_t cmd) -> std::optional<std::string> {
    auto name = kolvi::api::CommandName(cmd);
    if (name.empty()) return std::nullopt;
    return std::string(name);
  });
  // A name as the kolvi command reads it; a ValueError names a few near names.
  m.def("parse_command", [](const std::string& text) {
    auto n = kolvi::api::ParseCommand(text);
    if (!n) throw py::value_error(n.error().message());
    return *n;
  });
  m.def("module_for", [](uint32_t cmd) { return kolvi::api::ModuleIDForCmd(cmd); });
  m.def("module_name", [](uint32_t module) { return std::string(kolvi::api::ModuleName(module)); });
  // The user's map file, as the kolvi command reads it (KOLVI_MAP); called once,
  // at import, before any packet is decoded. The error's text, or None.
  m.def("_load_map", []() -> std::optional<std::string> {
    auto loaded = Messages().AddFileFromEnvironment();
    if (!loaded) return loaded.error().message();
    return std::nullopt;
  });
  // The catalogue message that a packet of this command and type holds, as the
  // kolvi command decodes it (the user's map, what is known, then the guess by
  // name); None when none is known.
  m.def("message_type", [](uint32_t cmd, uint32_t type) -> std::optional<std::string> {
    kolvi::api::Choice c = Messages().FindForType(cmd, type);
    if (c.type == nullptr) return std::nullopt;
    return c.type->name();
  });
}
