// kolvi-startup: what the message catalogue costs a program at start-up, timed.
//
// The generated code registers the catalogue's file with libprotobuf from a static
// initialiser of priority 102; the clock is read by one of priority 101 and again
// at the top of main, so the first figure holds that registration (and every other
// static initialiser of this program, which has almost none). The descriptors
// themselves are built lazily, on the first use of reflection; that is timed too,
// as the second figure, since a program that shows or checks messages pays it.
//   registration_us=R first_reflection_us=F

#include <chrono>
#include <cstdio>

#include "kolvi.pb.h"

namespace {

struct Stamp {
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

__attribute__((init_priority(101))) Stamp beforeStaticInit;

}  // namespace

int main() {
  auto inMain = std::chrono::steady_clock::now();
  const google::protobuf::Descriptor* d = WsPacket::descriptor();
  auto built = std::chrono::steady_clock::now();
  auto us = [](auto from, auto to) { return std::chrono::duration<double, std::micro>(to - from).count(); };
  std::printf("registration_us=%.1f first_reflection_us=%.1f (%d messages in the file)\n",
              us(beforeStaticInit.at, inMain), us(inMain, built), d->file()->message_type_count());
  return 0;
}
