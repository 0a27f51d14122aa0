#include "kolvi/proto/descriptor.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <zlib.h>

#include <stdexcept>

#include "kolvi/proto/kolvi.pb.h"

namespace kolvi::proto {

namespace pb = google::protobuf;

const pb::FileDescriptor* File_kolvi_proto() {
  // Naming a generated type, rather than only looking the file up by name, also
  // makes the linker keep the generated code that registers the file at start-up.
  static const pb::FileDescriptor* file = WsPacket::descriptor()->file();
  return file;
}

namespace {

std::string Gzip(const std::string& raw) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer rather than zlib's.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&z, raw.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace

const std::string& CompressedFileDescriptor() {
  // A function-local static is initialised exactly once, whoever asks first.
  static const std::string compressed = [] {
    pb::FileDescriptorProto proto;
    File_kolvi_proto()->CopyTo(&proto);
    return Gzip(proto.SerializeAsString());
  }();
  return compressed;
}

}  // namespace kolvi::proto
