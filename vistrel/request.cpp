#include "request.h"

#include <charconv>
#include <functional>

#include "json_line.h"

namespace kelvane::vistrel {

namespace {

using Kind = JsonValue::Kind;

// Folds a key the way field names are matched without regard to case: ASCII
// letters, plus the two non-ASCII letters whose simple fold is an ASCII one
// (KELVIN SIGN and LONG S).
std::string foldKey(std::string_view k) {
  std::string out;
  for (size_t i = 0; i < k.size(); ++i) {
    if (k.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else if (k.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 1;
    } else {
      char c = k[i];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return out;
}

[[noreturn]] void typeError(std::string_view key, std::string_view want, const JsonValue& v) {
  static const char* kinds[] = {"null", "bool", "number", "string", "array", "object"};
  throw JsonError("cannot read " + std::string(kinds[static_cast<int>(v.kind)]) + " into field \"" +
                  std::string(key) + "\" of type " + std::string(want));
}

// A null leaves a plain field as it was.
void readText(std::string_view key, const JsonValue& v, std::string& out) {
  if (v.kind == Kind::Null) return;
  if (v.kind != Kind::String) typeError(key, "string", v);
  out = v.text;
}

void readInt(std::string_view key, const JsonValue& v, int64_t& out) {
  if (v.kind == Kind::Null) return;
  if (v.kind != Kind::Number) typeError(key, "int64", v);
  const std::string& t = v.text;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) {
    throw JsonError("cannot read number " + t + " into field \"" + std::string(key) +
                    "\" of type int64");
  }
  out = n;
}

struct Field {
  std::string_view name;
  std::function<void(const JsonValue&)> read;
};

// Applies the members of `obj` to `fields` in document order.
void readObject(const JsonValue& obj, const std::vector<Field>& fields) {
  for (const auto& [key, value] : obj.members) {
    const Field* hit = nullptr;
    for (const auto& f : fields) {
      if (f.name == key) {
        hit = &f;
        break;
      }
    }
    if (hit == nullptr) {
      std::string folded = foldKey(key);
      for (const auto& f : fields) {
        if (f.name == folded) {
          hit = &f;
          break;
        }
      }
    }
    if (hit != nullptr) hit->read(value);
  }
}

IceServer readIceServer(const JsonValue& v) {
  IceServer s;
  if (v.kind == Kind::Null) return s;
  if (v.kind != Kind::Object) typeError("ice_servers", "object", v);
  readObject(
      v, {
             {"urls",
              [&](const JsonValue& u) {
                if (u.kind == Kind::Null) {
                  s.urls.clear();
                } else if (u.kind == Kind::String) {
                  // WebRTC's own server record allows one URL as a plain text.
                  s.urls = {u.text};
                } else if (u.kind == Kind::Array) {
                  s.urls.assign(u.items.size(), std::string());
                  for (size_t i = 0; i < u.items.size(); ++i)
                    readText("urls", u.items[i], s.urls[i]);
                } else {
                  typeError("urls", "[]string", u);
                }
              }},
             {"username", [&](const JsonValue& u) { readText("username", u, s.username); }},
             {"credential", [&](const JsonValue& u) { readText("credential", u, s.credential); }},
         });
  return s;
}

}  // namespace

Request decodeRequest(std::string_view line) {
  JsonValue doc = parseJson(line);
  if (doc.kind != Kind::Object) throw JsonError("the line is not a JSON object");
  Request r;
  readObject(doc, {
                      {"id", [&](const JsonValue& v) { readInt("id", v, r.id); }},
                      {"op", [&](const JsonValue& v) { readText("op", v, r.op); }},
                      {"editor", [&](const JsonValue& v) { readText("editor", v, r.editor); }},
                      {"title",
                       [&](const JsonValue& v) {
                         if (v.kind == Kind::Null) {
                           r.title.reset();
                         } else if (v.kind == Kind::String) {
                           r.title = v.text;
                         } else {
                           typeError("title", "string", v);
                         }
                       }},
                      {"sdp", [&](const JsonValue& v) { readText("sdp", v, r.sdp); }},
                      {"fps", [&](const JsonValue& v) { readInt("fps", v, r.fps); }},
                      {"quality", [&](const JsonValue& v) { readText("quality", v, r.quality); }},
                      {"playout", [&](const JsonValue& v) { readText("playout", v, r.playout); }},
                      {"ice_servers",
                       [&](const JsonValue& v) {
                         if (v.kind == Kind::Null) {
                           r.iceServers.clear();
                           return;
                         }
                         if (v.kind != Kind::Array) typeError("ice_servers", "[]iceServer", v);
                         r.iceServers.clear();
                         for (const auto& item : v.items)
                           r.iceServers.push_back(readIceServer(item));
                       }},
                      {"peer", [&](const JsonValue& v) { readText("peer", v, r.peer); }},
                      {"area", [&](const JsonValue& v) { readText("area", v, r.area); }},
                      {"seconds", [&](const JsonValue& v) { readInt("seconds", v, r.seconds); }},
                  });
  return r;
}

}  // namespace kelvane::vistrel
