#include "kolvi/transport/packet_cache.h"

#include <new>

namespace kolvi::transport {

struct PacketCache::Block {
  // Room for the shared_ptr's count (its deleter and this allocator included).
  alignas(std::max_align_t) std::byte count[64];
  WsPacket packet;
  Frame frame;
};

// Gives out the block's count storage, once, and brings the whole block back to
// the cache when the shared_ptr lets it go.
template <typename T>
class PacketCache::Allocator {
 public:
  using value_type = T;

  Allocator(Block* block, PacketCache* cache) noexcept : block_(block), cache_(cache) {}
  template <typename U>
  // NOLINTNEXTLINE(google-explicit-constructor): rebinding converts implicitly
  Allocator(const Allocator<U>& other) noexcept : block_(other.block_), cache_(other.cache_) {}

  T* allocate(size_t n) {
    static_assert(sizeof(T) <= sizeof(Block::count) && alignof(T) <= alignof(std::max_align_t),
                  "the shared count does not fit its room in the block");
    if (n != 1) throw std::bad_alloc();
    return reinterpret_cast<T*>(block_->count);
  }
  void deallocate(T* /*p*/, size_t /*n*/) noexcept { cache_->give(block_); }

  template <typename U>
  bool operator==(const Allocator<U>& other) const noexcept {
    return block_ == other.block_;
  }

 private:
  template <typename U>
  friend class Allocator;

  Block* block_;
  PacketCache* cache_;
};

PacketCache& PacketCache::Shared() {
  // Left to the end of the process, so that a packet let go during the static
  // destructors still finds it.
  static auto* shared = new PacketCache;
  return *shared;
}

PacketCache::~PacketCache() {
  while (auto block = free_.TryPop()) delete *block;
}

std::shared_ptr<WsPacket> PacketCache::Take() {
  auto kept = free_.TryPop();
  Block* block = kept ? *kept : new Block;
  // The deleter does nothing: the packet outlives its shared_ptr, for the next one.
  return {&block->packet, Deleter{block}, Allocator<WsPacket>(block, this)};
}

PacketCache::Frame* PacketCache::FrameOf(const std::shared_ptr<const WsPacket>& packet) {
  const Deleter* d = std::get_deleter<Deleter>(packet);
  return d ? &d->block->frame : nullptr;
}

void PacketCache::give(Block* block) noexcept {
  WsPacket& p = block->packet;
  Frame& f = block->frame;
  if (p.data().capacity() + p.client_id().capacity() + f.bytes.capacity() > kBytes) {
    delete block;
    return;
  }
  p.Clear();
  if (f.kept) {
    f.bytes.clear();
    f.kept = false;
    f.decoded = true;
  }
  if (!free_.TryPush(block)) delete block;
}

}  // namespace kolvi::transport
