#pragma once
// The executor of the connection's stream. A Beast read that finds its message
// already buffered completes through a post; on a plain io_context every such post
// is one trip through the scheduler and one epoll_wait, more than the rest of the
// packet's handling costs. This executor keeps the stream's own posts on the io
// thread in a queue of its own and runs them back to back, up to a batch, before
// handing the thread back to the io_context (so writes, timers and the reactor
// still get their turn). Everything stays on the one io thread and nothing runs
// inline, so the stream sees exactly the never-blocking executor it expects.

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <utility>

#include "common/asio.h"

namespace kolvi::transport {

// The queue behind LinkExecutor; belongs to one io_context and its one thread.
class Trampoline {
 public:
  explicit Trampoline(net::io_context& ioc) : ioc_(ioc) {}

  Trampoline(const Trampoline&) = delete;
  Trampoline& operator=(const Trampoline&) = delete;

  // Called on the io thread before it runs anything of the stream's.
  void BindToThisThread() { thread_ = std::this_thread::get_id(); }

  net::io_context& context() const { return ioc_; }

  template <typename F>
  void Execute(F&& f) {
    if (draining_ && std::this_thread::get_id() == thread_) {
      queue_.emplace_back(std::forward<F>(f));  // runs after the current function
      return;
    }
    net::post(ioc_, [this, f = std::forward<F>(f)]() mutable { run(std::move(f)); });
  }

 private:
  // Functions run in one batch before the io_context gets the thread back.
  static constexpr size_t kBatch = 64;

  template <typename F>
  void run(F&& first) {
    draining_ = true;
    std::forward<F>(first)();
    for (size_t n = 1; n < kBatch && !queue_.empty(); ++n) {
      std::move_only_function<void()> next = std::move(queue_.front());
      queue_.pop_front();
      next();
    }
    draining_ = false;
    if (!queue_.empty()) {
      std::move_only_function<void()> next = std::move(queue_.front());
      queue_.pop_front();
      net::post(ioc_, [this, next = std::move(next)]() mutable { run(std::move(next)); });
    }
  }

  net::io_context& ioc_;
  std::thread::id thread_;
  bool draining_ = false;                              // io thread only
  std::deque<std::move_only_function<void()>> queue_;  // io thread only
};

class LinkExecutor {
 public:
  explicit LinkExecutor(Trampoline& t) noexcept : t_(&t) {}

  net::execution_context& query(net::execution::context_t) const noexcept { return t_->context(); }

  static constexpr net::execution::blocking_t query(net::execution::blocking_t) noexcept {
    return net::execution::blocking_t::never;
  }

  // Work is tracked by the connection's own guard on the io_context, and the
  // relationship and allocator hints change nothing here: each is accepted as is.
  LinkExecutor require(net::execution::blocking_t::never_t) const noexcept { return *this; }
  LinkExecutor require(net::execution::outstanding_work_t::tracked_t) const noexcept {
    return *this;
  }
  LinkExecutor require(net::execution::outstanding_work_t::untracked_t) const noexcept {
    return *this;
  }
  LinkExecutor require(net::execution::relationship_t::fork_t) const noexcept { return *this; }
  LinkExecutor require(net::execution::relationship_t::continuation_t) const noexcept {
    return *this;
  }
  template <typename Alloc>
  LinkExecutor require(net::execution::allocator_t<Alloc>) const noexcept {
    return *this;
  }

  template <typename F>
  void execute(F&& f) const {
    t_->Execute(std::forward<F>(f));
  }

  friend bool operator==(const LinkExecutor& a, const LinkExecutor& b) noexcept {
    return a.t_ == b.t_;
  }
  friend bool operator!=(const LinkExecutor& a, const LinkExecutor& b) noexcept {
    return a.t_ != b.t_;
  }

 private:
  Trampoline* t_;
};

}  // namespace kolvi::transport
