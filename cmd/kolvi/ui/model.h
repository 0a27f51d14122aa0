#pragma once
// What the page shows of the control link, kept in one place: the link's state,
// the last packet of every command number with its count and rate, and the log
// of recent packets. Packets come in on the reader's thread and the page's
// updates are taken on the server's; everything is under one lock. What changed
// since the last Take* is remembered, so the page gets a few updates a second
// however many packets arrive.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "kolvi/api/messages.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/reconnecting_client.h"

namespace kolvi_cli::ui {

enum class Direction { In, Out };

// Command numbers the catalogue does not name whose last packet is kept; the
// packets of further ones are logged and counted, not kept. A peer that sends
// every number there is cannot fill the memory.
inline constexpr size_t kMaxUnknownCommands = 256;

class Model {
 public:
  Model(std::string address, size_t logCapacity);

  void OnLink(const kolvi::transport::LinkEvent& event);
  void OnPacket(const WsPacket& packet, Direction dir);
  // A request from the page, logged by the message it was sent as (by its size
  // alone when it was sent as none), secrets masked, before it is written.
  void OnSent(const WsPacket& packet, const google::protobuf::Descriptor* message);
  // The next answer to `cmd` is decoded as `reply`, and only that one; null
  // leaves it to the decoders as every other packet.
  void ExpectReply(uint32_t cmd, const google::protobuf::Descriptor* reply);
  // A line of the log about the link, as its drops and returns are.
  void Note(std::string_view text);

  kolvi::api::MessageMap DecodersCopy() const;
  // The decoders for this packet: an answer expected as a message is decoded as it.
  kolvi::api::MessageMap DecodersFor(const WsPacket& packet) const;
  // The packet as `kolvi watch --json` prints it, secrets masked; an answer as
  // `reply` where that is given.
  std::string PacketJsonOf(const WsPacket& packet,
                           const google::protobuf::Descriptor* reply = nullptr) const;

  // {"state":"connected",...,"notKept":N,"down":"none","sinceHeard":null}: the
  // link as the page shows it, the packets of unnamed commands past
  // kMaxUnknownCommands not kept, and while the link is down why ("no answer",
  // "refused", "none" before a try has said) and the seconds since the telescope
  // was last heard (null while it is up).
  std::string LinkJson() const;
  // [{"cmd":..,"count":..,"rate":..,"last":{packet}}...] of all commands.
  std::string CommandsJson() const;
  // The last `n` log entries, oldest first, as a JSON array.
  std::string LogJson(size_t n) const;

  // The pushes: null when nothing changed since the last call.
  std::optional<std::string> TakeLinkUpdate();
  std::optional<std::string> TakeStateUpdate();
  // At most `limit` entries (the newest), and how many were passed over.
  std::optional<std::string> TakeLogUpdate(size_t limit);

 private:
  struct Command {
    uint64_t count = 0;
    std::deque<std::chrono::steady_clock::time_point> recent;  // for the rate
    std::string lastJson;
  };
  struct Entry {
    uint64_t seq;
    std::string json;
  };
  double rateOf(const Command& c) const;
  std::string commandJson(uint32_t cmd, const Command& c) const;
  std::string linkJsonLocked() const;
  kolvi::api::MessageMap decodersForLocked(const WsPacket& packet) const;
  void noteLocked(std::string_view text);
  void logPacketLocked(const WsPacket& packet, Direction dir, const std::string& time,
                       const std::string& summary);

  mutable std::mutex mu_;
  const std::string address_;
  const size_t logCapacity_;
  kolvi::api::MessageMap decoders_;
  std::map<uint32_t, const google::protobuf::Descriptor*> replyAs_;  // by ExpectReply
  kolvi::transport::LinkState state_ = kolvi::transport::LinkState::Connecting;
  std::string cause_;
  unsigned attempt_ = 1;
  uint64_t drops_ = 0;
  std::optional<std::chrono::system_clock::time_point> upSince_;
  // While the link is down: why, and when the telescope was last heard.
  kolvi::transport::DownCause down_ = kolvi::transport::DownCause::None;
  std::chrono::steady_clock::time_point heardAt_{};
  bool heardKnown_ = false;  // the telescope was heard once: heardAt_ holds
  bool linkChanged_ = true;
  std::map<uint32_t, Command> commands_;
  size_t unknownCommands_ = 0;  // of commands_, those the catalogue does not name
  uint64_t notKept_ = 0;
  std::set<uint32_t> changed_;
  std::set<uint32_t> withRate_;  // pushed with a rate above 0
  std::deque<Entry> log_;
  uint64_t nextSeq_ = 1;
  uint64_t pushedSeq_ = 0;  // the last log entry pushed
};

}  // namespace kolvi_cli::ui
