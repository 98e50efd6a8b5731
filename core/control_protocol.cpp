/*
 * Turns a request into one JSON text line for the host, and reads one host line back as an answer,
 * a status event or Other. The two directions share no state: a request is written with its line
 * feed, and a reply is read without one.
 */
#include "core/control_protocol.h"

#include "core/error.h"
#include "core/json.h"

namespace kelvane::core {

std::string encodeControlRequest(std::int64_t id, std::string_view op,
                                 const ControlFields& fields) {
  JSON request{{"id", id}, {"op", op}};
  for (const auto& [name, value] : fields) request.set(name, value);
  // Our writer leaves "/" plain; the client's lines escape it. Outside
  // strings no "/" can occur, so a plain replacement is exact.
  std::string line;
  for (char c : request.encoded()) {
    if (c == '/') line += '\\';
    line += c;
  }
  line += '\n';
  return line;
}

ControlMessage decodeControlLine(std::string_view line) {
  const JSON json = JSON::parse(line);
  if (!json.isObject() && !json.isArray()) {
    throw Error("invalid_json", "The line is not a JSON object or array");
  }
  if (!json.isObject()) return {ControlMessage::Other{}};
  // Only a string "event" marks an event. An "event" of any other type falls through, and the line
  // is read as an answer.
  if (const JSON* event = json["event"]; event != nullptr && event->isString()) {
    if (*event->asString() != "status") return {ControlMessage::Other{}};
    const JSON* status = json["status"];
    if (status == nullptr || !(status->isObject() || status->isArray()))
      return {ControlMessage::Other{}};
    return {DaemonStatus::fromJSON(*status)};
  }
  const JSON* id = json["id"];
  const JSON* ok = json["ok"];
  // An id such as 2.5 or "2", or an ok that is not a boolean, makes the line Other rather than an
  // error.
  if (id == nullptr || !id->asInt() || ok == nullptr || !ok->asBool())
    return {ControlMessage::Other{}};
  ControlMessage::Answer answer{*id->asInt(), std::string()};
  if (*ok->asBool()) {
    const JSON* result = json["result"];
    // Scalars and null collapse to "null", so a result of 5 reads the same as no result at all.
    answer.result =
        result != nullptr && (result->isObject() || result->isArray()) ? result->encoded() : "null";
  } else {
    // code and message each replace their default only when present as strings, so a partial error
    // keeps the other default.
    ControlFailure failure{"internal", "The host could not do that"};
    if (const JSON* error = json["error"]; error != nullptr && error->isObject()) {
      if (const JSON* code = (*error)["code"]; code != nullptr && code->isString())
        failure.code = *code->asString();
      if (const JSON* message = (*error)["message"]; message != nullptr && message->isString()) {
        failure.message = *message->asString();
      }
    }
    answer.result = std::move(failure);
  }
  return {std::move(answer)};
}

}  // namespace kelvane::core
