#pragma once
// A request given as one JSON object, as `kolvi session` and `kolvi ui` read it:
//
//   {"cmd": "CmdWideOpenCamera", "message": "ReqOpenCamera", "payload": {"rtspEncodeType": 1}}
//
// cmd is a number or a name; message names the payload's catalogue message;
// the payload is that message in protobuf JSON ("payload"), in text form
// ("text") or in hexadecimal ("hex"); "module" (else the command's own),
// "reply" (the message the answer holds) and "noWait" fill the Request's fields
// of those names. The object is read by libprotobuf's JSON parser as a message
// whose payload field has the named message's type, so the payload is checked
// strictly and its numbers kept exactly.

#include <expected>
#include <string_view>

#include "kolvi/api/request.h"
#include "kolvi/common/error.h"
#include "kolvi/common/export.h"

namespace kolvi::api {

KOLVI_EXPORT std::expected<Request, Error> ParseRequestJson(std::string_view line);

}  // namespace kolvi::api
