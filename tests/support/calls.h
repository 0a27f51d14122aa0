#pragma once
// Calls that could stay stuck, run on threads of their own and waited for with a
// bound, so that a hang fails a case instead of stopping the run.

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace testing_support {

// Runs `f` on a detached thread and hands back its future, which (unlike
// std::async's) does not wait for the call in its destructor. What `f` holds is let
// go before the future is ready, so a caller that holds the last reference once
// the future is ready also destroys the object.
template <typename F>
std::future<std::invoke_result_t<F>> Start(F f) {
  using R = std::invoke_result_t<F>;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  std::thread([promise, f = std::move(f)]() mutable {
    try {
      auto call = std::move(f);
      if constexpr (std::is_void_v<R>) {
        call();
        {
          auto gone = std::move(call);
        }
        promise->set_value();
      } else {
        R result = call();
        {
          auto gone = std::move(call);
        }
        promise->set_value(std::move(result));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }).detach();
  return future;
}

template <typename T>
bool Within(const std::future<T>& f, std::chrono::milliseconds bound) {
  return f.wait_for(bound) == std::future_status::ready;
}

// Polls `done` until it holds or `bound` has passed; whether it held.
template <typename Done>
bool Eventually(Done done, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testing_support
