#include "client_mode.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kolvi/transport/reconnecting_client.h"
#include "link_news.h"

namespace kolvi::record {

transport::ClientOptions RecorderLinkOptions(std::chrono::milliseconds connectTimeout) {
  transport::ClientOptions o = transport::LongRunningOptions();
  o.handshakeTimeout = connectTimeout;
  o.maxMessageBytes = kLargestMessage;
  o.declinedWithStatus = true;
  o.keepFrames = true;
  return o;
}

namespace {

// Packets waiting to be recorded before the link is held back: while the file
// keeps up the queue is never full, and when it does not, TCP holds the
// telescope back instead of anything being lost.
constexpr size_t kQueued = 4096;
// How often the signals and --duration are looked at while packets keep coming.
constexpr unsigned kPollEvery = 256;
// The longest wait for a packet before the signals and --duration are looked at.
constexpr std::chrono::milliseconds kIdleWait{20};

}  // namespace

void RecordAsClient(const ClientTarget& target, Recorder& recorder, net::io_context& ioc,
                    std::optional<Error>& dialError) {
  LinkNews news(target.reconnect, "");
  transport::ReconnectOptions options;
  options.client = RecorderLinkOptions(target.timeout);
  transport::ReconnectingClient link("kolvi", 1, target.urlText, options,
                                     [&news](const transport::LinkEvent& e) { news.Heard(e); });
  news.Watch(link);
  // The recorder is the io_context's: told there, in its next poll.
  news.onChange = [&ioc, &recorder](bool down) {
    net::post(ioc, [&recorder, down] {
      if (down) {
        recorder.LinkDown(nullptr);
      } else {
        recorder.LinkUp(nullptr);
      }
    });
  };
  transport::SubscribeOptions every;
  every.capacity = kQueued;
  every.whenFull = transport::FullQueue::Wait;
  every.undecodable = true;
  auto queue = link.Subscribe(every);
  auto bell = link.Subscribe(Doorbell());
  link.Start();

  // The first connection, or why there is none; a signal meanwhile ends it.
  while (true) {
    ioc.poll();
    if (recorder.over()) {
      link.Close();
      return;
    }
    if (auto first = news.WaitFirst(std::chrono::milliseconds(20))) {
      if (*first) break;
      dialError = news.FirstFailure();
      link.Close();
      recorder.Stop("the connection could not be opened");
      return;
    }
  }
  auto file = RecordingFile::Create(target.file, target.replace);
  if (!file) {
    link.Close();
    dialError = file.error();
    recorder.Stop("the recording cannot be created");
    return;
  }
  recorder.file().emplace(std::move(*file));
  if (auto ok = recorder.file()->WriteHeader(target.address, "client", ""); !ok) {
    link.Close();
    dialError = ok.error();
    recorder.Stop("the recording cannot be written");
    return;
  }
  Note("connected to {}", target.urlText);

  // Writes the gaps before the next packet; false once the run is over.
  auto writeGaps = [&](bool mustWait) {
    auto gaps = news.TakeGaps(queue->gaps(), mustWait, [&] {
      ioc.poll();
      return !recorder.over();
    });
    if (!gaps) return false;
    for (const LinkNews::Gap& gap : *gaps) {
      if (auto ok = recorder.file()->WriteGap(gap.cause, *gap.down); !ok) {
        recorder.Fail(ok.error());
        return false;
      }
    }
    return true;
  };
  unsigned sincePoll = 0;
  while (!recorder.over()) {
    if (queue->size() == 0) {
      // Every gap counted now comes before whatever is queued next.
      if (!writeGaps(false)) break;
      if (queue->closed() && queue->size() == 0) {
        if (auto why = news.Ended()) recorder.Stop("the connection ended: " + *why, false);
        break;
      }
      ioc.poll();
      sincePoll = 0;
      if (!recorder.over() && queue->size() == 0) (void)bell->PopFor(kIdleWait);
      continue;
    }
    // A packet waits: gaps() counts exactly the gaps before it.
    if (!writeGaps(true)) break;
    auto packet = queue->TryPop();
    if (!packet) continue;
    auto frame = transport::PacketFrame(*packet);
    if (frame) recorder.Record(frame->bytes, frame->text, recording::Direction::In);
    if (++sincePoll == kPollEvery) {
      ioc.poll();
      sincePoll = 0;
    }
  }
  link.Close();
}

}  // namespace kolvi::record
