// One received message through the dispatcher: decoded once, then handed to a
// waiting request or offered to subscriber queues.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/dispatcher.h"

namespace {

using namespace kolvi::transport;

std::string Message(uint32_t cmd, uint32_t type) {
  WsPacket p;
  p.set_major_version(kolvi::transport::WsMajorVersion);
  p.set_minor_version(kolvi::transport::WsMinorVersion);
  p.set_device_id(1);
  p.set_module_id(9);
  p.set_cmd(cmd);
  p.set_type(type);
  p.set_data(std::string(16, 'x'));
  return p.SerializeAsString();
}

// A reply to a waiting request: register, deliver, take it from the waiter.
void BM_DispatchToWaiter(benchmark::State& state) {
  Dispatcher d;
  const std::string bytes = Message(12000, MsgResponse);
  const auto past = std::chrono::steady_clock::time_point::min();
  for (auto _ : state) {
    auto waiter = d.Register(12000);
    d.OnMessage(bytes, false);
    auto p = waiter->WaitUntil(past);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_DispatchToWaiter);

// A notification to N subscribers; each queue is emptied again inside the loop
// (the consumers' share), so that no offer is ever refused.
void BM_DispatchToSubscribers(benchmark::State& state) {
  Dispatcher d;
  std::vector<SubscriberQueue> queues;
  queues.reserve(state.range(0));
  for (int i = 0; i < state.range(0); ++i) queues.push_back(d.Subscribe());
  const std::string bytes = Message(15234, MsgNotification);
  for (auto _ : state) {
    d.OnMessage(bytes, false);
    for (auto& q : queues) benchmark::DoNotOptimize(q->TryPop());
  }
}
BENCHMARK(BM_DispatchToSubscribers)->Arg(1)->Arg(8);

}  // namespace
