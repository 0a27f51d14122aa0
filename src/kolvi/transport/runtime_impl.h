#pragma once
// The io_context behind a Runtime and its threads, made at the first Start (the
// first dial of a client on it), so that a failure to make them is that dial's.
// Private to the library.

#include <expected>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kolvi/common/asio.h"
#include "kolvi/common/error.h"
#include "kolvi/transport/runtime.h"

namespace kolvi::transport {

using Strand = net::strand<net::io_context::executor_type>;

struct Runtime::Impl {
  explicit Impl(unsigned threads) : threads(threads == 0 ? 1 : threads) {}
  ~Impl();

  // Makes the io_context and starts the threads not yet running; from any thread,
  // any number of times.
  std::expected<void, Error> Start();
  // After a Start that succeeded.
  net::io_context& ioc() { return *ioc_; }
  // True on one of this runtime's threads.
  bool OnThread() const { return current == this; }

  const unsigned threads;

 private:
  void run();

  static thread_local const Impl* current;
  std::mutex mu_;
  std::optional<net::io_context> ioc_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::vector<std::thread> running_;
};

}  // namespace kolvi::transport
