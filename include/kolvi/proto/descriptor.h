#pragma once
// The catalogue's registered schema file.

#include <string>

namespace google::protobuf {
class FileDescriptor;
}

namespace kolvi::proto {

// The file descriptor of "kolvi.proto" in the generated pool; registered when the
// process starts, before main.
const google::protobuf::FileDescriptor* File_kolvi_proto();

// The serialized file descriptor compressed with gzip; made on the first request
// (once, even when several threads ask at the same moment) and held from then on.
const std::string& CompressedFileDescriptor();

}  // namespace kolvi::proto
