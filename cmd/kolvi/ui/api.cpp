/*
 * Answers the requests under /api/ by turning each into a Response that the server then writes
 * out. Handle picks the branch by path and method; it builds short answers itself as JSON text and
 * leaves the rest to message, send, snapshot or record. What they read and change lives in the
 * shared context c_, so Api keeps nothing of its own between requests. send and snapshot sleep on
 * a timer that is cancelled to wake them, so a slow telescope or camera does not hold up other
 * connections.
 */
#include "api.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <fmt/core.h>

#include <set>

#include "access.h"
#include "kolvi/api/commands.h"
#include "kolvi/api/messages.h"
#include "kolvi/api/names.h"
#include "kolvi/api/request_json.h"
#include "kolvi/proto/descriptor.h"
#include "kolvi/proto/text_form.h"
#include "options.h"
#include "packet_output.h"

namespace kolvi_cli::ui {

using namespace kolvi;
namespace pb = google::protobuf;

namespace {

constexpr size_t kMaxLogRequest = 2000;

Response Json(std::string body) {
  Response r;
  r.body = std::move(body);
  return r;
}

// One message type of the catalogue as the page's form builds it, with every
// type it uses, each once.
void DescribeType(const pb::Descriptor* d, std::set<const pb::Descriptor*>& seen,
                  std::set<const pb::EnumDescriptor*>& enums, std::string& out) {
  // Marking the type before its fields are walked ends the recursion on types that contain
  // themselves: for A with a B field and B with an A field, the second visit to A returns here.
  if (!seen.insert(d).second) return;
  std::string fields;
  std::vector<const pb::Descriptor*> nested;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (!fields.empty()) fields += ',';
    fields += fmt::format("{{\"name\":{},\"json\":{},\"number\":{},\"type\":{},\"repeated\":{}",
                          JsonString(f->name()), JsonString(f->json_name()), f->number(),
                          JsonString(f->type_name()), f->is_repeated() ? "true" : "false");
    if (f->message_type()) {
      fields += ",\"message\":" + JsonString(f->message_type()->full_name());
      nested.push_back(f->message_type());
    }
    if (f->enum_type()) {
      fields += ",\"enum\":" + JsonString(f->enum_type()->full_name());
      enums.insert(f->enum_type());
    }
    // What the log masks, the page does not show as it is typed.
    if (proto::IsSecretField(*f)) fields += ",\"secret\":true";
    fields += '}';
  }
  // The caller starts out as "{", so a length over 1 means an entry is already there and a comma
  // is due.
  if (out.size() > 1) out += ',';
  out += fmt::format("{}:{{\"name\":{},\"fields\":[{}]}}", JsonString(d->full_name()),
                     JsonString(d->name()), fields);
  for (const auto* n : nested) DescribeType(n, seen, enums, out);
}

}  // namespace

Response JsonError(unsigned status, std::string_view message) {
  Response r;
  r.status = status;
  r.body = "{\"error\":" + JsonString(message) + "}";
  return r;
}

net::awaitable<Response> Api::Handle(const http::request<http::string_body>& req) {
  std::string target(req.target());
  std::string_view path = TargetPath(target);
  // HEAD takes the GET branches too. A wrong method on a path such as /api/log matches no branch
  // and ends in the 404.
  bool get = req.method() == http::verb::get || req.method() == http::verb::head;
  bool post = req.method() == http::verb::post;

  if (path == "/api/state" && get) {
    co_return Json(fmt::format("{{\"link\":{},\"camera\":{},\"record\":{},\"commands\":{}}}",
                               c_.model.LinkJson(), c_.relay.StatusJson(), c_.recorder.StatusJson(),
                               c_.model.CommandsJson()));
  }
  if (path == "/api/log" && get) {
    size_t n = 200;
    if (std::string v = QueryValue(target, "n"); !v.empty()) {
      auto parsed = ParseUint32(v);
      if (!parsed || *parsed == 0 || *parsed > kMaxLogRequest) {
        co_return JsonError(400, "n: a count from 1 to 2000");
      }
      n = *parsed;
    }
    co_return Json(c_.model.LogJson(n));
  }
  if (path == "/api/commands" && get) {
    std::string out = "[";
    for (const auto& c : api::NamedCommands()) {
      if (out.size() > 1) out += ',';
      // The request message that the command's name suggests, marked as a guess.
      std::string request;
      if (const auto* guess = api::GuessByName(c.number).Only(api::Role::Request)) {
        request = fmt::format(",\"request\":{},\"by\":\"name\"", JsonString(guess->name()));
      }
      out += fmt::format("{{\"cmd\":{},\"name\":{}{}}}", c.number, JsonString(c.name), request);
    }
    co_return Json(out + "]");
  }
  if (path == "/api/messages" && get) {
    std::string out = "[";
    // The list holds the top-level messages of the one .proto file that defines WsPacket; types
    // nested inside a message are not in it.
    const pb::FileDescriptor* file = WsPacket::descriptor()->file();
    for (int i = 0; i < file->message_type_count(); ++i) {
      if (out.size() > 1) out += ',';
      out += JsonString(file->message_type(i)->name());
    }
    co_return Json(out + "]");
  }
  if (path == "/api/message" && get) co_return message(QueryValue(target, "name"));
  if (path == "/api/send") {
    if (!post) co_return JsonError(405, "POST a request object");
    co_return co_await send(req.body());
  }
  if (path == "/api/snapshot" && get) co_return co_await snapshot();
  if (path == "/api/record" || path == "/api/record/file") co_return record(req);
  co_return JsonError(404, "no such API: " + std::string(path));
}

