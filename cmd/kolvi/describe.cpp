// kolvi describe: a message's fields, or a command's number, module and the
// messages that go with it.

#include <google/protobuf/descriptor.h>

#include <fmt/core.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "args.h"
#include "exit_status.h"
#include "kolvi/api/commands.h"
#include "kolvi/api/messages.h"
#include "kolvi/api/names.h"
#include "kolvi/common/near_names.h"
#include "kolvi/proto/descriptor.h"
#include "map_options.h"
#include "output.h"
#include "subcommands.h"

namespace kolvi_cli {

using kolvi::api::ByName;
using kolvi::api::Choice;
using kolvi::api::CommandNames;
using kolvi::api::FindMessage;
using kolvi::api::GuessByName;
using kolvi::api::kRoles;
using kolvi::api::MessageMap;
using kolvi::api::MessageNames;
using kolvi::api::ParseCommand;
using kolvi::api::Role;
using kolvi::api::RoleName;
using kolvi::api::Source;

namespace pb = google::protobuf;

namespace {

// --help prints this text with kMapHelp straight after it, so it has to end in a blank line. With
// no NAME or more than one, it follows the error message without kMapHelp.
constexpr const char* kUsage =
    "usage: kolvi describe [--map FILE] [--as CMD[:ROLE]=MESSAGE] [--no-guess] NAME\n"
    "\n"
    "NAME is a catalogue message or enum: prints its definition as in the .proto\n"
    "file (fields with their numbers and types), then the enums and messages its\n"
    "fields use, and the commands that take it by name. NAME is a command (name or\n"
    "number): prints its number, its module and its messages for each role\n"
    "(request, response, notification), from --map, KOLVI_MAP or --as where given,\n"
    "else kolvi's guess by name. Names are taken in any case.\n"
    "\n";

// Goes once at the end of a command's description, however many of its roles rest on a guess, and
// also when a guess was ambiguous and chose nothing.
constexpr const char* kByNameNote =
    "\"by name\" is kolvi's guess from the names alone (Cmd.. takes Req.., answers\n"
    "Res..; Notify.. holds ..); the protocol does not say it. A map (--map FILE,\n"
    "KOLVI_MAP) or --as CMD:ROLE=MESSAGE decides instead; `kolvi list --json` writes\n"
    "a map to start from.\n";

std::string Names(const std::vector<const pb::Descriptor*>& types) {
  std::string out;
  for (const pb::Descriptor* d : types) out += (out.empty() ? "" : ", ") + d->name();
  return out;
}

// The number need not be a named one: 15234 without a name reads "15234 is command 15234 (no
// name), module ...". The roles follow in the order of kRoles, one entry for each, so a role with
// no known message is still shown.
std::string DescribeCommand(uint32_t cmd, const MessageMap& decoders) {
  std::string_view name = kolvi::api::CommandName(cmd);
  uint32_t module = kolvi::api::ModuleIDForCmd(cmd);
  // The conditional yields a string_view, which may point into the temporary made by
  // std::to_string. That temporary lives until the end of this statement, so the formatting has to
  // stay in the same expression; a view stored first would dangle.
  std::string out =
      fmt::format("{} is command {}{}, module {} ({})\n", name.empty() ? std::to_string(cmd) : name,
                  cmd, name.empty() ? " (no name)" : "", module, kolvi::api::ModuleName(module));
  // A Choice carries at most one type, so the candidates of a role left at None are read from the
  // guess itself.
  const ByName& guess = GuessByName(cmd);
  bool anyGuess = false;
  for (Role role : kRoles) {
    Choice c = decoders.Find(cmd, role);
    std::string what;
    // The type is dereferenced in the first three cases and left alone under None, where there is
    // no message to name.
    switch (c.source) {
      case Source::Said: what = c.type->name() + " (as given: --map, KOLVI_MAP or --as)"; break;
      case Source::Known: what = c.type->name(); break;
      case Source::ByName:
        what = c.type->name() + " (by name)";
        anyGuess = true;
        break;
      case Source::None:
        if (guess.For(role).size() > 1) {
          what = "none: by name it could be any of " + Names(guess.For(role));
          anyGuess = true;
        } else {
          what = "none known";
        }
        // The hint is added to both wordings of None. Its continuation lines are indented by 16
        // columns, which is where the text of a role starts: two spaces, a field of 13 and one
        // space.
        if (role == Role::Response) {
          what +=
              "\n                (common replies: ComResponse, ComResWithInt, ComResWithDouble,"
              "\n                ComResWithString; try one with `kolvi send --reply`)";
        }
        break;
    }
    // The colon is joined to the role's name before padding, so it stays next to the name and the
    // spaces come after it. "notification:" fills the 13 columns exactly.
    out += fmt::format("  {:<13} {}\n", std::string(RoleName(role)) + ":", what);
  }
  if (anyGuess) out += "\n" + std::string(kByNameNote);
  return out;
}

// A definition as in the .proto file. libprotobuf writes a field's message or
// enum type by its full name, and the catalogue's package is empty, so the name
// comes with a leading dot (".WifiInfo"); a user types it without.
template <typename Type>
std::string Definition(const Type& type) {
  std::string text = type.DebugString();
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A dot goes only when a space precedes it and a letter or underscore follows, so "  .WifiInfo
    // info = 1;" becomes "  WifiInfo info = 1;" while the dot in 0.5 stays. The index tests keep
    // both neighbours inside the text, and the cast is needed because isalpha is undefined for
    // negative char values.
    if (text[i] == '.' && i > 0 && text[i - 1] == ' ' && i + 1 < text.size() &&
        (std::isalpha(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '_')) {
      continue;
    }
    out += text[i];
  }
  return out;
}

// The enums and messages that the fields of `type` use, each once, depth first.
void Uses(const pb::Descriptor* type, std::set<const void*>& seen, std::string& out) {
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* f = type->field(i);
    if (const pb::EnumDescriptor* e = f->enum_type()) {
      // Nested enums are printed inside their message already.
      if (!e->containing_type() && seen.insert(e).second) out += "\n" + Definition(*e);
    } else if (const pb::Descriptor* m = f->message_type()) {
      // The type is marked before its fields are visited. Messages that refer to each other would
      // otherwise recurse without end.
      if (seen.insert(m).second) {
        out += "\n" + Definition(*m);
        Uses(m, seen, out);
      }
    }
  }
}

std::string DescribeMessage(const pb::Descriptor* type) {
  std::string out =
      fmt::format("{} is a message of kolvi.proto:\n{}", type->name(), Definition(*type));
  // Starting with the message itself keeps a field of its own type from printing the definition a
  // second time.
  std::set<const void*> seen{type};
  std::string uses;
  Uses(type, seen, uses);
  if (!uses.empty()) out += "\nIts fields use:\n" + uses;
  std::string takenBy;
  // Commands are not indexed by message, so this asks for the guess of each named command and role
  // and looks for the message among the candidates. The map options play no part here, and a
  // command can appear once for each role that fits.
  for (const auto& c : kolvi::api::NamedCommands()) {
    for (Role role : kRoles) {
      const auto& candidates = GuessByName(c.number).For(role);
      if (std::ranges::find(candidates, type) != candidates.end()) {
        takenBy += fmt::format("  {} ({}{})\n", c.name, RoleName(role),
                               candidates.size() > 1 ? ", ambiguous" : "");
      }
    }
  }
  if (!takenBy.empty()) {
    out += "\nCommands that go with it by name (a guess, not the protocol's word):\n" + takenBy;
  }
  return out;
}

}  // namespace

