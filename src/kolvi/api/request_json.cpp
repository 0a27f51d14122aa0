#include "kolvi/api/request_json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "kolvi/api/commands.h"
#include "kolvi/api/names.h"
#include "kolvi/proto/codec.h"
#include "kolvi/proto/json.h"
#include "kolvi/proto/strict_json.h"

namespace kolvi::api {

namespace pb = google::protobuf;

namespace {

using Field = pb::FieldDescriptorProto;

// The message a line is read as, session.Line, with its payload field of the
// type given (a google.protobuf.Struct, any object, when the line names no
// message). Each is made once, in a pool of its own above the program's
// generated one. Any thread of a program may parse a request, so the cache is
// taken under a lock.
const pb::Descriptor* LineType(const pb::Descriptor* payload) {
  static std::mutex lock;
  static std::map<const pb::Descriptor*, std::unique_ptr<pb::DescriptorPool>> pools;
  static std::map<const pb::Descriptor*, const pb::Descriptor*> made;
  std::lock_guard hold(lock);
  if (auto it = made.find(payload); it != made.end()) return it->second;

  std::string payloadType = payload ? payload->full_name() : "google.protobuf.Struct";
  pb::FileDescriptorProto file;
  file.set_name("session/" + payloadType + ".proto");
  file.set_package("session");
  file.set_syntax("proto2");  // every field has presence
  file.add_dependency("google/protobuf/struct.proto");
  if (payload && payload->file()->name() != "google/protobuf/struct.proto") {
    file.add_dependency(payload->file()->name());
  }
  pb::DescriptorProto* message = file.add_message_type();
  message->set_name("Line");
  int number = 0;
  auto add = [&](const char* name, Field::Type type, const std::string& typeName = {}) {
    Field* f = message->add_field();
    f->set_name(name);
    f->set_number(++number);
    f->set_label(Field::LABEL_OPTIONAL);
    f->set_type(type);
    if (!typeName.empty()) f->set_type_name("." + typeName);
  };
  add("cmd", Field::TYPE_MESSAGE, "google.protobuf.Value");
  add("message", Field::TYPE_STRING);
  add("payload", Field::TYPE_MESSAGE, payloadType);
  add("text", Field::TYPE_STRING);
  add("hex", Field::TYPE_STRING);
  add("module", Field::TYPE_UINT32);
  add("reply", Field::TYPE_STRING);
  add("no_wait", Field::TYPE_BOOL);
  auto& pool = pools[payload];
  pool = std::make_unique<pb::DescriptorPool>(pb::DescriptorPool::generated_pool());
  const pb::FileDescriptor* built = pool->BuildFile(file);
  const pb::Descriptor* type = built ? built->message_type(0) : nullptr;
  made[payload] = type;
  return type;
}

std::unique_ptr<pb::Message> NewLine(const pb::Descriptor* type) {
  static pb::DynamicMessageFactory factory;
  return std::unique_ptr<pb::Message>(factory.GetPrototype(type)->New());
}

std::expected<uint32_t, Error> CommandOf(const pb::Message& value) {
  const pb::Reflection* r = value.GetReflection();
  const pb::Descriptor* d = value.GetDescriptor();
  if (const auto* f = d->FindFieldByName("number_value"); r->HasField(value, f)) {
    double n = r->GetDouble(value, f);
    if (n < 0 || n > 4294967295.0 || std::floor(n) != n) {
      return std::unexpected(Error("cmd: not a command number"));
    }
    return static_cast<uint32_t>(n);
  }
  if (const auto* f = d->FindFieldByName("string_value"); r->HasField(value, f)) {
    return ParseCommand(r->GetString(value, f));
  }
  return std::unexpected(Error("cmd: want a number or a name"));
}

}  // namespace

std::expected<Request, Error> ParseRequestJson(std::string_view line) {
  // First the message's name, everything else passed over; then the whole line,
  // strictly, as the message with the payload of that type. The JSON is read to
  // the letter here, and bounded in depth, before libprotobuf's parser sees it.
  if (!proto::IsValidUtf8(line)) return std::unexpected(Error("the line is not valid UTF-8"));
  auto doc = proto::json::Parse(line);
  if (!doc) {
    std::string why = doc.error();  // "line 1 column C: ...": the line is one line
    if (why.starts_with("line 1 ")) why.erase(0, 7);
    return std::unexpected(Error("bad JSON: " + why));
  }
  if (doc->kind != proto::json::Value::Kind::Object) {
    return std::unexpected(Error("bad JSON: not an object"));
  }
  const pb::Descriptor* payloadType = nullptr;
  if (const auto* name = doc->Find("message");
      name && name->kind == proto::json::Value::Kind::String && !name->text.empty()) {
    auto found = FindMessage(name->text);
    if (!found) return std::unexpected(Error("message", found.error()));
    payloadType = *found;
  }

  const pb::Descriptor* type = LineType(payloadType);
  if (!type) return std::unexpected(Error("cannot make the request's JSON form"));
  std::unique_ptr<pb::Message> parsed = NewLine(type);
  if (auto ok = proto::FromJson(line, *parsed); !ok) {
    // Without the context, which names the line's made-up type.
    const Error& e = ok.error();
    return std::unexpected(e.cause() ? *e.cause() : e);
  }
  const pb::Reflection* r = parsed->GetReflection();
  auto has = [&](const char* name) { return r->HasField(*parsed, type->FindFieldByName(name)); };
  auto text = [&](const char* name) { return r->GetString(*parsed, type->FindFieldByName(name)); };

  Request request;
  if (!has("cmd")) return std::unexpected(Error("no \"cmd\""));
  auto cmd = CommandOf(r->GetMessage(*parsed, type->FindFieldByName("cmd")));
  if (!cmd) return std::unexpected(cmd.error());
  request.cmd = *cmd;
  request.message = payloadType;
  int forms = int{has("payload")} + int{has("text")} + int{has("hex")};
  if (forms > 1) return std::unexpected(Error("at most one of \"payload\", \"text\" and \"hex\""));
  if (!payloadType && (has("payload") || has("text"))) {
    return std::unexpected(Error("a payload needs its \"message\""));
  }
  if (has("payload")) {
    auto bytes = proto::Encode(r->GetMessage(*parsed, type->FindFieldByName("payload")));
    if (!bytes) return std::unexpected(bytes.error());
    request.payload = std::move(*bytes);
  } else if (has("text")) {
    auto bytes = EncodePayload(payloadType, text("text"), PayloadForm::Text);
    if (!bytes) return std::unexpected(bytes.error());
    request.payload = std::move(*bytes);
  } else if (has("hex")) {
    auto bytes = EncodePayload(payloadType, text("hex"), PayloadForm::Hex);
    if (!bytes) return std::unexpected(bytes.error());
    request.payload = std::move(*bytes);
  }
  if (has("reply")) {
    auto found = FindMessage(text("reply"));
    if (!found) return std::unexpected(Error("reply", found.error()));
    request.reply = *found;
  }
  request.module = has("module") ? r->GetUInt32(*parsed, type->FindFieldByName("module"))
                                 : ModuleIDForCmd(request.cmd);
  request.noWait = r->GetBool(*parsed, type->FindFieldByName("no_wait"));
  return request;
}

}  // namespace kolvi::api