// Describes the type and all it reaches as two flat maps, types and enums, keyed by full name. A
// field refers to its type by that key, so a type used twice, or inside itself, is written once.
Response Api::message(const std::string& name) {
  auto type = api::FindMessage(name);
  if (!type) return JsonError(404, type.error().message());
  std::set<const pb::Descriptor*> seen;
  std::set<const pb::EnumDescriptor*> enums;
  std::string types = "{";
  DescribeType(*type, seen, enums, types);
  types += '}';
  std::string enumsJson = "{";
  // The set is ordered by pointer, so the order of the enums in the answer is not fixed from one
  // run to the next.
  for (const auto* e : enums) {
    if (enumsJson.size() > 1) enumsJson += ',';
    std::string values;
    for (int i = 0; i < e->value_count(); ++i) {
      if (!values.empty()) values += ',';
      values += fmt::format("{{\"name\":{},\"number\":{}}}", JsonString(e->value(i)->name()),
                            e->value(i)->number());
    }
    enumsJson += fmt::format("{}:[{}]", JsonString(e->full_name()), values);
  }
  enumsJson += '}';
  return Json(fmt::format("{{\"name\":{},\"full\":{},\"types\":{},\"enums\":{}}}",
                          JsonString((*type)->name()), JsonString((*type)->full_name()), types,
                          enumsJson));
}

// Sends one request and, unless it asks for no wait, holds the HTTP answer until the reply comes.
// A bad body gives 400, a link that is down 503, a timeout 504 and another error from the link
// 502.
net::awaitable<Response> Api::send(const std::string& body) {
  // The same reader as `kolvi session`'s JSON lines, so the same checks.
  auto request = api::ParseRequestJson(body);
  if (!request) co_return JsonError(400, request.error().message());
  // While the link is down nothing is sent, and nothing is logged as sent.
  if (c_.telescope.State() != transport::LinkState::Connected) {
    co_return JsonError(503, "not sent: the link to the telescope is not connected");
  }

  WsPacket out;
  out.set_major_version(transport::WsMajorVersion);
  out.set_minor_version(transport::WsMinorVersion);
  out.set_module_id(request->module);
  out.set_cmd(request->cmd);
  out.set_type(transport::MsgRequest);
  out.set_data(request->payload);
  // Logged and recorded before it is written: its answer is taken on the
  // packets' own thread and may come in before SendAsync returns. The request
  // is shown as the message it was sent as, whatever the command suggests.
  api::MessageMap sentAs = c_.model.DecodersCopy();
  sentAs.Set(request->cmd, api::Role::Request, request->message);
  c_.model.ExpectReply(request->cmd, request->reply);
  c_.model.OnSent(out, request->message);
  c_.recorder.Record(out, false, sentAs);

  // Shared by this coroutine and the callback: the coroutine may return first (no wait wanted, or
  // time up), and a late result still needs somewhere to go. An empty result means nothing has
  // come yet.
  struct Pending {
    explicit Pending(net::any_io_executor ex) : timer(ex) {}
    net::steady_timer timer;
    std::optional<std::expected<transport::Packet, Error>> result;
  };
  auto ex = co_await net::this_coro::executor;
  auto pending = std::make_shared<Pending>(ex);
  auto sent =
      c_.telescope.SendAsync(request->module, request->cmd, request->payload, c_.timeout,
                             [pending, ex](std::expected<transport::Packet, Error> result) {
                               // Moves the result from the packets' thread to this coroutine's
                               // executor, so the timer is touched only there. The result is set
                               // before the cancel, since the woken loop looks for it at once.
                               net::post(ex, [pending, result = std::move(result)]() mutable {
                                 pending->result = std::move(result);
                                 pending->timer.cancel();
                               });
                             });
  if (!sent) {
    // The link fell between the check and the write.
    c_.model.Note(fmt::format("the request to cmd {} logged before this was not sent: {}",
                              request->cmd, sent.error().message()));
    co_return JsonError(503, "not sent: " + sent.error().message());
  }
  if (request->noWait) co_return Json("{\"ok\":true,\"sent\":true}");

  // One second longer than the link's own limit, so its timeout error normally arrives first: with
  // a limit of 5 seconds this timer fires at 6.
  pending->timer.expires_after(c_.timeout + std::chrono::seconds(1));
  beast::error_code ec;
  // A cancelled wait sets ec and the loop looks at the result again; a wait that ran out leaves ec
  // clear and ends the loop.
  while (!pending->result) {
    co_await pending->timer.async_wait(Await(ec));
    if (!ec) break;  // the time is up without an answer from the link
  }
  if (!pending->result) co_return JsonError(504, "no answer in time");
  if (!*pending->result) {
    const Error& e = pending->result->error();
    co_return JsonError(e.kind() == ErrorKind::Timeout ? 504 : 502, e.message());
  }
  co_return Json(
      "{\"ok\":true,\"reply\":" + c_.model.PacketJsonOf(***pending->result, request->reply) + "}");
}

