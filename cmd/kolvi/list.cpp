// kolvi list: the named command numbers, or the catalogue's message names.

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "args.h"
#include "exit_status.h"
#include "kolvi/api/commands.h"
#include "kolvi/api/messages.h"
#include "kolvi/api/names.h"
#include "kolvi/common/near_names.h"
#include "kolvi/proto/descriptor.h"
#include "options.h"
#include "output.h"
#include "packet_output.h"
#include "subcommands.h"

namespace kolvi_cli {

using kolvi::api::ByName;
using kolvi::api::GuessByName;
using kolvi::api::kRoles;
using kolvi::api::MessageNames;
using kolvi::api::Role;
using kolvi::api::RoleName;

namespace {

constexpr const char* kUsage =
    "usage: kolvi list [--messages] [--json] [FILTER]\n"
    "\n"
    "Lists the named command numbers with their modules, one a line\n"
    "(\"12000 CmdWideOpenCamera CameraWide\"), or with --messages the catalogue's\n"
    "message names. FILTER keeps the names that contain it, ignoring case; a\n"
    "number as FILTER gives that command (\"15234 - Notify\" where it has no name).\n"
    "Names are short (Exp, WB, AF): where FILTER finds nothing, the hint on\n"
    "standard error names the shorter part that does.\n"
    "\n"
    "  --json             commands: a JSON map of each command to its number, module\n"
    "                     and its messages guessed by name, a start for --map FILE;\n"
    "                     messages: a JSON array of names\n";

// For a message the number stays 0 and is not printed. For a command the name is empty when the
// user asked for a number that has none.
struct Entry {
  std::string name;
  uint32_t number = 0;
};

// The dash keeps three columns for an unnamed number, so a script that splits on spaces still
// finds the module third.
std::string CommandLine(uint32_t number, std::string_view name) {
  return fmt::format("{} {} {}\n", number, name.empty() ? "-" : name,
                     kolvi::api::ModuleName(kolvi::api::ModuleIDForCmd(number)));
}

// One member of the starting map: number, module and the roles guessed by name.
std::string MapMember(uint32_t number, std::string_view name) {
  // The doubled braces are fmt's escape for a single one. The object is left open here so that the
  // roles can be appended, and the return closes it.
  std::string out =
      fmt::format("{}: {{\"cmd\": {}, \"module\": {}", JsonString(name), number,
                  JsonString(kolvi::api::ModuleName(kolvi::api::ModuleIDForCmd(number))));
  const ByName& guess = GuessByName(number);
  for (Role role : kRoles) {
    // A role for which Only gives no type is left out of the object, with no null or empty string
    // in its place.
    if (const auto* type = guess.Only(role)) {
      out += fmt::format(", \"{}\": {}", RoleName(role), JsonString(type->name()));
    }
  }
  return out + "}";
}

}  // namespace

// The candidates are gathered into `all`, narrowed to `shown`, and written as text or JSON. A
// FILTER that matches nothing is not a failure: the hint goes to standard error, the status stays
// 0, and --json still writes an empty but valid object or array.
int RunList(SubcommandArgs words) {
  Args args(words);
  bool messages = false, json = false;
  std::string filter;
  bool haveFilter = false;
  while (!args.Done()) {
    if (args.Flag("--help") || args.Flag("-h")) {
      Out(kUsage);
      return kOk;
    }
    if (args.Flag("--messages")) {
      messages = true;
    } else if (args.Flag("--json")) {
      // haveFilter sends a second free word into the same refusal as an unknown option.
      json = true;
    } else if (args.NextIsOption() || haveFilter) {
      return Fail(kBadInput, "list: unexpected argument " + args.Next() + "\n\n" + kUsage);
    } else {
      // Lowered once here, because `matching` lowers the names but takes its argument as it is.
      filter = kolvi::LowerAscii(args.Next());
      haveFilter = true;
    }
  }
  std::vector<Entry> all;
  if (messages) {
    for (std::string_view name : MessageNames()) all.push_back({std::string(name), 0});
  } else {
    for (const auto& c : kolvi::api::NamedCommands())
      all.push_back({std::string(c.name), c.number});
  }
  auto matching = [&](std::string_view part) {
    std::vector<Entry> out;
    for (const Entry& e : all) {
      if (kolvi::LowerAscii(e.name).find(part) != std::string::npos) out.push_back(e);
    }
    return out;
  };
  std::vector<Entry> shown;
  // Without a FILTER this parses an empty text and gives nothing, so the search below runs, and an
  // empty part is contained in every name.
  auto number = ParseUint32(filter);
  // The number is not checked against the named commands, so any uint32 gives one entry. With
  // --messages, digits are searched for as part of a name instead.
  if (!messages && number) {
    shown.push_back({std::string(kolvi::api::CommandName(*number)), *number});
  } else {
    shown = matching(filter);
    if (shown.empty()) {
      // The longest beginning of FILTER that is in some name: "exposure" -> "exp".
      std::string hint;
      // Cuts one character at a time from the end and stops at the first hit: "exposure",
      // "exposur", "exposu", "expos", "expo", then "exp". Nothing shorter than three characters is
      // tried, so a FILTER of one or two gets no hint, and the unsigned counter cannot wrap.
      for (size_t n = filter.size(); n >= 3 && hint.empty(); --n) {
        if (size_t found = matching(filter.substr(0, n)).size(); found > 0) {
          hint = fmt::format("; \"{}\" is in {}: kolvi list {}{}", filter.substr(0, n), found,
                             messages ? "--messages " : "", filter.substr(0, n));
        }
      }
      Err(fmt::format("kolvi: list: no {} name contains \"{}\"{}\n",
                      messages ? "message" : "command", filter, hint));
    }
  }
  std::string out;
  if (json) {
    out = messages ? "[" : "{";
    for (size_t i = 0; i < shown.size(); ++i) {
      out += i ? ",\n" : "\n";
      // An unnamed command is keyed by its number, since the JSON object needs a key that
      // identifies it.
      out += messages ? JsonString(shown[i].name)
                      : MapMember(shown[i].number, shown[i].name.empty()
                                                       ? std::to_string(shown[i].number)
                                                       : shown[i].name);
    }
    out += messages ? "\n]\n" : "\n}\n";
  } else {
    for (const Entry& e : shown) out += messages ? e.name + "\n" : CommandLine(e.number, e.name);
  }
  return Out(out) ? kOk : OutFailed("list");
}

}  // namespace kolvi_cli
