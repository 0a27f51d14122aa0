// camprobe: checks the wide-angle camera's video outputs of the telescope.
//
// Connects to the control service, opens the wide camera with RTSP encode type 1
// and then 2, probes the HTTP MJPEG stream and saves the first JPEG bytes found
// there, and meanwhile prints every stream-type notification the telescope pushes.

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include "kolvi/api/client.h"
#include "kolvi/api/commands.h"
#include "kolvi/common/write_all.h"
#include "kolvi/proto/codec.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/address.h"
#include "mjpeg_probe.h"
#include "output.h"

namespace {

constexpr const char* kDefaultAddress = "192.168.88.1";
constexpr const char* kClientID = "camprobe";
constexpr const char* kOutputPath = "/tmp/mjpeg_test.jpg";
constexpr uint32_t kStreamTypeCmd = 15234;
constexpr std::chrono::seconds kPause{5};

template <typename... Args>
[[noreturn]] void die(fmt::format_string<Args...> format, Args&&... args) {
  std::string line = "ERROR: " + fmt::format(format, std::forward<Args>(args)...) + "\n";
  kolvi::WriteAll(STDERR_FILENO, line);
  std::exit(1);
}

// Prints every stream-type notification, until the facade's Close closes the
// queue and what it holds is printed. It owns a reference to the queue, so the
// queue outlives the facade.
void printNotifications(const kolvi::transport::SubscriberQueue& queue) {
  while (auto next = queue->Pop()) {
    const kolvi::transport::Packet& packet = *next;
    if (packet->cmd() != kStreamTypeCmd || packet->data().empty()) continue;
    StreamType stream;
    (void)kolvi::proto::Decode(packet->data(), stream);  // printed with what decoded
    camprobe::Printf("  [STREAM_TYPE] cam_id={} stream_type={}\n", stream.cam_id(),
                     stream.stream_type());
  }
}

}  // namespace

constexpr const char* kUsage =
    "usage: camprobe [ADDRESS]\n"
    "\n"
    "Checks the telescope's wide-angle camera outputs: opens the wide camera with RTSP\n"
    "encode type 1 and then 2 over the control service (ws://ADDRESS:9900), probes the\n"
    "MJPEG stream at http://ADDRESS:8092/secondstream, saves the first JPEG bytes found\n"
    "to /tmp/mjpeg_test.jpg and prints every stream-type notification.\n"
    "\n"
    "ADDRESS is a host name, an IPv4 or an IPv6 address (default 192.168.88.1).\n"
    "Exit status: 0 after a complete run, 1 when the connection cannot be opened.\n";

int main(int argc, char** argv) {
  std::string address = argc > 1 ? argv[1] : kDefaultAddress;
  if (address == "--help") {
    camprobe::Print(kUsage);
    return 0;
  }
  if (address == "--version") {
    camprobe::Print("camprobe " KOLVI_VERSION "\n");
    return 0;
  }

  kolvi::api::Telescope telescope(kClientID);
  telescope.SetDebug(true);

  camprobe::Printf("Connecting to {}\n", address);
  if (auto connected = telescope.Connect(address); !connected) {
    die("connect: {}", connected.error().message());
  }
  // Connect accepted the address, so it has a URL form.
  std::string urlHost = kolvi::transport::UrlHost(address).value_or(address);

  std::thread(printNotifications, telescope.Notifications()).detach();

  for (int encodeType : {1, 2}) {
    camprobe::Printf("\n=== Opening wide camera with rtsp_encode_type={} ===\n", encodeType);
    ReqOpenCamera request;
    request.set_binning(false);
    request.set_rtsp_encode_type(encodeType);
    std::string payload = kolvi::proto::Encode(request).value_or(std::string());
    // The answer is not looked at: the debug lines show what arrived.
    (void)telescope.SendRaw(kolvi::api::CmdWideOpenCamera, payload);
    std::this_thread::sleep_for(kPause);
    if (encodeType == 2) camprobe::ProbeMjpeg(urlHost, kOutputPath, camprobe::Print);
  }

  (void)telescope.Close();
  return 0;
}
