// Decoding the device state snapshot (ResGetDeviceStateInfo), the largest message
// a client reads routinely, with every field of every nested message set.

#include <benchmark/benchmark.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include "kolvi/proto/codec.h"
#include "kolvi/proto/kolvi.pb.h"

namespace {

namespace pb = google::protobuf;

// Sets every field, recursively, to a small plausible value of its kind: counts
// and codes below 100, temperatures and angles as decimals, names as short
// strings, three entries in each repeated field, the first named value of enums.
void FillEveryField(pb::Message& m, int depth = 0) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    int n = f->is_repeated() ? 3 : 1;
    for (int k = 0; k < n; ++k) {
      // Ranges from 1 to 97 and is never 0, since a proto3 scalar without presence is left out of
      // the encoding when it holds its default. Field number 15 gives 105 % 97 + 1 = 9 for its
      // first entry, then 10 and 11 if it is repeated.
      int v = (f->number() * 7 + k) % 97 + 1;
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_INT32:
          f->is_repeated() ? r->AddInt32(&m, f, v) : r->SetInt32(&m, f, v);
          break;
        case pb::FieldDescriptor::CPPTYPE_INT64:
          f->is_repeated() ? r->AddInt64(&m, f, 1700000000LL + v)
                           : r->SetInt64(&m, f, 1700000000LL + v);
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT32:
          f->is_repeated() ? r->AddUInt32(&m, f, 1080 + v) : r->SetUInt32(&m, f, 1080 + v);
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT64:
          // The large base sets the encoded width: in a uint64 field this value takes six varint
          // bytes, where v alone would take one.
          f->is_repeated() ? r->AddUInt64(&m, f, 64000000000ULL + v)
                           : r->SetUInt64(&m, f, 64000000000ULL + v);
          break;
        case pb::FieldDescriptor::CPPTYPE_DOUBLE:
          f->is_repeated() ? r->AddDouble(&m, f, 21.5 + v) : r->SetDouble(&m, f, 21.5 + v);
          break;
        case pb::FieldDescriptor::CPPTYPE_FLOAT:
          f->is_repeated() ? r->AddFloat(&m, f, 36.6f + static_cast<float>(v))
                           : r->SetFloat(&m, f, 36.6f + static_cast<float>(v));
          break;
        case pb::FieldDescriptor::CPPTYPE_BOOL:
          f->is_repeated() ? r->AddBool(&m, f, true) : r->SetBool(&m, f, true);
          break;
        case pb::FieldDescriptor::CPPTYPE_ENUM: {
          // Index 1 is the second declared value, because the first is zero in a proto3 enum and
          // would be left out like any default. An enum with a single value has to use index 0.
          const pb::EnumValueDescriptor* e =
              f->enum_type()->value(f->enum_type()->value_count() > 1 ? 1 : 0);
          f->is_repeated() ? r->AddEnum(&m, f, e) : r->SetEnum(&m, f, e);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_STRING: {
          std::string s = f->name() + "-" + std::to_string(v);
          f->is_repeated() ? r->AddString(&m, f, s) : r->SetString(&m, f, s);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_MESSAGE:
          // Bounds the recursion, which would never end for a message type that contains itself.
          // The outermost message is depth 0, so message fields of a message at depth 8 stay
          // unset.
          if (depth < 8) {
            FillEveryField(f->is_repeated() ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f),
                           depth + 1);
          }
          break;
      }
    }
  }
}

// Filling and serialising happen once, ahead of the loop, so the timing covers decoding alone. The
// same target object serves every iteration.
void BM_DecodeDeviceStateSnapshot(benchmark::State& state) {
  ResGetDeviceStateInfo full;
  FillEveryField(full);
  const std::string bytes = full.SerializeAsString();
  ResGetDeviceStateInfo decoded;
  for (auto _ : state) {
    auto ok = kolvi::proto::Decode(bytes, decoded);
    benchmark::DoNotOptimize(ok);
  }
  // The total over the whole run, from which the library derives bytes per second; the counter
  // below reports the size of one encoded snapshot.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeDeviceStateSnapshot);

}  // namespace
