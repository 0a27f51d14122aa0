#pragma once
// Storage for the packets that one reader decodes. Under a flood the reader
// decodes a packet every few hundred nanoseconds and a consumer on another thread
// releases it. Fresh allocations would cost a cross-thread free and malloc each,
// and handing released packets back through a shared queue costs two more cache
// lines crossing between the cores per packet. Instead each packet lives in a node
// with the room for the shared_ptr control block that carries it (so sharing
// allocates nothing), and the pool keeps the nodes it handed out in the order it
// did so. The oldest is usually released by the time it comes round again; its
// last holder only marks it free, on the cache line it already touches to drop
// the count, and the reader decodes the next packet into it, buffers and all.
//
// A node that is still held when the pool needs its place, or when the pool is
// destroyed, is orphaned: its last holder frees it. So packets may outlive the
// pool and the connection that decoded them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "transport/packet.h"

namespace kolvi::transport {

class PacketPool {
 public:
  // Nodes kept, at most: far more than a subscriber queue and a waiter can hold.
  static constexpr size_t kKept = 256;
  // A packet whose buffers grew past this is freed rather than kept.
  static constexpr size_t kLargestKept = size_t{64} * 1024;

  PacketPool();
  ~PacketPool();

  PacketPool(const PacketPool&) = delete;
  PacketPool& operator=(const PacketPool&) = delete;

  struct Node;
  struct Release {
    void operator()(Node* node) const;
  };
  // A packet to decode into, not shared yet; dropping the slot releases it.
  using Slot = std::unique_ptr<Node, Release>;

  enum class State : uint8_t { Held, Free, Orphan };

  struct alignas(64) Node {
    std::byte block[48];  // the control block of the packet's shared_ptr
    std::atomic<State> state{State::Held};
    // False once the generated parser filled the packet: it may hold unknown
    // fields, which the hand decode does not clear, so it is not reused.
    bool reusable = true;
    WsPacket packet;
  };

  // Called by the pool's one owning thread only.
  // A node to decode into; its packet's old contents are replaced by the decode.
  Slot Take();
  // Shares the decoded packet read-only; when its last holder (weak ones too) lets
  // go, the node is free again.
  static Packet Share(Slot slot);

 private:
  // The shared_ptr's deleter: the packet stays in its node for the next decode.
  struct Keep {
    void operator()(const WsPacket*) const {}
  };

  // Hands out the node's own room for the control block. Giving that room back is
  // the last thing the shared_ptr does, so that is when the node is free.
  template <typename T>
  struct NodeAllocator {
    using value_type = T;
    Node* node;
    explicit NodeAllocator(Node* n) : node(n) {}
    template <typename U>
    NodeAllocator(const NodeAllocator<U>& other) : node(other.node) {}
    T* allocate(size_t n) {
      static_assert(sizeof(T) <= sizeof(Node::block) && alignof(T) <= alignof(std::max_align_t));
      (void)n;  // always 1: the control block
      return reinterpret_cast<T*>(node->block);
    }
    void deallocate(T*, size_t) { Release{}(node); }
    template <typename U>
    bool operator==(const NodeAllocator<U>& other) const {
      return node == other.node;
    }
  };

  static bool keepable(const Node& node);

  // Every node the pool owns, oldest hand-out first: a ring of kKept places.
  std::vector<Node*> ring_;
  size_t front_ = 0;  // the oldest, once the ring is full
};

}  // namespace kolvi::transport
