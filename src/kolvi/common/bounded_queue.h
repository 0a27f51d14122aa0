#pragma once
// A first-in first-out queue of fixed capacity between producers that must never
// wait (the connection's reader) and consumers that wait for the next item.
// Offers to a full queue are refused and counted. Closing the queue refuses every
// later offer and wakes the consumers that wait; what it holds can still be taken.
//
// The ring is lock-free (a sequence number per slot, so any number of producers
// and consumers may use it). A consumer that finds it empty sleeps on a condition
// variable, after a short spin only while items have been coming microseconds
// apart (common/adaptive_spin.h); a producer takes the lock and wakes it only
// when someone sleeps, so a consumer that keeps up with a busy flow costs no
// system call per item.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kolvi/common/adaptive_spin.h"
#include "kolvi/common/deadline.h"

namespace kolvi {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity),
        slots_(capacity_ < 2 ? 2 : capacity_),
        cells_(std::make_unique<Cell[]>(slots_)) {
    for (size_t i = 0; i < slots_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }

  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Puts the item at the back unless the queue is full; never waits.
  bool TryPush(T item) {
    if (closed()) return false;
    if (!enqueue(item)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    wakeSleepers();
    return true;
  }

  // Puts the item at the back unless the queue is full or closed; a refused item
  // stays with the caller and is not counted as dropped. Never waits.
  bool TryPushKeeping(T& item) {
    if (closed() || !enqueue(item)) return false;
    wakeSleepers();
    return true;
  }

  // Puts the item at the back; when the queue is full, the front item is taken out
  // for it and handed back (the caller may count or report it). Meant for one
  // producer: with several, an item may be refused as TryPush would.
  bool PushEvicting(T item, std::optional<T>& evicted) {
    if (closed()) return false;
    while (!enqueue(item)) {
      if (!evicted && dequeue(evicted)) continue;
      if (!evicted) continue;  // a consumer took the front first: try again
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (evicted) dropped_.fetch_add(1, std::memory_order_relaxed);
    wakeSleepers();
    return true;
  }

  // Takes the front item, waiting as long as it takes; nothing once the queue is
  // closed and empty.
  std::optional<T> Pop() { return take(nullptr); }

  // Takes the front item, waiting at most `timeout` (saturated: a time-out past
  // the clock's range waits forever).
  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    auto deadline = DeadlineAfter(timeout);
    return take(&deadline);
  }

  // Refuses every later offer and wakes every consumer that waits.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }

  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Takes the front item if there is one.
  std::optional<T> TryPop() {
    std::optional<T> out;
    dequeue(out);
    return out;
  }

  size_t size() const {
    size_t head = head_.load(std::memory_order_acquire);
    size_t tail = tail_.load(std::memory_order_acquire);
    return tail > head ? tail - head : 0;
  }

  size_t capacity() const { return capacity_; }

  // How many offers were refused because the queue was full.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  // A cache line each, so that the producer filling one slot and the consumer
  // emptying the one before do not contend for the same line.
  struct alignas(64) Cell {
    std::atomic<size_t> seq;
    T value{};
  };

  // Wakes a consumer that sleeps, so that it sees the items pushed so far.
  void wakeSleepers() {
    // Pairs with the fence in take(): either the sleeper sees the items or this
    // sees the sleeper.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (int sleeping = sleepers_.load(std::memory_order_relaxed); sleeping > 0) notify(sleeping);
  }

  void notify(int sleeping) {
    {
      std::lock_guard lock(mu_);
    }
    // Several items may be waiting, one for each sleeper.
    if (sleeping == 1) {
      cv_.notify_one();
    } else {
      cv_.notify_all();
    }
  }

  bool enqueue(T& item) {
    size_t pos = tail_.load(std::memory_order_relaxed);
    while (true) {
      Cell& cell = cells_[pos % slots_];
      size_t seq = cell.seq.load(std::memory_order_acquire);
      auto diff = static_cast<std::ptrdiff_t>(seq - pos);
      if (diff == 0) {
        // A ring of one slot could not tell full from free, so a queue of one has
        // two and refuses the second item here.
        if (capacity_ < slots_ && pos - head_.load(std::memory_order_acquire) >= capacity_) {
          return false;
        }
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          cell.value = std::move(item);
          cell.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // the slot still holds the item of one round ago: full
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  bool dequeue(std::optional<T>& out) {
    size_t pos = head_.load(std::memory_order_relaxed);
    while (true) {
      Cell& cell = cells_[pos % slots_];
      size_t seq = cell.seq.load(std::memory_order_acquire);
      auto diff = static_cast<std::ptrdiff_t>(seq - (pos + 1));
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          out.emplace(std::move(cell.value));
          cell.value = T{};
          cell.seq.store(pos + slots_, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // empty
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // Takes an item, sleeping until one comes or the deadline (if any) passes.
  std::optional<T> take(const std::chrono::steady_clock::time_point* deadline) {
    std::optional<T> out;
    if (dequeue(out) || closed()) return out;
    auto start = std::chrono::steady_clock::now();
    if (spin_.Spin([&] { return dequeue(out) || closed(); })) {
      spin_.Record(std::chrono::steady_clock::now() - start);
      return out;
    }
    sleep(out, deadline);
    spin_.Record(std::chrono::steady_clock::now() - start);
    return out;
  }

  void sleep(std::optional<T>& out, const std::chrono::steady_clock::time_point* deadline) {
    std::unique_lock lock(mu_);
    sleepers_.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    while (!dequeue(out) && !closed()) {
      if (!deadline) {
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout) {
        dequeue(out);
        break;
      }
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

  const size_t capacity_;
  const size_t slots_;  // the ring's cells: the capacity, but at least two
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<size_t> head_{0};  // next position to take
  alignas(64) std::atomic<size_t> tail_{0};  // next position to fill
  alignas(64) std::atomic<int> sleepers_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // only for sleeping and waking
  std::condition_variable cv_;
  AdaptiveSpin spin_;  // the consumers' history of waits
};

}  // namespace kolvi
