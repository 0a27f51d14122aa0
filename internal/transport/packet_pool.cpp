#include "transport/packet_pool.h"

namespace kolvi::transport {

PacketPool::PacketPool() { ring_.reserve(kKept); }

PacketPool::~PacketPool() {
  for (Node* node : ring_) {
    if (node->state.exchange(State::Orphan, std::memory_order_acq_rel) == State::Free) delete node;
  }
}

void PacketPool::Release::operator()(Node* node) const {
  // The last access to the node by its holder: the pool may reuse it right after.
  if (node->state.exchange(State::Free, std::memory_order_acq_rel) == State::Orphan) delete node;
}

bool PacketPool::keepable(const Node& node) {
  const WsPacket& p = node.packet;
  return node.reusable && p.data().capacity() <= kLargestKept &&
         p.client_id().capacity() <= kLargestKept;
}

PacketPool::Slot PacketPool::Take() {
  if (ring_.size() < kKept) {
    ring_.push_back(new Node);
    return Slot(ring_.back());
  }
  Node*& place = ring_[front_];
  front_ = (front_ + 1) % kKept;
  Node* node = place;
  // Still held: it leaves the ring, and its last holder frees it, unless it was
  // released just now.
  if (node->state.load(std::memory_order_acquire) != State::Free &&
      node->state.exchange(State::Orphan, std::memory_order_acq_rel) != State::Free) {
    node = place = new Node;
    return Slot(node);
  }
  if (!keepable(*node)) {
    delete node;
    node = place = new Node;
    return Slot(node);
  }
  node->state.store(State::Held, std::memory_order_relaxed);
  return Slot(node);
}

Packet PacketPool::Share(Slot slot) {
  Node* node = slot.release();
  return Packet(&node->packet, Keep{}, NodeAllocator<WsPacket>(node));
}

}  // namespace kolvi::transport
