// kolvi list: the named command numbers, or the catalogue's message names.

#include <google/protobuf/descriptor.h>

#include <cctype>
#include <string>

#include "args.h"
#include "exit_status.h"
#include "kolvi/api/commands.h"
#include "kolvi/proto/descriptor.h"
#include "output.h"
#include "subcommands.h"

namespace kolvi_cli {

namespace {

constexpr const char* kUsage =
    "usage: kolvi list [--messages] [FILTER]\n"
    "\n"
    "Lists the named command numbers with their modules, one a line\n"
    "(\"12000 CmdWideOpenCamera CameraWide\"), or with --messages the catalogue's\n"
    "message names. FILTER keeps the names that contain it, ignoring case.\n";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

int RunList(SubcommandArgs words) {
  Args args(words);
  bool messages = false;
  std::string filter;
  bool haveFilter = false;
  while (!args.Done()) {
    if (args.Flag("--help") || args.Flag("-h")) {
      Out(kUsage);
      return kOk;
    }
    if (args.Flag("--messages")) {
      messages = true;
    } else if (args.NextIsOption() || haveFilter) {
      return Fail(kBadInput, "list: unexpected argument " + args.Next() + "\n\n" + kUsage);
    } else {
      filter = Lower(args.Next());
      haveFilter = true;
    }
  }
  std::string out;
  if (messages) {
    const google::protobuf::FileDescriptor* file = kolvi::proto::File_kolvi_proto();
    for (int i = 0; i < file->message_type_count(); ++i) {
      const std::string& name = file->message_type(i)->name();
      if (Lower(name).find(filter) != std::string::npos) out += name + "\n";
    }
  } else {
    for (const auto& c : kolvi::api::NamedCommands()) {
      if (Lower(c.name).find(filter) == std::string::npos) continue;
      out += fmt::format("{} {} {}\n", c.number, c.name,
                         kolvi::api::ModuleName(kolvi::api::ModuleIDForCmd(c.number)));
    }
  }
  return Out(out) ? kOk : kConnectionFailed;
}

}  // namespace kolvi_cli
