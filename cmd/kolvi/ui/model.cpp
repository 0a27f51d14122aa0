/*
 * Turns link events and telescope packets into the JSON the page reads. OnLink, OnPacket, OnSent
 * and Note update the fields and append finished JSON lines to a bounded log. LinkJson,
 * CommandsJson and LogJson give the whole picture, while the Take* calls give what is new and mark
 * it as delivered, so they need a single consumer that passes the result to every page. Methods
 * ending in Locked, and rateOf and commandJson, take no lock and count on the caller holding mu_.
 */
#include "model.h"

#include <fmt/core.h>

#include "kolvi/api/commands.h"
#include "packet_output.h"

namespace kolvi_cli::ui {

using kolvi::api::MessageMap;
using kolvi::api::Role;
using kolvi::api::RoleOfType;

namespace {

constexpr size_t kRateSamples = 64;
// A command silent for this long has rate 0, whatever its samples say.
constexpr auto kRateWindow = std::chrono::seconds(5);

// Drops everything up to " bytes" (6 characters) and one space behind it; without that text the
// summary is empty. A tail over 300 bytes is cut to 300 and gets "...", so one large packet cannot
// swell the log.
std::string Summary(const WsPacket& packet, const MessageMap& decoders) {
  // The text line's tail after the size: the decoded message or the hex.
  std::string line = PacketLine(packet, "", decoders, kolvi::proto::Secrets::Masked);
  size_t at = line.find(" bytes");
  std::string out = at == std::string::npos ? std::string() : line.substr(at + 6);
  if (!out.empty() && out.front() == ' ') out.erase(0, 1);
  if (out.size() > 300) out = out.substr(0, 300) + "...";
  return out;
}

}  // namespace

Model::Model(std::string address, size_t logCapacity)
    : address_(std::move(address)), logCapacity_(logCapacity) {}

void Model::OnLink(const kolvi::transport::LinkEvent& event) {
  std::lock_guard lock(mu_);
  state_ = event.state;
  attempt_ = event.attempt;
  drops_ = event.drops;
  cause_ = event.cause ? event.cause->message() : "";
  if (event.state == kolvi::transport::LinkState::Connected) {
    upSince_ = std::chrono::system_clock::now();
    down_ = kolvi::transport::DownCause::None;
  } else {
    upSince_.reset();
    // Nothing comes while the link is down: the time since the last packet is
    // the event's, counted on from here. Before the first connection nothing
    // was ever heard.
    heardAt_ = std::chrono::steady_clock::now() - event.sinceHeard;
    heardKnown_ = event.drops > 0;
    // An event without a cause keeps the earlier one, so the page goes on showing why the link is
    // down until Connected resets it.
    if (event.down != kolvi::transport::DownCause::None) down_ = event.down;
  }
  linkChanged_ = true;
  // Every drop and return in the log too.
  std::string text = kolvi::transport::LinkStateName(event.state);
  if (!cause_.empty()) text += ": " + cause_;
  if (event.state != kolvi::transport::LinkState::Connected) {
    text += fmt::format(" (try {})", event.attempt);
  }
  noteLocked(text);
}

void Model::Note(std::string_view text) {
  std::lock_guard lock(mu_);
  noteLocked(text);
}

// The sequence number is stored beside the JSON as well, so TakeLogUpdate can compare it without
// parsing. Raising it by exactly one per entry lets that method count new entries by subtraction.
void Model::noteLocked(std::string_view text) {
  auto now = std::chrono::system_clock::now();
  log_.push_back(
      {nextSeq_, fmt::format("{{\"seq\":{},\"time\":{},\"dir\":\"link\",\"summary\":{}}}", nextSeq_,
                             JsonString(LocalTime(now, false)), JsonString(text))});
  ++nextSeq_;
  while (log_.size() > logCapacity_) log_.pop_front();
}

void Model::OnPacket(const WsPacket& packet, Direction dir) {
  auto now = std::chrono::system_clock::now();
  std::string time = LocalTime(now, false);
  std::lock_guard lock(mu_);
  // Fetched before the erase below, or the expected reply would not be decoded as such. A caller
  // that wants the same decoding must ask DecodersFor before OnPacket, since afterwards the
  // expectation is gone.
  MessageMap decoders = decodersForLocked(packet);
  if (dir == Direction::In && RoleOfType(packet.type()) == Role::Response) {
    replyAs_.erase(packet.cmd());
  }
  auto known = commands_.find(packet.cmd());
  bool named = !kolvi::api::CommandName(packet.cmd()).empty();
  // Only a new unnamed number is turned away at the limit: with 256 kept, a 257th raises notKept_,
  // while those already kept go on being counted.
  if (dir == Direction::In && known == commands_.end() && !named &&
      unknownCommands_ >= kMaxUnknownCommands) {
    if (notKept_++ == 0) linkChanged_ = true;
  } else if (dir == Direction::In) {
    if (known == commands_.end() && !named) ++unknownCommands_;
    Command& c = known != commands_.end() ? known->second : commands_[packet.cmd()];
    ++c.count;
    c.recent.push_back(std::chrono::steady_clock::now());
    if (c.recent.size() > kRateSamples) c.recent.pop_front();
    c.lastJson = PacketJson(packet, "\"time\":" + JsonString(time) + ",\"dir\":\"in\",", decoders,
                            kolvi::proto::Secrets::Masked);
    changed_.insert(packet.cmd());
  }
  // Outgoing packets and those turned away above are logged too; only the per-command record
  // leaves them out.
  logPacketLocked(packet, dir, time, Summary(packet, decoders));
}

void Model::OnSent(const WsPacket& packet, const google::protobuf::Descriptor* message) {
  std::string time = LocalTime(std::chrono::system_clock::now(), false);
  std::lock_guard lock(mu_);
  std::string summary;
  if (message) {
    // The request's message is set in a copy, so it applies to this one line and decoders_ stays
    // as it was for other packets.
    MessageMap decoders = decoders_;
    decoders.Set(packet.cmd(), Role::Request, message);
    summary = Summary(packet, decoders);
  } else if (!packet.data().empty()) {
    // Bytes of no known message may hold anything: their size only.
    summary = "(sent as no message)";
  }
  logPacketLocked(packet, Direction::Out, time, summary);
}

void Model::ExpectReply(uint32_t cmd, const google::protobuf::Descriptor* reply) {
  std::lock_guard lock(mu_);
  if (reply) {
    replyAs_[cmd] = reply;
  } else {
    replyAs_.erase(cmd);
  }
}

// Only a response can meet an expectation: a packet of another role with the same command number
// gets the plain decoders_ and leaves the expected reply waiting.
MessageMap Model::decodersForLocked(const WsPacket& packet) const {
  auto it = replyAs_.find(packet.cmd());
  if (it == replyAs_.end() || RoleOfType(packet.type()) != Role::Response) return decoders_;
  MessageMap decoders = decoders_;
  decoders.Set(packet.cmd(), Role::Response, it->second);
  return decoders;
}

MessageMap Model::DecodersFor(const WsPacket& packet) const {
  std::lock_guard lock(mu_);
  return decodersForLocked(packet);
}

void Model::logPacketLocked(const WsPacket& packet, Direction dir, const std::string& time,
                            const std::string& summary) {
  std::string_view name = kolvi::api::CommandName(packet.cmd());
  log_.push_back(
      {nextSeq_,
       fmt::format("{{\"seq\":{},\"time\":{},\"dir\":\"{}\",\"type\":{},\"cmd\":{},\"name\":{},"
                   "\"size\":{},\"summary\":{}}}",
                   nextSeq_, JsonString(time), dir == Direction::In ? "in" : "out",
                   JsonString(TypeName(packet.type())), packet.cmd(), JsonString(name),
                   packet.data().size(), JsonString(summary))});
  ++nextSeq_;
  while (log_.size() > logCapacity_) log_.pop_front();
}

MessageMap Model::DecodersCopy() const {
  std::lock_guard lock(mu_);
  return decoders_;
}

std::string Model::PacketJsonOf(const WsPacket& packet,
                                const google::protobuf::Descriptor* reply) const {
  std::lock_guard lock(mu_);
  // replyAs_ is neither read nor cleared here, so formatting a packet does not use up an expected
  // reply.
  MessageMap decoders = decoders_;
  if (reply) decoders.Set(packet.cmd(), Role::Response, reply);
  return PacketJson(packet, "", decoders, kolvi::proto::Secrets::Masked);
}

std::string Model::linkJsonLocked() const {
  int64_t uptime = 0;
  if (upSince_) {
    uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                              *upSince_)
                 .count();
  }
  std::string since = upSince_ ? JsonString(LocalTime(*upSince_, true)) : "null";
  std::string sinceHeard = "null";
  // The figure grows from call to call: an event whose sinceHeard was 2 s, read 3 s later, gives
  // 5.0.
  if (heardKnown_ && !upSince_) {
    sinceHeard = fmt::format(
        "{:.1f}",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - heardAt_).count());
  }
  return fmt::format(
      "{{\"state\":{},\"address\":{},\"cause\":{},\"attempt\":{},\"drops\":{},\"since\":{},"
      "\"uptime\":{},\"notKept\":{},\"down\":{},\"sinceHeard\":{}}}",
      JsonString(kolvi::transport::LinkStateName(state_)), JsonString(address_), JsonString(cause_),
      attempt_, drops_, since, uptime, notKept_, JsonString(kolvi::transport::DownCauseName(down_)),
      sinceHeard);
}

