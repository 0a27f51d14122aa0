#pragma once
// A first-in first-out queue of fixed capacity between one producer that must never
// wait (the connection's reader) and a consumer that waits for the next item.
// Offers to a full queue are refused and counted; the queue is never closed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kolvi {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : ring_(capacity) {}

  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Puts the item at the back unless the queue is full; never waits.
  bool TryPush(T item) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (count_ == ring_.size()) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      ring_[(head_ + count_) % ring_.size()] = std::move(item);
      ++count_;
      wake = waiters_ > 0;
    }
    if (wake) cv_.notify_one();
    return true;
  }

  // Takes the front item, waiting as long as it takes.
  T Pop() {
    std::unique_lock lock(mu_);
    ++waiters_;
    cv_.wait(lock, [this] { return count_ > 0; });
    --waiters_;
    return takeLocked();
  }

  // Takes the front item, waiting at most `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    ++waiters_;
    bool ready = cv_.wait_for(lock, timeout, [this] { return count_ > 0; });
    --waiters_;
    if (!ready) return std::nullopt;
    return takeLocked();
  }

  // Takes the front item if there is one.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (count_ == 0) return std::nullopt;
    return takeLocked();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return count_;
  }

  size_t capacity() const { return ring_.size(); }

  // How many offers were refused because the queue was full.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  T takeLocked() {
    T item = std::move(ring_[head_]);
    ring_[head_] = T{};
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return item;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  int waiters_ = 0;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace kolvi
