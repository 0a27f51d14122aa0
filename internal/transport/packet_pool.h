#pragma once
// Recycled storage for decoded packets. Under a flood the reader decodes a packet
// every few hundred nanoseconds and a consumer on another thread releases it; with
// fresh allocations each one costs a cross-thread free and malloc, more than the
// decode itself. Released packets, and the shared_ptr control blocks that carried
// them, go back to lock-free rings that the reader takes from first. There is one
// pool for the process and it is never destroyed, so packets may outlive the
// connection that decoded them and holding one costs no reference count on the pool.

#include <cstddef>
#include <memory>
#include <new>

#include "common/bounded_queue.h"
#include "transport/packet.h"

namespace kolvi::transport {

class PacketPool {
 public:
  // Packets and blocks kept for reuse; more are freed.
  static constexpr size_t kKept = 256;
  // A packet whose buffers grew past this is freed rather than kept.
  static constexpr size_t kLargestKept = size_t{64} * 1024;

  static PacketPool& Instance();

  PacketPool(const PacketPool&) = delete;
  PacketPool& operator=(const PacketPool&) = delete;

  // A packet to decode into (its old contents are replaced by the decode).
  std::unique_ptr<WsPacket> Take();
  // Shares a decoded packet read-only; when its last holder lets go, the packet
  // and the control block come back here.
  Packet Share(std::unique_ptr<WsPacket> packet);
  // Takes back a packet that was never shared.
  void Give(WsPacket* packet);

 private:
  PacketPool() = default;

  struct Recycle {
    void operator()(const WsPacket* p) const { Instance().Give(const_cast<WsPacket*>(p)); }
  };

  // Allocates shared_ptr control blocks from the pool's ring.
  template <typename T>
  struct BlockAllocator {
    using value_type = T;
    BlockAllocator() = default;
    template <typename U>
    BlockAllocator(const BlockAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(Instance().allocateBlock(n * sizeof(T))); }
    void deallocate(T* p, size_t n) { Instance().freeBlock(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const BlockAllocator<U>&) const {
      return true;
    }
  };

  static constexpr size_t kBlockSize = 128;
  void* allocateBlock(size_t bytes);
  void freeBlock(void* p, size_t bytes);

  BoundedQueue<WsPacket*> packets_{kKept};
  BoundedQueue<void*> blocks_{kKept};
};

}  // namespace kolvi::transport
