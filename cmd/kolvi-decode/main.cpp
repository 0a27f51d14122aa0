// kolvi-decode: shows what a payload of the telescope protocol holds.
//
//   kolvi-decode [--json] [--show-secrets] [--hex HEX] [--as NAME] MESSAGE
//   kolvi-decode --list [FILTER]
//
// The payload is read as raw bytes from standard input, or given as hex with --hex.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kolvi/common/hex.h"
#include "kolvi/proto/codec.h"
#include "kolvi/proto/descriptor.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/proto/text_form.h"

namespace {

namespace pb = google::protobuf;

// Exit status for usage errors and for whatever ends in fail.
constexpr int kBadInput = 2;

constexpr const char* kUsage =
    "usage: kolvi-decode [--json] [--show-secrets] [--hex HEX] [--as NAME] MESSAGE\n"
    "       kolvi-decode --list [FILTER]\n"
    "\n"
    "Decodes a payload as the named catalogue message and prints it on one line in\n"
    "protobuf text format (or JSON with --json). The payload is read as raw bytes\n"
    "from standard input, or given in hexadecimal with --hex (blanks allowed).\n"
    "\n"
    "  --as NAME        with MESSAGE WsPacket: also decode its data as NAME (second line)\n"
    "  --json           print protobuf's JSON form instead of the text form\n"
    "  --show-secrets   show passwords, keys and tokens instead of \"***\"\n"
    "  --list [FILTER]  list the message names (those containing FILTER), in file order\n"
    "\n"
    "Exit status: 0 on success, 2 on an unknown name, bad hex or an undecodable payload.\n";

// Does not return, so callers use their values after the check without an error path of their own.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "kolvi-decode: %s\n", message.c_str());
  std::exit(kBadInput);
}

// The result is never null. The name must match in case too, unlike the filter of --list.
const pb::Descriptor* findMessage(const std::string& name) {
  const pb::Descriptor* d = kolvi::proto::File_kolvi_proto()->FindMessageTypeByName(name);
  if (!d) fail("unknown message " + name + " (kolvi-decode --list shows the names)");
  return d;
}

// The generated factory makes instances of the compiled classes, which is what allows main to cast
// a decoded WsPacket to its C++ type.
std::unique_ptr<pb::Message> decode(const pb::Descriptor* type, std::string_view bytes) {
  std::unique_ptr<pb::Message> m(
      pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
  if (auto r = kolvi::proto::Decode(bytes, *m); !r) fail(r.error().message());
  return m;
}

// With JSON and hidden secrets the message itself is masked, because the JSON printer has no
// masking of its own. The caller must therefore take what it needs from the message before
// rendering it.
std::string render(pb::Message& m, bool json, bool showSecrets) {
  using kolvi::proto::Secrets;
  if (!json) return kolvi::proto::TextForm(m, showSecrets ? Secrets::Shown : Secrets::Masked);
  if (!showSecrets) kolvi::proto::MaskSecrets(m);
  std::string out;
  pb::util::JsonPrintOptions options;
  // False gives lowerCamelCase keys: stream_type is printed as streamType.
  options.preserve_proto_field_names = false;
  if (auto status = pb::util::MessageToJsonString(m, &out, options); !status.ok()) {
    fail("cannot print JSON: " + std::string(status.message()));
  }
  return out;
}

int list(std::string_view filter) {
  const pb::FileDescriptor* file = kolvi::proto::File_kolvi_proto();
  auto lower = [](std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string want = lower(std::string(filter));
  // Walks the top-level messages in the order of their declaration. An empty filter is found at
  // position 0 of every name, so all of them are printed.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const std::string& name = file->message_type(i)->name();
    if (lower(name).find(want) != std::string::npos) std::printf("%s\n", name.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false, showSecrets = false;
  std::optional<std::string> hex, as, message;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--list") {
      // Ends the parse: the next word is the filter even if it starts with a dash, and words after
      // it are not looked at.
      return list(i + 1 < argc ? argv[i + 1] : "");
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--show-secrets") {
      showSecrets = true;
    } else if (arg == "--hex" && i + 1 < argc) {
      // Reached only when a word follows; a trailing --hex falls through to the last branch as an
      // unexpected argument.
      hex = argv[++i];
    } else if (arg == "--as" && i + 1 < argc) {
      as = argv[++i];
    } else if (!arg.starts_with("-") && !message) {
      // Only the first bare word becomes the message; a second one fails the test above and is
      // reported as unexpected.
      message = std::string(arg);
    } else {
      std::fprintf(stderr, "kolvi-decode: unexpected argument %s\n\n%s", argv[i], kUsage);
      return kBadInput;
    }
  }
  if (!message) {
    std::fputs(kUsage, stderr);
    return kBadInput;
  }
  // Names are resolved before the payload is read, so a misspelt one fails without waiting for
  // standard input.
  const pb::Descriptor* type = findMessage(*message);
  const pb::Descriptor* dataType = nullptr;
  if (as) {
    // The static_cast to WsPacket further down relies on this check.
    if (*message != "WsPacket") fail("--as goes with the message WsPacket");
    dataType = findMessage(*as);
  }

  std::string bytes;
  if (hex) {
    auto parsed = kolvi::ParseHex(*hex);
    if (!parsed) fail("bad hex: " + *hex);
    bytes = std::move(*parsed);
  } else {
    // Stream buffer iterators skip no whitespace, so payload bytes such as 0x0A and 0x20 are kept.
    bytes.assign(std::istreambuf_iterator<char>(std::cin), {});
  }

  std::unique_ptr<pb::Message> decoded = decode(type, bytes);
  std::unique_ptr<pb::Message> data;
  if (dataType) {
    // Must come before the packet is rendered, since masking may change it.
    data = decode(dataType, static_cast<const WsPacket&>(*decoded).data());
  }
  // Both lines are complete before anything is printed, so a failure on the second does not leave
  // the first on standard output.
  std::string out = render(*decoded, json, showSecrets) + "\n";
  if (data) out += render(*data, json, showSecrets) + "\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}
