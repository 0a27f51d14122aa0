#include "request.h"

#include <fmt/core.h>

#include "kolvi/api/commands.h"
#include "kolvi/api/names.h"
#include "kolvi/api/request_json.h"
#include "options.h"
#include "payload.h"

namespace kolvi_cli {

using kolvi::api::EncodePayload;
using kolvi::api::FindMessage;
using kolvi::api::ParseCommand;
using kolvi::api::ParseRequestJson;
using kolvi::api::PayloadForm;

bool ParseRequestOption(Args& args, RequestWords& words) {
  if (args.Value("--reply", words.reply)) return true;
  if (args.Value("--hex", words.hex)) {
    // Kept apart from the text, so that an empty --hex still counts as given.
    words.haveHex = true;
    return true;
  }
  if (args.Flag("--text")) {
    words.text = true;
    return true;
  }
  if (args.Flag("--no-wait")) {
    words.noWait = true;
    return true;
  }
  return false;
}

std::optional<std::string> PositionalError(const RequestWords& words) {
  const std::vector<std::string>& p = words.positional;
  if (p.empty()) return "expected CMD [MESSAGE PAYLOAD]";
  if (words.haveHex) {
    if (words.text) return "--text and --hex do not go together";
    if (p.size() > 2) return fmt::format("{}: --hex gives the payload, no PAYLOAD goes here", p[2]);
    return std::nullopt;
  }
  if (p.size() == 2) {
    return fmt::format("{} needs a PAYLOAD after it ('{{}}' for an empty one, or --hex HEX)", p[1]);
  }
  if (p.size() > 3)
    return fmt::format("{}: a word after the PAYLOAD (CMD [MESSAGE PAYLOAD])", p[3]);
  return std::nullopt;
}

bool PositionalFit(const RequestWords& words) { return !PositionalError(words); }

std::expected<Request, std::string> BuildRequest(const RequestWords& words,
                                                 StdinPayload stdinPayload) {
  if (auto bad = PositionalError(words)) return std::unexpected(*bad);
  Request request;
  auto cmd = ParseCommand(words.positional[0]);
  if (!cmd) return std::unexpected(cmd.error().message());
  request.cmd = *cmd;
  const google::protobuf::Descriptor* type = nullptr;
  if (words.positional.size() >= 2) {
    auto found = FindMessage(words.positional[1]);
    if (!found) return std::unexpected(found.error().message());
    type = *found;
  }
  request.message = type;
  if (words.haveHex || type) {
    const std::string& arg = words.haveHex ? words.hex : words.positional[2];
    if (arg == "-" && stdinPayload == StdinPayload::Refused) {
      return std::unexpected(
          "- (standard input) is no payload here; give it in the line or as @FILE");
    }
    auto given = PayloadText(arg);
    if (!given) return std::unexpected(given.error());
    auto form = words.haveHex ? PayloadForm::Hex
                : words.text  ? PayloadForm::Text
                              : PayloadForm::Json;
    auto bytes = EncodePayload(type, *given, form);
    if (!bytes) return std::unexpected(bytes.error().message());
    request.payload = std::move(*bytes);
  }
  if (!words.reply.empty()) {
    auto found = FindMessage(words.reply);
    if (!found) return std::unexpected("--reply: " + found.error().message());
    request.reply = *found;
  }
  request.module = words.module.value_or(kolvi::api::ModuleIDForCmd(request.cmd));
  request.noWait = words.noWait;
  return request;
}

namespace {

// The words of a line; with `restAtBrace`, a word after the first that begins
// with an unquoted '{' ends the split, and the rest of the line from there is
// `rest`, as written.
std::expected<LineWords, std::string> Split(std::string_view line, bool restAtBrace) {
  LineWords out;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) out.words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    if (!inWord && c == '{' && restAtBrace && !out.words.empty()) {
      std::string_view rest = line.substr(i);
      rest = rest.substr(0, rest.find_last_not_of(" \t\r") + 1);
      out.rest = std::string(rest);
      return out;
    }
    inWord = true;
    if (c == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return std::unexpected("unclosed ' quote");
      word.append(line.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
          ++i;
        }
        word += line[i];
      }
      if (i >= line.size()) return std::unexpected("unclosed \" quote");
    } else if (c == '\\') {
      if (i + 1 >= line.size()) return std::unexpected("a backslash at the end of the line");
      word += line[++i];
    } else {
      word += c;
    }
  }
  if (inWord) out.words.push_back(std::move(word));
  return out;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> SplitWords(std::string_view line) {
  auto split = Split(line, false);
  if (!split) return std::unexpected(split.error());
  return std::move(split->words);
}

std::expected<LineWords, std::string> SplitRequestLine(std::string_view line) {
  return Split(line, true);
}

std::expected<Request, std::string> ParseRequestLine(std::string_view line) {
  size_t first = line.find_first_not_of(" \t\r");
  if (first != std::string_view::npos && line[first] == '{') {
    auto request = ParseRequestJson(line);
    if (!request) return std::unexpected(request.error().message());
    return std::move(*request);
  }
  auto split = SplitRequestLine(line);
  if (!split) return std::unexpected(split.error());
  Args args(split->words);
  RequestWords words;
  std::string value;
  while (!args.Done()) {
    if (ParseRequestOption(args, words)) continue;
    if (args.Value("--module", value)) {
      if (args.failed()) break;
      words.module = ParseUint32(value);
      if (!words.module) args.Fail("--module " + value + ": not a module number");
    } else if (args.NextIsOption()) {
      args.Fail("unknown option " + args.Next());
    } else {
      words.positional.push_back(args.Next());
    }
  }
  if (args.failed()) return std::unexpected(args.error());
  if (split->rest) {
    if (words.positional.size() == 1) {
      return std::unexpected(fmt::format("a payload needs its MESSAGE before it: {} MESSAGE {}",
                                         words.positional[0], *split->rest));
    }
    words.positional.push_back(*split->rest);
  }
  return BuildRequest(words, StdinPayload::Refused);
}

}  // namespace kolvi_cli
