// Fuzzes decoding every catalogue message. The first two bytes pick the message type
// by its index in the schema file; the rest is decoded as that type. Whatever
// decodes must encode again, the encoded bytes must decode to an equal message, and
// that message must encode to the same bytes.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "kolvi/proto/codec.h"
#include "kolvi/proto/descriptor.h"

namespace pb = google::protobuf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const pb::FileDescriptor* file = kolvi::proto::File_kolvi_proto();
  const pb::Descriptor* type =
      file->message_type((data[0] << 8 | data[1]) % file->message_type_count());
  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(type);
  FUZZ_CHECK(prototype != nullptr);

  std::unique_ptr<pb::Message> first(prototype->New());
  std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  if (!kolvi::proto::Decode(bytes, *first)) return 0;

  auto encoded = kolvi::proto::Encode(*first);
  if (!encoded) {
    // Encode refuses only what the wire form cannot carry (a string that is not
    // valid UTF-8); the decoder must not have produced such a message.
    std::fprintf(stderr, "decoded %s, but it does not encode: %s\n", type->full_name().c_str(),
                 encoded.error().message().c_str());
    std::abort();
  }

  std::unique_ptr<pb::Message> second(prototype->New());
  FUZZ_CHECK(kolvi::proto::Decode(*encoded, *second));

  pb::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);  // a NaN decodes to the same bits; the bytes check that
  pb::util::MessageDifferencer differ;
  differ.set_field_comparator(&comparator);
  std::string differences;
  differ.ReportDifferencesToString(&differences);
  if (!differ.Compare(*first, *second)) {
    std::fprintf(stderr, "%s changed on a second decode:\n%s", type->full_name().c_str(),
                 differences.c_str());
    std::abort();
  }

  auto again = kolvi::proto::Encode(*second);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *encoded);
  return 0;
}
