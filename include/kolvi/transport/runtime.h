#pragma once
// The threads that clients run on. A program that talks to many telescopes makes
// one Runtime and gives it to every client (ClientOptions::runtime): their
// readers, writes, timers and callbacks then share its threads instead of each
// client keeping an io thread of its own.
//
//   auto runtime = kolvi::transport::Runtime::Create();
//   kolvi::transport::ClientOptions options;
//   options.runtime = runtime;
//   kolvi::transport::Client a("kolvi", 1, options), b("kolvi", 1, options);
//
// The threads start with the first connection dialled on it (a failure to start
// one is that dial's DialFailed) and end when the last handle goes; the clients
// hold one each. One connection's handlers never run at once, whatever the
// number of threads; different connections' may, on different threads. A
// callback of one client holds up the others on a thread it shares with them,
// so callbacks stay short on a shared runtime, as on a client's own thread.

#include <memory>

#include "kolvi/common/export.h"

namespace kolvi::transport {

class KOLVI_EXPORT Runtime {
 public:
  // `threads` of at least 1 (0 counts as 1). Null only when out of memory.
  static std::shared_ptr<Runtime> Create(unsigned threads = 1);
  // Waits for its threads: never let the last handle go on one of them (a
  // client is not destroyed from a callback either).
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  unsigned Threads() const;

  // The library's side of it.
  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit Runtime(unsigned threads);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kolvi::transport
