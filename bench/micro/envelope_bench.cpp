// Encoding the request envelope and decoding a received one.

#include <benchmark/benchmark.h>

#include "kolvi/proto/codec.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/envelope.h"
#include "kolvi/transport/packet.h"

namespace {

using namespace kolvi;

// The probe's open-camera request: module 2, command 12000, payload 10 01.
void BM_EncodeRequestEnvelope(benchmark::State& state) {
  const std::string data("\x10\x01", 2);
  for (auto _ : state) {
    auto bytes = transport::EncodeRequest("camprobe", 1, 2, 12000, data);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeRequestEnvelope);

// A stream-type notification as the telescope sends it, decoded into a packet
// that is reused, as the reader reuses its recycled ones: by the link's own
// decode, and by the generated parser that it falls back on.
WsPacket Notification(size_t payload) {
  WsPacket sent;
  sent.set_major_version(transport::WsMajorVersion);
  sent.set_minor_version(transport::WsMinorVersion);
  sent.set_device_id(1);
  sent.set_module_id(9);
  sent.set_cmd(15234);
  sent.set_type(transport::MsgNotification);
  sent.set_data(std::string(payload, 'x'));
  sent.set_client_id("camprobe");
  return sent;
}

// Decodes the notification of state.range(0) payload bytes again and again.
template <typename Decode>
void DecodeLoop(benchmark::State& state, Decode decode) {
  const std::string bytes = Notification(static_cast<size_t>(state.range(0))).SerializeAsString();
  WsPacket packet;
  for (auto _ : state) {
    auto decoded = decode(bytes, packet);
    benchmark::DoNotOptimize(decoded);
    benchmark::DoNotOptimize(packet.cmd());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_DecodeEnvelope(benchmark::State& state) {
  DecodeLoop(state,
             [](std::string_view b, WsPacket& p) { return transport::DecodeEnvelope(b, p); });
}
BENCHMARK(BM_DecodeEnvelope)->Arg(16)->Arg(1024);

}  // namespace
