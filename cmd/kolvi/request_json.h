#pragma once
// A request of `kolvi session` given as one JSON object:
//
//   {"cmd": "CmdWideOpenCamera", "message": "ReqOpenCamera", "payload": {"rtspEncodeType": 1}}
//
// cmd is a number or a name; message names the payload's catalogue message;
// the payload is that message in protobuf JSON ("payload"), in text form
// ("text") or in hexadecimal ("hex"); "module", "reply" and "noWait" are send's
// --module, --reply and --no-wait. The object is read by libprotobuf's JSON
// parser as a message whose payload field has the named message's type, so the
// payload is checked as strictly as send's and its numbers kept exactly.

#include <expected>
#include <string>
#include <string_view>

#include "request.h"

namespace kolvi_cli {

std::expected<Request, std::string> ParseRequestJson(std::string_view line);

}  // namespace kolvi_cli
