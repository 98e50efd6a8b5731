// The studio-host API as the service answers it.

#include <algorithm>
#include <cctype>
#include <variant>

#include "assertion_check.h"
#include "core/base64url.h"
#include "core/iso_time.h"
#include "core/json.h"
#include "dev_service_impl.h"
#include "host/foundation/crypto.h"
#include "host/service/service_contract.h"
#include "host/service/tunnel_records.h"

namespace kelvane::testing {

namespace {

using core::JSON;
namespace contract = host::service::StudioHostContract;
namespace foundation = host::foundation;

// Letters that cannot be mistaken for one another when read aloud or typed.
constexpr std::string_view userCodeAlphabet = "BCDFGHJKLMNPQRSTVWXZ";

// Whole seconds since the epoch, the unit of assertion claims and of the jti expiries kept in
// seenJti_.
std::int64_t seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Answer jsonAnswer(int status, const JSON& value) {
  Answer a;
  a.status = status;
  a.body = value.encoded();
  return a;
}

Answer invalidRequest() { return codeAnswer(400, "invalid_request"); }

// Null both when the key is absent and when its value is not a string.
const std::string* stringField(const JSON& object, std::string_view key) {
  const JSON* v = object[key];
  return v ? v->asString() : nullptr;
}

// Anything that does not parse, or parses to a non-object such as an array, counts as no body.
std::optional<JSON> objectBody(const HttpRequest& request) {
  auto json = JSON::tryParse(request.body());
  if (!json || !json->isObject()) return std::nullopt;
  return json;
}

// The code as the approval page and the admin API take it: dashes, blanks and case ignored.
std::string normalisedCode(std::string_view code) {
  // Example: "bcdf-ghjk" becomes "BCDFGHJK", so codes typed in either form match.
  std::string out;
  for (char c : code) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

// Used for the code echoed into the form's value attribute, hence quotes are escaped as well as
// angle brackets.
std::string htmlEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Decodes form and query text: "a%2Fb+c" becomes "a/b c"; a '%' not followed by two hex digits is
// copied as it is.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() &&
               std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Answer htmlPage(int status, const std::string& title, const std::string& inner) {
  Answer a;
  a.status = status;
  a.contentType = "text/html; charset=utf-8";
  // Title goes in unescaped; every caller in this file passes fixed text.
  a.body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
           "</title></head><body><h1>" + title + "</h1>" + inner + "</body></html>";
  return a;
}

// Requires an integer protocol, a string version, capabilities as an array of strings, and a
// studio object with boolean available and signedOut. robloxUserId may be absent, null or a
// string, issue absent or a string, and other fields are ignored.
bool isHelloBody(const JSON& body) {
  const JSON* protocol = body["protocol"];
  const JSON* capabilities = body["capabilities"];
  const JSON* studio = body["studio"];
  if (!protocol || !protocol->isInt() || !stringField(body, "version")) return false;
  if (!capabilities || !capabilities->isArray()) return false;
  for (const auto& c : *capabilities->asArray()) {
    if (!c.asString()) return false;
  }
  if (!studio || !studio->isObject()) return false;
  const JSON* available = (*studio)["available"];
  const JSON* signedOut = (*studio)["signedOut"];
  const JSON* user = (*studio)["robloxUserId"];
  const JSON* issue = (*studio)["issue"];
  return available && available->isBool() && signedOut && signedOut->isBool() &&
         (!user || user->isNull() || user->isString()) && (!issue || issue->isString());
}

// A host's answer needs an integer status and headers whose values are all strings; body may be
// absent, null or a string.
bool isTunnelResponseBody(const JSON& body) {
  const JSON* status = body["status"];
  const JSON* headers = body["headers"];
  const JSON* content = body["body"];
  if (!status || !status->isInt() || !headers || !headers->isObject()) return false;
  for (const auto& [name, value] : *headers->asObject()) {
    if (!value.isString()) return false;
  }
  return !content || content->isNull() || content->isString();
}

}  // namespace

// The length of the id follows from the number of random bytes.
std::string randomId(std::size_t bytes) {
  return core::Base64URL::encode(foundation::randomBytes(bytes));
}

// The first pair whose decoded name equals name wins. Example: "wait=20&x=1" with "wait" gives
// "20", a bare "wait" gives "", and no such pair gives nullopt.
std::optional<std::string> queryParameter(const std::string& query, std::string_view name) {
  std::string_view rest(query);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (percentDecoded(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : percentDecoded(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

QueuedEntry queuedEntry(std::string json) {
  QueuedEntry entry{std::move(json), std::nullopt};
  auto value = JSON::tryParse(entry.json);
  // Entries without a string id are still queued, but get no outstanding or tracked bookkeeping
  // when handed over.
  if (auto id = value && value->isObject() ? stringField(*value, "id") : nullptr) entry.id = *id;
  return entry;
}

Endpoint DevService::Impl::classify(const std::string& method, const std::string& path) {
  // Checked before the API prefix, so /approve matches for any method.
  if (path == "/approve") return Endpoint::approve;
  std::string_view prefix = contract::api;
  if (!path.starts_with(prefix)) return Endpoint::other;
  std::string_view rest = std::string_view(path).substr(prefix.size());
  // Example: "/pair/abc/claim" matches; "/pair//claim" fails the length test and "/pair/a/b/claim"
  // fails for its inner '/'.
  auto segment = [](std::string_view p, std::string_view head, std::string_view tail) {
    // head + one non-empty segment without "/" + tail
    if (!p.starts_with(head) || !p.ends_with(tail) || p.size() <= head.size() + tail.size())
      return false;
    auto id = p.substr(head.size(), p.size() - head.size() - tail.size());
    return id.find('/') == std::string_view::npos;
  };
  if (method == "POST" && rest == "/pair") return Endpoint::pairStart;
  if (method == "POST" && segment(rest, "/pair/", "/claim")) return Endpoint::claim;
  if (method == "POST" && rest == "/token") return Endpoint::token;
  if (method == "POST" && rest == "/hello") return Endpoint::hello;
  if (method == "GET" && rest == "/requests") return Endpoint::poll;
  if (method == "POST" && segment(rest, "/requests/", "/response")) return Endpoint::respond;
  if (method == "DELETE" && rest == "/host") return Endpoint::unpair;
  return Endpoint::other;
}

Answer DevService::Impl::handleService(Endpoint endpoint, const HttpRequest& request,
                                       const std::string& path, const std::string& query) {
  // Every endpoint reads and changes the shared maps under this one lock.
  std::lock_guard lock(mutex_);
  auto now = options_.now();
  // Clamped so a path shorter than the prefix, like /approve, gives an empty rest instead of
  // throwing.
  std::string_view rest =
      std::string_view(path).substr(std::min(path.size(), contract::api.size()));

  // A sound assertion whose jti was never seen; the jti is then spent.
  auto spend = [&](const std::string& assertion, std::string_view audience,
                   const std::string& subject,
                   const std::string& publicKey) -> std::optional<std::string> {
    // The assertion is checked before the jti is recorded, so a bad assertion spends nothing.
    auto claims = checkAssertion(assertion, audience, subject, publicKey, seconds(now));
    if (!claims) return "invalid_assertion";
    // Expired jtis are dropped first; a jti still present after that is a replay within its
    // lifetime.
    std::erase_if(seenJti_, [&](const auto& entry) { return entry.second < seconds(now); });
    if (!seenJti_.emplace(claims->jti, claims->expires).second) return "assertion_replayed";
    return std::nullopt;
  };

  // The host behind the bearer token, or the refusal.
  auto authorise = [&]() -> std::variant<Host*, Answer> {
    std::string_view auth = request[http::field::authorization];
    constexpr std::string_view scheme = "Bearer ";
    if (!auth.starts_with(scheme)) return codeAnswer(401, "unauthorized");
    auto token = tokens_.find(std::string(auth.substr(scheme.size())));
    if (token == tokens_.end() || token->second.until <= now)
      return codeAnswer(401, "unauthorized");
    auto host = hosts_.find(token->second.hostId);
    if (host == hosts_.end()) return codeAnswer(401, "unauthorized");
    if (host->second.info.removed) return codeAnswer(403, "host_revoked");
    return &host->second;
  };

  switch (endpoint) {
    case Endpoint::pairStart: {
      auto body = objectBody(request);
      if (!body) return invalidRequest();
      const JSON* protocol = (*body)["protocol"];
      auto publicKey = stringField(*body, "publicKey");
      auto name = stringField(*body, "name");
      // Malformed bodies get invalid_request before the protocol number is compared.
      if (!protocol || !protocol->isInt() || !publicKey || !name ||
          !stringField(*body, "platform") || !stringField(*body, "version")) {
        return invalidRequest();
      }
      auto key = core::Base64URL::decode(*publicKey);
      // An Ed25519 public key is 32 bytes, so other lengths are refused.
      if (!key || key->size() != 32) return invalidRequest();
      if (protocol->asInt() != contract::protocol) return codeAnswer(400, "protocol_unsupported");
      Pairing p;
      p.info.pairingId = "pair_" + randomId(15);
      auto random = foundation::randomBytes(8);
      // 8 random bytes give an 8-letter code; byte 45 gives 45 % 20 = 5, the letter H.
      for (auto b : random)
        p.info.userCode.push_back(userCodeAlphabet[b % userCodeAlphabet.size()]);
      p.info.name = *name;
      p.info.publicKey = *publicKey;
      p.expires = now + options_.pairingLifetime;
      // With a threshold of zero, approval happens at creation and the first claim succeeds.
      if (options_.autoApproveAfter && *options_.autoApproveAfter == 0) p.info.approved = true;
      JSON answer{{"pairingId", p.info.pairingId},
                  {"userCode", p.info.userCode},
                  {"verificationUrl", origin_ + "/approve?code=" + p.info.userCode},
                  {"expiresAt", core::ISOTime::string(p.expires)},
                  {"interval", options_.claimInterval}};
      pairings_.emplace(p.info.pairingId, p);
      changedLocked();
      return jsonAnswer(200, answer);
    }

    case Endpoint::claim: {
      // 6 is the length of both "/pair/" and "/claim": rest "/pair/pair_X/claim" gives "pair_X".
      std::string pairingId(rest.substr(6, rest.size() - 6 - 6));  // "/pair/" id "/claim"
      auto it = pairings_.find(pairingId);
      // Unknown, already claimed and expired pairings all look the same to the host.
      if (it == pairings_.end() || it->second.info.claimed || it->second.expires <= now) {
        return codeAnswer(410, "pairing_gone");
      }
      auto body = objectBody(request);
      auto assertion = body ? stringField(*body, "assertion") : nullptr;
      if (!assertion) return invalidRequest();
      if (auto refused =
              spend(*assertion, contract::claimAudience, pairingId, it->second.info.publicKey)) {
        return codeAnswer(403, *refused);
      }
      Pairing& p = it->second;
      // With a threshold of 2 and a count of zero, two claims get 202 and the third is approved.
      if (!p.info.approved && options_.autoApproveAfter &&
          p.pendingClaims >= *options_.autoApproveAfter) {
        p.info.approved = true;
      }
      if (!p.info.approved) {
        ++p.pendingClaims;
        changedLocked();
        return codeAnswer(202, "pairing_pending");
      }
      // Marked claimed before the host is added, so a repeated claim gets 410 instead of a second
      // host.
      p.info.claimed = true;
      HostInfo host = addHostLocked(p.info.publicKey, p.info.name, options_.robloxUserId);
      return jsonAnswer(200, JSON{{"hostId", host.hostId},
                                  {"controlToken", host.controlToken},
                                  {"robloxUserId", host.robloxUserId}});
    }

    case Endpoint::token: {
      auto body = objectBody(request);
      auto grant = body ? stringField(*body, "grant_type") : nullptr;
      auto assertion = body ? stringField(*body, "assertion") : nullptr;
      if (!grant || !assertion || *grant != contract::jwtBearerGrant) return invalidRequest();
      // The subject is read unverified only to find the host whose stored key then verifies the
      // assertion in spend.
      auto subject = assertionSubject(*assertion);
      auto host = subject ? hosts_.find(*subject) : hosts_.end();
      if (host == hosts_.end()) return codeAnswer(403, "invalid_assertion");
      if (auto refused = spend(*assertion, contract::tokenAudience, host->first,
                               host->second.info.publicKey)) {
        return codeAnswer(403, *refused);
      }
      // Checked after spend, so an assertion from a removed host is still used up.
      if (host->second.info.removed) return codeAnswer(403, "host_revoked");
      // Spent tokens are let go as new ones come.
      std::erase_if(tokens_, [&](const auto& entry) { return entry.second.until <= now; });
      std::string token = randomId(32);
      auto lifetime = std::chrono::seconds(
          std::clamp<std::int64_t>(options_.tokenLifetime, 0, 10LL * 365 * 86400));
      tokens_[token] = Token{host->first, now + lifetime};
      changedLocked();
      return jsonAnswer(200, JSON{{"access_token", token},
                                  {"token_type", "Bearer"},
                                  {"expires_in", options_.tokenLifetime}});
    }

    case Endpoint::hello: {
      auto who = authorise();
      if (auto* refusal = std::get_if<Answer>(&who)) return *refusal;
      Host& host = *std::get<Host*>(who);
      auto body = objectBody(request);
      if (!body || !isHelloBody(*body)) return invalidRequest();
      // The raw body is kept, exactly as the host sent it.
      host.info.lastHello = request.body();
      JSON answer{{"hostId", host.info.hostId}, {"protocol", options_.helloProtocol}};
      if (options_.inputOrigins) answer.set("inputOrigins", JSON(*options_.inputOrigins));
      if (options_.accountJson) {
        auto account = JSON::tryParse(*options_.accountJson);
        // An account text that does not parse is left out instead of failing the hello.
        if (account) answer.set("account", *account);
      }
      changedLocked();
      return jsonAnswer(200, answer);
    }

    case Endpoint::poll: {
      auto who = authorise();
      if (auto* refusal = std::get_if<Answer>(&who)) return *refusal;
      Host& host = *std::get<Host*>(who);
      std::int64_t wait = 0;
      if (auto text = queryParameter(query, "wait")) {
        // One to four digits only, so stoll cannot overflow; "0012" is accepted as 12.
        if (text->empty() || text->size() > 4 ||
            !std::all_of(text->begin(), text->end(), ::isdigit)) {
          return invalidRequest();
        }
        wait = std::stoll(*text);
      }
      wait = std::min(wait, contract::tunnelWaitSeconds);
      Answer poll;
      poll.pollOf = host.info.hostId;
      // A hold is set only when nothing can be handed over now: example, pollHold 25000 ms and
      // wait 10 give a 10 s hold. No body is built here; pollOf names the host for pollAnswer.
      if ((host.queue.empty() || host.handingOver) && wait > 0) {
        poll.hold =
            std::min<std::chrono::milliseconds>(options_.pollHold, std::chrono::seconds(wait));
      }
      return poll;
    }

    case Endpoint::respond: {
      auto who = authorise();
      if (auto* refusal = std::get_if<Answer>(&who)) return *refusal;
      Host& host = *std::get<Host*>(who);
      // 10 is the length of "/requests/" and 9 of "/response".
      std::string requestId(rest.substr(10, rest.size() - 10 - 9));  // "/requests/" id "/response"
      // Only ids handed to this host and not yet answered are accepted, so a second answer to one
      // request gets 410.
      if (!host.outstanding.contains(requestId)) return codeAnswer(410, "request_gone");
      auto body = objectBody(request);
      if (!body || !isTunnelResponseBody(*body)) return invalidRequest();
      host.outstanding.erase(requestId);
      setAnswerLocked(requestId, host.info.hostId, request.body());
      changedLocked();
      return codeAnswer(204, "");
    }

    case Endpoint::unpair: {
      auto who = authorise();
      if (auto* refusal = std::get_if<Answer>(&who)) return *refusal;
      Host& host = *std::get<Host*>(who);
      // The host stays in the map marked removed, so later calls get 403 rather than 401; waking
      // it lets a held poll end.
      host.info.removed = true;
      wakeLocked(host);
      changedLocked();
      return codeAnswer(204, "");
    }

    case Endpoint::approve: {
      if (request.method() == http::verb::post) {
        // The form posts its field as application/x-www-form-urlencoded, which queryParameter
        // decodes like a query.
        auto code = queryParameter(request.body(), "code").value_or("");
        if (approveLocked(code)) {
          return htmlPage(200, "Approved",
                          "<p>The computer is paired. You can close this page.</p>");
        }
        return htmlPage(404, "Not found", "<p>No pairing waits for that code.</p>");
      }
      std::string code = htmlEscaped(queryParameter(query, "code").value_or(""));
      return htmlPage(
          200, "Approve this computer",
          "<form method=\"post\" action=\"/approve\"><label>Code <input name=\"code\" value=\"" +
              code + "\"></label> <button type=\"submit\">Approve</button></form>");
    }

    case Endpoint::other:
      break;
  }
  return codeAnswer(404, "not_found");
}

Answer DevService::Impl::pollAnswer(const std::string& hostId) {
  std::lock_guard lock(mutex_);
  auto it = hosts_.find(hostId);
  // Looked up again under the lock, since the host may have been removed while the poll was held.
  if (it == hosts_.end()) return codeAnswer(401, "unauthorized");
  if (it->second.info.removed) return codeAnswer(403, "host_revoked");
  return pollAnswerLocked(it->second);
}

Answer DevService::Impl::pollAnswerLocked(Host& host) {
  // While one hand-over is unsettled, later polls get 204, so no entry goes to two polls.
  if (host.queue.empty() || host.handingOver) return codeAnswer(204, "");
  Answer a;
  a.deliveredTo = host.info.hostId;
  // Entries are already encoded JSON, so the list is joined as text rather than reparsed.
  std::string requests = "{\"requests\":[";
  // At most tunnelMaxRequestsPerPoll entries leave per poll; the rest wait for the next one.
  for (std::size_t n = 0; n < contract::tunnelMaxRequestsPerPoll && !host.queue.empty(); ++n) {
    QueuedEntry entry = std::move(host.queue.front());
    host.queue.pop_front();
    if (n > 0) requests += ",";
    requests += entry.json;
    if (entry.id) {
      host.outstanding.insert(*entry.id);
      if (auto t = tracked_.find(*entry.id); t != tracked_.end())
        t->second.stage = Tracked::Stage::handedOver;
    }
    a.delivered.push_back(std::move(entry));
  }
  requests += "]}";
  // Cleared only by settleHandOver, which must follow each answer built here once its write has
  // ended.
  host.handingOver = true;
  changedLocked();
  a.body = std::move(requests);
  return a;
}

void DevService::Impl::settleHandOver(const Answer& a, bool written) {
  std::lock_guard lock(mutex_);
  auto it = hosts_.find(a.deliveredTo);
  if (it == hosts_.end()) return;
  Host& host = it->second;
  host.handingOver = false;
  // Nobody received them: back to the head of the queue, in their order,
  // for the next poll.
  for (auto entry = a.delivered.rbegin(); entry != a.delivered.rend(); ++entry) {
    auto t = entry->id ? tracked_.find(*entry->id) : tracked_.end();
    if (t != tracked_.end() && t->second.stage == Tracked::Stage::handedOver)
      t->second.stage = written ? Tracked::Stage::withHost : Tracked::Stage::queued;
    if (written) {
      // Only entries that reached the host leave the byte count; requeued ones still occupy the
      // queue.
      queuedBytes_ -= entry->json.size();
      continue;
    }
    // Requeued entries are no longer outstanding, so an answer to them gets 410 until they are
    // handed over again.
    if (entry->id) host.outstanding.erase(*entry->id);
    host.queue.push_front(*entry);
  }
  if (!host.queue.empty()) wakeLocked(host);
  changedLocked();
}

bool DevService::Impl::approveLocked(const std::string& userCode) {
  std::string wanted = normalisedCode(userCode);
  // An empty or all-punctuation code never approves anything.
  if (wanted.empty()) return false;
  for (auto& [id, p] : pairings_) {
    // The first unclaimed pairing with an equal normalised code is approved.
    if (normalisedCode(p.info.userCode) == wanted && !p.info.claimed) {
      p.info.approved = true;
      changedLocked();
      return true;
    }
  }
  return false;
}

HostInfo DevService::Impl::addHostLocked(const std::string& publicKey, const std::string& name,
                                         const std::string& robloxUserId) {
  Host host;
  host.info.hostId = "host_" + randomId(15);
  host.info.name = name;
  host.info.publicKey = publicKey;
  host.info.controlToken = randomId(32);
  host.info.robloxUserId = robloxUserId;
  // Copied before the move, since host is moved into the map.
  HostInfo info = host.info;
  hosts_.emplace(info.hostId, std::move(host));
  changedLocked();
  return info;
}

void DevService::Impl::queueLocked(Host& host, QueuedEntry entry) {
  // The count is of encoded bytes, the same size settleHandOver subtracts on delivery.
  queuedBytes_ += entry.json.size();
  host.queue.push_back(std::move(entry));
}

std::optional<std::string> DevService::Impl::enqueueLocked(Host& host,
                                                           const AgentRequest& request) {
  host::service::TunnelRequest tunnel;
  tunnel.id = request.id.value_or(randomId(16));
  tunnel.method = request.method;
  tunnel.path = request.path;
  tunnel.headers = request.headers;
  tunnel.body = request.body;
  tunnel.deadline =
      request.deadline.value_or(core::ISOTime::string(options_.now() + options_.requestDeadline));
  // The MAC is keyed with the host's control token and put into the headers before encoding, so
  // the signature travels with the request.
  auto mac = foundation::hmacSha256(host.info.controlToken, contract::tunnelSigningInput(tunnel));
  tunnel.headers[std::string(contract::tunnelSignatureHeader)] = core::Base64URL::encode(mac);

  JSON entry{{"id", tunnel.id},
             {"method", tunnel.method},
             {"path", tunnel.path},
             {"headers", JSON(tunnel.headers)},
             {"deadline", tunnel.deadline}};
  if (tunnel.body) entry.set("body", *tunnel.body);
  std::string json = entry.encoded();
  // What went past its while goes first; what is left must leave room.
  sweepLocked();
  if (!roomLocked(1, json.size())) return std::nullopt;
  queueLocked(host, QueuedEntry{std::move(json), tunnel.id});
  // Tracked until a minute past its deadline, when no answer can come any more.
  auto untilDeadline = std::chrono::milliseconds(0);
  // A deadline already past, or one that does not parse, gives zero, so tracking never starts in
  // the past.
  if (auto deadline = core::ISOTime::date(tunnel.deadline)) {
    untilDeadline =
        std::max(untilDeadline,
                 std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - options_.now()));
  }
  const auto bootNow = options_.bootNow();
  Tracked& t =
      trackLocked(tunnel.id, host.info.hostId, bootNow + untilDeadline + options_.answerKeep);
  t.stage = Tracked::Stage::queued;
  t.deadline = bootNow + untilDeadline;
  // Wakes a poll held on this host so the new entry goes out without waiting for the hold to end.
  wakeLocked(host);
  changedLocked();
  return tunnel.id;
}

}  // namespace kelvane::testing
