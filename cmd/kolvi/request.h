#pragma once
// A request as the user gives it, in the words of `kolvi send` (CMD [MESSAGE
// PAYLOAD], --hex, --text, --reply, --no-wait, --module), made into what goes
// into the packet. Everything is checked here, before anything is sent.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "kolvi/api/request.h"

namespace kolvi_cli {

using kolvi::api::Request;

// The words of a request, as they are read.
struct RequestWords {
  std::vector<std::string> positional;  // CMD [MESSAGE [PAYLOAD]]
  std::string reply, hex;
  bool haveHex = false, text = false, noWait = false;
  std::optional<uint32_t> module;
};

// Takes the next word when it is one of a request's options (--reply, --hex,
// --text, --no-wait); --module is a common option and is read with those.
bool ParseRequestOption(Args& args, RequestWords& words);

// What is wrong with the positional words, if anything: they must be
// CMD [MESSAGE PAYLOAD], or CMD [MESSAGE] with --hex. The text says what is
// missing or too many ("ReqOpenCamera needs a PAYLOAD after it ...").
std::optional<std::string> PositionalError(const RequestWords& words);
// True when PositionalError finds nothing.
bool PositionalFit(const RequestWords& words);

// Whether a PAYLOAD or HEX of "-" may be read from standard input: not in a
// session, whose standard input may be its lines. "@FILE" is read either way.
enum class StdinPayload { Allowed, Refused };

// The request the words describe, or what is wrong with them.
std::expected<Request, std::string> BuildRequest(const RequestWords& words,
                                                 StdinPayload stdinPayload);

// A line split into words as a shell splits it, with nothing expanded: blanks
// separate words, '...' quotes anything, "..." quotes with \" and \\ escaped,
// and elsewhere a backslash takes the next character as it is.
std::expected<std::vector<std::string>, std::string> SplitWords(std::string_view line);

// A line of send's words as a session reads it: split as SplitWords does, but
// a word after the first that begins with an unquoted '{' is a JSON payload and
// the rest of the line, kept as written, so that it needs no quotes.
struct LineWords {
  std::vector<std::string> words;
  std::optional<std::string> rest;  // from the '{' to the line's end, blanks at the end cut
};
std::expected<LineWords, std::string> SplitRequestLine(std::string_view line);

// A request of `kolvi session`: a line of send's words (with --module; a payload
// may be @FILE, not -, or, after CMD MESSAGE, the rest of the line from an
// unquoted '{'), or one JSON object (kolvi/api/request_json.h).
std::expected<Request, std::string> ParseRequestLine(std::string_view line);

}  // namespace kolvi_cli
