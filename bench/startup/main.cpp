// kolvi-startup: what the message catalogue costs a program at start-up.
//
//   registration_us  The generated code registers the catalogue with libprotobuf
//                    from a static initialiser: EncodedDescriptorDatabase::Add of
//                    the file's encoded descriptor. The same call on the same bytes
//                    is timed here into fresh databases, median of 21.
//   static_init_us   From a static initialiser of priority 101 (before the
//                    registration's, 102) to the top of main: the registration plus
//                    every other static initialiser linked in; an upper bound.
//   first_reflection_us  The descriptors themselves are built lazily, on the first
//                    use of reflection, which a program that shows or checks
//                    messages pays once.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "kolvi/proto/kolvi.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Stamp {
  Clock::time_point at = Clock::now();
};

__attribute__((init_priority(101))) Stamp beforeStaticInit;

double Micros(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

}  // namespace

int main() {
  auto inMain = Clock::now();
  const google::protobuf::FileDescriptor* file = WsPacket::descriptor()->file();
  auto built = Clock::now();

  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  const std::string encoded = proto.SerializeAsString();
  std::vector<double> runs;
  for (int i = 0; i < 21; ++i) {
    google::protobuf::EncodedDescriptorDatabase db;
    auto t0 = Clock::now();
    bool added = db.Add(encoded.data(), static_cast<int>(encoded.size()));
    auto t1 = Clock::now();
    if (!added) {
      std::fputs("kolvi-startup: the catalogue's descriptor did not register\n", stderr);
      return 1;
    }
    runs.push_back(Micros(t0, t1));
  }
  std::sort(runs.begin(), runs.end());
  std::printf(
      "registration_us=%.1f static_init_us=%.1f first_reflection_us=%.1f "
      "(%d messages, %zu bytes of descriptor)\n",
      runs[runs.size() / 2], Micros(beforeStaticInit.at, inMain), Micros(inMain, built),
      file->message_type_count(), encoded.size());
  return 0;
}