double Model::rateOf(const Command& c) const {
  double rate = 0;
  auto now = std::chrono::steady_clock::now();
  if (!c.recent.empty() && now - c.recent.back() < kRateWindow) {
    // Over the samples kept, or since the oldest of them up to now.
    double span = std::chrono::duration<double>(now - c.recent.front()).count();
    if (span > 0) rate = static_cast<double>(c.recent.size()) / std::max(span, 1.0);
    // With the deque full the packets' own spacing counts: 64 samples have 63 gaps, so 6.3 s from
    // first to last gives 10.0. This value stays put during silence until the window test above
    // ends it at 0.
    if (c.recent.size() >= kRateSamples) {
      double full = std::chrono::duration<double>(c.recent.back() - c.recent.front()).count();
      if (full > 0) rate = static_cast<double>(c.recent.size() - 1) / full;
    }
  }
  return rate;
}

// lastJson goes in unquoted because it is JSON already; OnPacket fills it under the same lock that
// covers the entry's creation, so it is set by the time it is read here.
std::string Model::commandJson(uint32_t cmd, const Command& c) const {
  return fmt::format("{{\"cmd\":{},\"name\":{},\"count\":{},\"rate\":{:.1f},\"last\":{}}}", cmd,
                     JsonString(kolvi::api::CommandName(cmd)), c.count, rateOf(c), c.lastJson);
}

