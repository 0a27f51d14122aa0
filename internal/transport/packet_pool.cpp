#include "transport/packet_pool.h"

namespace kolvi::transport {

PacketPool& PacketPool::Instance() {
  // Never destroyed: packets may be released during or after static destruction.
  static PacketPool* pool = new PacketPool;
  return *pool;
}

std::unique_ptr<WsPacket> PacketPool::Take() {
  if (auto p = packets_.TryPop()) return std::unique_ptr<WsPacket>(*p);
  return std::make_unique<WsPacket>();
}

Packet PacketPool::Share(std::unique_ptr<WsPacket> packet) {
  return Packet(packet.release(), Recycle{}, BlockAllocator<WsPacket>());
}

void PacketPool::Give(WsPacket* packet) {
  if (packet->data().capacity() > kLargestKept || packet->client_id().capacity() > kLargestKept ||
      !packets_.TryPush(packet)) {
    delete packet;
  }
}

void* PacketPool::allocateBlock(size_t bytes) {
  if (bytes <= kBlockSize) {
    if (auto b = blocks_.TryPop()) return *b;
    return ::operator new(kBlockSize);
  }
  return ::operator new(bytes);
}

void PacketPool::freeBlock(void* p, size_t bytes) {
  if (bytes > kBlockSize || !blocks_.TryPush(p)) ::operator delete(p);
}

}  // namespace kolvi::transport
