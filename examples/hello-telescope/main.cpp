// hello-telescope: connects to a telescope (or telescope-sim), asks it once to open
// the wide camera, and shows the answer and the stream-type notification that
// follows, decoded.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kolvi/api/client.h"
#include "kolvi/api/commands.h"
#include "kolvi/proto/codec.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/proto/text_form.h"
#include "kolvi/version.h"

namespace {

// What the telescope pushes once the camera is open; its data is a StreamType.
constexpr uint32_t kStreamTypeNotification = 15234;

int fail(const std::string& what) {
  std::fprintf(stderr, "hello-telescope: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string address = argc > 1 ? argv[1] : "127.0.0.1";
  kolvi::api::Telescope telescope("hello-telescope");
  if (auto connected = telescope.Connect(address); !connected) {
    return fail(connected.error().message());
  }
  // Subscribed before the request, so nothing that answers it is missed.
  kolvi::transport::SubscriberQueue packets = telescope.Notifications();

  ReqOpenCamera request;
  request.set_rtsp_encode_type(1);
  auto payload = kolvi::proto::Encode(request);
  if (!payload) return fail(payload.error().message());
  auto answer = telescope.SendRaw(kolvi::api::CmdWideOpenCamera, *payload);
  if (!answer) return fail(answer.error().message());
  std::printf("answer: cmd=%u type=%u\n", (*answer)->cmd(), (*answer)->type());

  // The queue holds every packet, the answer too; wait for the notification.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (auto packet = packets->PopFor(deadline - std::chrono::steady_clock::now())) {
    if ((*packet)->type() != kolvi::transport::MsgNotification) continue;
    if ((*packet)->cmd() != kStreamTypeNotification) continue;
    // The packet is the envelope; its data is the message the command stands for.
    StreamType stream;
    if (auto decoded = kolvi::proto::Decode((*packet)->data(), stream); !decoded) {
      return fail(decoded.error().message());
    }
    std::printf("notification: cmd=%u StreamType %s\n", (*packet)->cmd(),
                kolvi::proto::TextForm(stream).c_str());
    // The library this program runs with, and the one whose headers it was built with.
    std::printf("library: %s (headers %s)\n", kolvi::Version(), KOLVI_VERSION);
    return 0;
  }
  return fail("no stream-type notification within 3 seconds");
}