// NAME is tried as a command, then as a message, then as an enum, and the first match is
// described. A name that fits two kinds is therefore shown as the earlier one.
int RunDescribe(SubcommandArgs words) {
  Args args(words);
  MapOptions maps;
  std::vector<std::string> names;
  while (!args.Done()) {
    if (args.Flag("--help") || args.Flag("-h")) {
      Out(std::string(kUsage) + kMapHelp);
      return kOk;
    }
    // True also means that an option was recognised but its value was missing; that error is kept
    // in args and reported after the loop.
    if (ParseMapOption(args, maps)) continue;
    if (args.NextIsOption()) {
      args.Fail("unknown option " + args.Next());
    } else {
      names.push_back(args.Next());
    }
  }
  if (args.failed()) return Fail(kBadInput, "describe: " + args.error());
  if (names.size() != 1)
    return Fail(kBadInput, std::string("describe: expected one NAME\n\n") + kUsage);
  // The map is built before NAME is looked up, so a map that cannot be loaded is reported even
  // when NAME is a message or an enum, whose description does not use it.
  auto decoders = maps.Make();
  if (!decoders) return Fail(kBadInput, "describe: " + decoders.error());
  const std::string& name = names[0];

  // The error of a failed lookup is dropped here and below, since the word may still be another
  // kind of name. The final message speaks for all three kinds.
  if (auto cmd = ParseCommand(name))
    return Out(DescribeCommand(*cmd, *decoders)) ? kOk : OutFailed("describe");
  const pb::FileDescriptor* file = kolvi::proto::File_kolvi_proto();
  if (auto type = FindMessage(name))
    return Out(DescribeMessage(*type)) ? kOk : OutFailed("describe");
  // These are the file's top-level enums. An enum nested in a message is not found by its own
  // name; it appears in that message's definition.
  for (int i = 0; i < file->enum_type_count(); ++i) {
    const pb::EnumDescriptor* e = file->enum_type(i);
    if (kolvi::LowerAscii(e->name()) == kolvi::LowerAscii(name)) {
      return Out(fmt::format("{} is an enum of kolvi.proto:\n{}", e->name(), Definition(*e)))
                 ? kOk
                 : OutFailed("describe");
    }
  }
  // Near names are sought among all three kinds at once, so a misspelt enum is not answered with
  // commands alone.
  std::vector<std::string_view> all = CommandNames();
  for (std::string_view m : MessageNames()) all.push_back(m);
  for (int i = 0; i < file->enum_type_count(); ++i) all.push_back(file->enum_type(i)->name());
  return Fail(kBadInput, fmt::format("describe: {} is no command, message or enum{}", name,
                                     kolvi::NearText(name, all)));
}

}  // namespace kolvi_cli