std::string Model::LinkJson() const {
  std::lock_guard lock(mu_);
  return linkJsonLocked();
}

std::string Model::CommandsJson() const {
  std::lock_guard lock(mu_);
  std::string out = "[";
  for (const auto& [cmd, c] : commands_) {
    if (out.size() > 1) out += ',';
    out += commandJson(cmd, c);
  }
  return out + "]";
}

std::string Model::LogJson(size_t n) const {
  std::lock_guard lock(mu_);
  std::string out = "[";
  // The test keeps the unsigned subtraction from wrapping when n exceeds the log's size; the whole
  // log is given then.
  size_t from = log_.size() > n ? log_.size() - n : 0;
  for (size_t i = from; i < log_.size(); ++i) {
    if (out.size() > 1) out += ',';
    out += log_[i].json;
  }
  return out + "]";
}

std::optional<std::string> Model::TakeLinkUpdate() {
  std::lock_guard lock(mu_);
  // The uptime moves, so the link is pushed on every call while it is up.
  if (!linkChanged_ && !upSince_) return std::nullopt;
  linkChanged_ = false;
  return "{\"type\":\"link\",\"link\":" + linkJsonLocked() + "}";
}

std::optional<std::string> Model::TakeStateUpdate() {
  std::lock_guard lock(mu_);
  // A rate falls once packets stop: a command last pushed with a rate above 0
  // is pushed again, with no packet of its own, until its rate is 0.
  changed_.insert(withRate_.begin(), withRate_.end());
  // Emptied here and refilled in the loop with the commands still above 0, so a silent command
  // drops out and an idle model returns null again.
  withRate_.clear();
  if (changed_.empty()) return std::nullopt;
  std::string out = "{\"type\":\"state\",\"commands\":[";
  bool first = true;
  for (uint32_t cmd : changed_) {
    auto it = commands_.find(cmd);
    if (it == commands_.end()) continue;
    if (!first) out += ',';
    first = false;
    out += commandJson(cmd, it->second);
    if (rateOf(it->second) > 0) withRate_.insert(cmd);
  }
  changed_.clear();
  return out + "]}";
}

std::optional<std::string> Model::TakeLogUpdate(size_t limit) {
  std::lock_guard lock(mu_);
  if (log_.empty() || log_.back().seq <= pushedSeq_) return std::nullopt;
  uint64_t newest = log_.back().seq;
  // Numbers are consecutive, so the difference counts the new entries even if some have left the
  // log. With 100 pushed, 1000 the newest and a limit of 200, fresh is 900, 200 are sent and
  // skipped is 700.
  uint64_t fresh = newest - pushedSeq_;
  // Entries already let go of the log are passed over too.
  size_t take = static_cast<size_t>(std::min<uint64_t>({fresh, limit, log_.size()}));
  std::string out = "{\"type\":\"log\",\"entries\":[";
  for (size_t i = log_.size() - take; i < log_.size(); ++i) {
    if (i != log_.size() - take) out += ',';
    out += log_[i].json;
  }
  out += fmt::format("],\"skipped\":{}}}", fresh - take);
  // Skipped entries are not offered again; they can be read only through LogJson, while the log
  // still holds them.
  pushedSeq_ = newest;
  return out;
}

}  // namespace kolvi_cli::ui
