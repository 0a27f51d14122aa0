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
#include <memory>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/asio.h"

namespace kolvi::transport {

// Functions queued on the io thread. The stream's completions are a hundred bytes
// or two each; they are kept inline, in a ring that grows as needed and is reused,
// so that queueing one allocates nothing (a larger function goes to the heap).
class TaskRing {
 public:
  TaskRing() : slots_(kInitial) {}
  TaskRing(const TaskRing&) = delete;
  TaskRing& operator=(const TaskRing&) = delete;
  ~TaskRing() {
    while (!empty()) slots_[mask(head_++)].destroy();
  }

  bool empty() const { return head_ == tail_; }

  template <typename F>
  void push(F&& f) {
    if (tail_ - head_ == slots_.size()) grow();
    slots_[mask(tail_)].emplace(std::forward<F>(f));
    ++tail_;
  }

  // Takes the front function out of the ring and runs it there, so that it may
  // queue more (and grow the ring) while it runs.
  void runFront() {
    Slot current;
    slots_[mask(head_++)].relocateTo(current);
    current.run();
  }

 private:
  static constexpr size_t kInitial = 64;  // a power of two, as every later size
  static constexpr size_t kInline = 256;

  class Slot {
   public:
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { destroy(); }

    template <typename F>
    void emplace(F&& f) {
      using Fn = std::decay_t<F>;
      if constexpr (sizeof(Fn) <= kInline && alignof(Fn) <= alignof(std::max_align_t)) {
        ::new (static_cast<void*>(storage_)) Fn(std::forward<F>(f));
        ops_ = &kInlineOps<Fn>;
      } else {
        ::new (static_cast<void*>(storage_)) Fn*(new Fn(std::forward<F>(f)));
        ops_ = &kHeapOps<Fn>;
      }
    }
    // Moves the function into `to` (empty); this slot is empty after.
    void relocateTo(Slot& to) {
      ops_->relocate(storage_, to.storage_);
      to.ops_ = ops_;
      ops_ = nullptr;
    }
    // Runs the function once and empties the slot.
    void run() {
      const Ops* ops = ops_;
      ops_ = nullptr;
      ops->run(storage_);
    }
    void destroy() {
      if (ops_) ops_->destroy(storage_);
      ops_ = nullptr;
    }

   private:
    struct Ops {
      void (*run)(void*);  // calls, then destroys
      void (*relocate)(void* from, void* to);
      void (*destroy)(void*);
    };
    template <typename Fn>
    static constexpr Ops kInlineOps{[](void* p) {
                                      Fn& f = *static_cast<Fn*>(p);
                                      struct Destroy {
                                        Fn& f;
                                        ~Destroy() { f.~Fn(); }
                                      } destroy{f};
                                      std::move(f)();
                                    },
                                    [](void* from, void* to) {
                                      Fn& f = *static_cast<Fn*>(from);
                                      ::new (to) Fn(std::move(f));
                                      f.~Fn();
                                    },
                                    [](void* p) { static_cast<Fn*>(p)->~Fn(); }};
    template <typename Fn>
    static constexpr Ops kHeapOps{
        [](void* p) {
          std::unique_ptr<Fn> f(*static_cast<Fn**>(p));
          std::move (*f)();
        },
        [](void* from, void* to) { ::new (to) Fn*(*static_cast<Fn**>(from)); },
        [](void* p) { delete *static_cast<Fn**>(p); }};

    alignas(std::max_align_t) std::byte storage_[kInline];
    const Ops* ops_ = nullptr;
  };

  size_t mask(size_t i) const { return i & (slots_.size() - 1); }

  void grow() {
    std::vector<Slot> bigger(slots_.size() * 2);
    size_t n = 0;
    for (; head_ != tail_; ++head_, ++n) slots_[mask(head_)].relocateTo(bigger[n]);
    slots_.swap(bigger);
    head_ = 0;
    tail_ = n;
  }

  std::vector<Slot> slots_;
  size_t head_ = 0, tail_ = 0;  // positions, taken modulo the size
};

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
      queue_.push(std::forward<F>(f));  // runs after the current function
      return;
    }
    net::post(ioc_, [this, f = std::forward<F>(f)]() mutable {
      draining_ = true;
      std::move(f)();
      drain(kBatch - 1);
    });
  }

 private:
  // Functions run in one batch before the io_context gets the thread back.
  static constexpr size_t kBatch = 64;

  // Runs up to `n` queued functions; what is left runs in a later batch.
  void drain(size_t n) {
    for (; n > 0 && !queue_.empty(); --n) queue_.runFront();
    draining_ = false;
    if (!queue_.empty()) {
      net::post(ioc_, [this] {
        draining_ = true;
        drain(kBatch);
      });
    }
  }

  net::io_context& ioc_;
  std::thread::id thread_;
  bool draining_ = false;  // io thread only
  TaskRing queue_;         // io thread only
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
