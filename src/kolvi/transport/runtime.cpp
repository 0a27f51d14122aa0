// A Runtime's threads: started on demand, each running the io_context until the
// runtime goes. An exception that escapes a handler is logged and the thread
// goes on, so that one connection's fault never ends the others' thread.

#include "kolvi/transport/runtime_impl.h"

#include <fmt/core.h>

#include <new>

#include "kolvi/common/logger.h"

namespace kolvi::transport {

thread_local const Runtime::Impl* Runtime::Impl::current = nullptr;

std::shared_ptr<Runtime> Runtime::Create(unsigned threads) {
  try {
    return std::shared_ptr<Runtime>(new Runtime(threads));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>(threads)) {}

Runtime::~Runtime() = default;

unsigned Runtime::Threads() const { return impl_->threads; }

std::expected<void, Error> Runtime::Impl::Start() {
  std::lock_guard lock(mu_);
  if (running_.size() == threads) return {};
  try {
    // The io_context takes descriptors of its own (an eventfd, an epoll
    // instance): Asio throws when there are none left.
    if (!ioc_) {
      ioc_.emplace(static_cast<int>(threads));
      work_.emplace(ioc_->get_executor());
    }
    while (running_.size() < threads) running_.emplace_back([this] { run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(Error(fmt::format("start the connection's thread: {}", e.what()),
                                 e.code(), ErrorKind::DialFailed));
  } catch (const std::exception& e) {
    return std::unexpected(
        Error(fmt::format("start the connection's thread: {}", e.what()), ErrorKind::DialFailed));
  }
  return {};
}

void Runtime::Impl::run() {
  current = this;
  while (true) {
    try {
      ioc_->run();
      return;
    } catch (const std::exception& e) {
      log::Printf("[WS] exception on the connection's thread: {}", e.what());
    } catch (...) {
      log::Printf("[WS] exception on the connection's thread");
    }
  }
}

Runtime::Impl::~Impl() {
  std::vector<std::thread> running;
  {
    std::lock_guard lock(mu_);
    work_.reset();
    if (ioc_) ioc_->stop();
    running.swap(running_);
  }
  for (auto& t : running) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // let go on its own thread: a misuse, but not a deadlock
    } else {
      t.join();
    }
  }
}

}  // namespace kolvi::transport