net::awaitable<Response> Api::snapshot() {
  // A frame that arrives after the request: a stale one is no snapshot.
  auto viewer = c_.relay.AddViewer();
  // Being a viewer makes the relay open the camera if it was idle, and has each new frame cancel
  // wake. Frames are told apart by number: if the latest is 41, the loop waits for 42 or later.
  uint64_t after = c_.relay.Latest().seq;
  auto deadline = std::chrono::steady_clock::now() + c_.timeout;
  Frame frame;
  beast::error_code ec;
  // The relay posts its cancels to the io thread, so one cannot slip in between the look at Latest
  // and the wait. At the deadline the timer runs out and the clock test ends the loop.
  while ((frame = c_.relay.Latest()).seq <= after && std::chrono::steady_clock::now() < deadline) {
    viewer->wake.expires_at(deadline);
    co_await viewer->wake.async_wait(Await(ec));
  }
  // Done on success and on timeout alike; a viewer left behind would keep the camera stream open.
  c_.relay.RemoveViewer(viewer);
  if (frame.seq <= after || !frame.jpeg) {
    co_return JsonError(504, "no frame from the camera stream in time");
  }
  Response r;
  r.contentType = "image/jpeg";
  r.body = *frame.jpeg;
  r.headers.emplace_back("Content-Disposition",
                         fmt::format("attachment; filename=\"snapshot-{}.jpg\"", frame.seq));
  co_return r;
}

Response Api::record(const http::request<http::string_body>& req) {
  std::string target(req.target());
  std::string_view path = TargetPath(target);
  if (path == "/api/record/file") {
    std::string file = c_.recorder.LastPath();
    if (file.empty()) return JsonError(404, "nothing was recorded yet");
    Response r;
    r.contentType = "application/x-ndjson";
    r.filePath = file;
    // Keeps what follows the last slash, so rec/a.ndjson gives a.ndjson. With no slash rfind
    // returns npos, and npos + 1 wraps to 0, which keeps the whole name.
    r.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"{}\"",
                                                              file.substr(file.rfind('/') + 1)));
    return r;
  }
  if (req.method() == http::verb::get) return Json(c_.recorder.StatusJson());
  if (req.method() != http::verb::post) return JsonError(405, "GET or POST");
  const std::string& body = req.body();
  // {"action":"start"} or {"action":"stop"}, nothing else.
  std::string compact;
  // Dropping whitespace lets the body be compared as plain text: { "action" : "start" } matches,
  // while a body with an added key does not and gets the 400.
  for (char ch : body) {
    if (ch != ' ' && ch != '\n' && ch != '\r' && ch != '\t') compact += ch;
  }
  if (compact == "{\"action\":\"start\"}") {
    if (auto ok = c_.recorder.Start(); !ok) return JsonError(500, ok.error().message());
  } else if (compact == "{\"action\":\"stop\"}") {
    c_.recorder.Stop();
  } else {
    return JsonError(400, "want {\"action\":\"start\"} or {\"action\":\"stop\"}");
  }
  return Json(c_.recorder.StatusJson());
}

}  // namespace kolvi_cli::ui
