#pragma once
// Packets that their last holder has let go, kept for the next messages that
// arrive, on any connection. Without it every packet of a flood costs two heap blocks (the
// packet with its shared count, and its data) that are freed on the consumer's
// thread, and glibc's malloc is at its slowest taking back what another thread
// freed: more than a third of the reader's time went there.
//
// Bounded in count and in bytes: at most kCount packets are kept, each holding at
// most kBytes in its strings. A larger packet, or one past the kCount-th, is freed
// when its last holder (weak ones included) lets it go, as any other would be.
//
// The packet and its shared count live in one block. The count's storage is
// handed to the shared_ptr through its allocator, whose deallocate, called once
// nothing refers to the packet any more, brings the block back here; the packet
// itself is never destroyed in between, so it keeps its strings' capacity.
//
// The readers share one cache that lives as long as the process: a packet may
// outlive its connection and its client, and a count of the cache's holders,
// taken and dropped for every packet on two threads, cost more than the heap.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "kolvi/common/bounded_queue.h"
#include "kolvi/proto/kolvi.pb.h"

namespace kolvi::transport {

class PacketCache {
 public:
  static constexpr size_t kCount = 64;
  static constexpr size_t kBytes = size_t{4} * 1024;

  // The one the readers share; never destroyed.
  static PacketCache& Shared();

  // A cache of one's own must outlive every packet it gave out.
  PacketCache() = default;
  PacketCache(const PacketCache&) = delete;
  PacketCache& operator=(const PacketCache&) = delete;
  ~PacketCache();

  // An empty packet, one let go earlier if there is one. Any thread.
  std::shared_ptr<WsPacket> Take();

  // How many let-go packets wait to be taken again.
  size_t kept() const { return free_.size(); }

  // A packet's frame as received (ClientOptions::keepFrames), kept in its block.
  struct Frame {
    std::string bytes;
    bool text = false;
    bool decoded = true;
    bool kept = false;
  };
  // The room for the frame of a packet from Take, or null for any other packet.
  // The frame's bytes count toward the block's bound: a block whose strings hold
  // more than kBytes in all is freed, not kept.
  static Frame* FrameOf(const std::shared_ptr<const WsPacket>& packet);

 private:
  struct Block;
  // The shared_ptr's deleter; it does nothing (the block goes back through the
  // allocator) but names the block, so that FrameOf finds it for packets of a
  // cache and nothing for any other.
  struct Deleter {
    Block* block;
    void operator()(WsPacket* /*p*/) const noexcept {}
  };
  template <typename T>
  class Allocator;

  // Keeps the block if it fits the bounds, frees it otherwise.
  void give(Block* block) noexcept;

  BoundedQueue<Block*> free_{kCount};
};

}  // namespace kolvi::transport
