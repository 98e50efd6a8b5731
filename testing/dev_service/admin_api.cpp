// The admin API: how a person plays the agent against a paired host.
//
//   GET  /admin/pairings                  pairings and their user codes
//   POST /admin/pairings/approve          {"userCode": "..."}
//   GET  /admin/hosts                     paired hosts
//   POST /admin/hosts/{hostId}/requests   {"method","path","headers","body"|"json","deadline"}
//                                         -> {"id"}; 410 for a removed host, 503 when the
//                                         service holds all it may
//   POST /admin/hosts/{hostId}/revoke
//   GET  /admin/requests/{id}/response?wait=N
//                                         the host's answer, held up to N seconds (404 until
//                                         it came; 410 at once once its host is removed);
//                                         given once, then let go: 410 after that, and for a
//                                         request dropped or an answer kept past its while
//   GET  /viewer?host=H&session=S         a page that plays a session's live view

#include <algorithm>

#include "core/base64url.h"
#include "core/json.h"
#include "dev_service_impl.h"

namespace kelvane::testing {

namespace {

using core::JSON;

constexpr std::int64_t maxAdminWaitSeconds = 60;
constexpr auto adminWaitStep = std::chrono::milliseconds(50);

Answer jsonOk(int status, const JSON& value) {
  Answer a;
  a.status = status;
  a.body = value.encoded();
  return a;
}

// "/admin/hosts/{id}/tail" -> id
std::optional<std::string> middle(std::string_view path, std::string_view head,
                                  std::string_view tail) {
  if (!path.starts_with(head) || !path.ends_with(tail) || path.size() <= head.size() + tail.size())
    return std::nullopt;
  auto id = path.substr(head.size(), path.size() - head.size() - tail.size());
  if (id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

std::optional<AgentRequest> agentRequestOf(const std::string& text) {
  auto body = JSON::tryParse(text);
  if (!body || !body->isObject()) return std::nullopt;
  AgentRequest r;
  if (const JSON* v = (*body)["method"]) {
    if (!v->asString()) return std::nullopt;
    r.method = *v->asString();
  }
  if (const JSON* v = (*body)["path"]) {
    if (!v->asString()) return std::nullopt;
    r.path = *v->asString();
  }
  if (const JSON* v = (*body)["headers"]) {
    if (!v->isObject()) return std::nullopt;
    for (const auto& [name, value] : *v->asObject()) {
      if (!value.asString()) return std::nullopt;
      r.headers[name] = *value.asString();
    }
  }
  if (const JSON* v = (*body)["body"]; v && !v->isNull()) {
    if (!v->asString()) return std::nullopt;
    r.body = *v->asString();
  } else if (const JSON* j = (*body)["json"]) {
    r.body = core::Base64::encode(j->encoded());
    if (!r.headers.contains("content-type")) r.headers["content-type"] = "application/json";
  }
  if (const JSON* v = (*body)["deadline"]; v && !v->isNull()) {
    if (!v->asString()) return std::nullopt;
    r.deadline = *v->asString();
  }
  return r;
}

// The live view page: the browser makes an offer, the service carries it to
// the host as a signed request, and the host's answer starts the stream.
// Everything the host sends back is shown as text, never as markup.
constexpr std::string_view viewerPage = R"html(<!doctype html>
<meta charset="utf-8">
<title>Kelvane live view</title>
<style>
  body { background: #111; color: #ddd; font: 14px sans-serif; margin: 0 }
  #state { padding: 6px 10px }
  video { display: block; width: 100%; max-height: 94vh; background: #000 }
</style>
<div id="state">Connecting...</div>
<video id="view" autoplay playsinline muted></video>
<script>
const query = new URLSearchParams(location.search);
const host = query.get("host"), session = query.get("session");
const say = (text) => { document.getElementById("state").textContent = text; };
// The host's id of this page's viewer, once the live view started.
let viewer = null, peer = null;

// A page that goes away closes its viewer on the host, which would otherwise
// go on capturing and streaming to nobody. Only the queuing has to leave
// before the page goes; keepalive lets it.
addEventListener("pagehide", () => {
  if (peer) peer.close();
  if (!viewer) return;
  const path = "/v1/sessions/" + encodeURIComponent(session) + "/viewport/rtc/" +
               encodeURIComponent(viewer);
  viewer = null;
  fetch("/admin/hosts/" + encodeURIComponent(host) + "/requests",
        {method: "POST", keepalive: true, body: JSON.stringify({method: "DELETE", path})});
});

const removed = "The service removed this host (it was unpaired); open the page of the " +
                "host it knows now.";

// One signed request through the tunnel, and the host's answer.
async function agent(method, path, json) {
  const queued = await fetch("/admin/hosts/" + encodeURIComponent(host) + "/requests",
                             {method: "POST", body: JSON.stringify({method, path, json})});
  if (queued.status === 410) throw new Error(removed);
  if (!queued.ok) throw new Error("The service refused the request (" + queued.status + ").");
  const {id} = await queued.json();
  const reply = await fetch("/admin/requests/" + encodeURIComponent(id) + "/response?wait=60");
  if (reply.status === 410) {
    const {code} = await reply.json().catch(() => ({}));
    if (code === "host_removed") throw new Error(removed);
    throw new Error("The host's answer is gone (" + code + ").");
  }
  if (!reply.ok) throw new Error("The host did not answer.");
  const answer = await reply.json();
  let body = null;
  try { body = answer.body ? JSON.parse(atob(answer.body)) : null; } catch (e) { body = null; }
  return {status: answer.status, body};
}

async function play() {
  if (!host || !session) { say("Open this page with ?host=HOST&session=SESSION."); return; }
  // The host serves a session's live view only to a caller that names the
  // session's current generation.
  const current = await agent("GET", "/v1/sessions/" + encodeURIComponent(session));
  if (current.status !== 200 || !current.body || !Number.isInteger(current.body.generation)) {
    say("The host does not know that session (" + current.status + ").");
    return;
  }
  peer = new RTCPeerConnection();
  peer.addTransceiver("video", {direction: "recvonly"});
  peer.ontrack = (event) => {
    document.getElementById("view").srcObject = event.streams[0] || new MediaStream([event.track]);
  };
  peer.onconnectionstatechange = () => say("Live view: " + peer.connectionState);
  await peer.setLocalDescription(await peer.createOffer());
  // The host takes one offer with every candidate in it.
  await new Promise((done) => {
    if (peer.iceGatheringState === "complete") return done();
    peer.onicegatheringstatechange = () => { if (peer.iceGatheringState === "complete") done(); };
    setTimeout(done, 3000);
  });
  const {status, body} = await agent("POST",
      "/v1/sessions/" + encodeURIComponent(session) + "/viewport/rtc?expected_generation=" +
          current.body.generation,
      {sdp: peer.localDescription.sdp});
  if (status !== 201 || !body || typeof body.sdp !== "string") {
    say("The host did not start the live view (" + status +
        (body && typeof body.code === "string" ? " " + body.code : "") + ").");
    peer.close();
    return;
  }
  if (typeof body.peer === "string") viewer = body.peer;
  await peer.setRemoteDescription({type: "answer", sdp: body.sdp});
}
play().catch((error) => say(String(error)));
</script>
)html";

}  // namespace

asio::awaitable<Answer> DevService::Impl::handleAdmin(const HttpRequest& request, std::string path,
                                                      std::string query) {
  const bool get = request.method() == http::verb::get;
  const bool post = request.method() == http::verb::post;

  if (get && path == "/viewer") {
    Answer a;
    a.body = std::string(viewerPage);
    a.contentType = "text/html; charset=utf-8";
    co_return a;
  }
  if (get && path == "/admin/pairings") {
    std::lock_guard lock(mutex_);
    JSON list = JSON::array();
    for (const auto& [id, p] : pairings_) {
      list.push(JSON{{"pairingId", id},
                     {"userCode", p.info.userCode},
                     {"name", p.info.name},
                     {"approved", p.info.approved},
                     {"claimed", p.info.claimed}});
    }
    co_return jsonOk(200, list);
  }
  if (post && path == "/admin/pairings/approve") {
    auto body = JSON::tryParse(request.body());
    const JSON* code = body ? (*body)["userCode"] : nullptr;
    if (!code || !code->asString()) co_return codeAnswer(400, "invalid_request");
    std::lock_guard lock(mutex_);
    co_return approveLocked(*code->asString()) ? codeAnswer(204, "") : codeAnswer(404, "not_found");
  }
  if (get && path == "/admin/hosts") {
    std::lock_guard lock(mutex_);
    JSON list = JSON::array();
    for (const auto& [id, h] : hosts_) {
      // The control token stays inside the service.
      list.push(JSON{{"hostId", id},
                     {"name", h.info.name},
                     {"robloxUserId", h.info.robloxUserId},
                     {"removed", h.info.removed},
                     {"hello", h.info.lastHello ? JSON::tryParse(*h.info.lastHello).value_or(JSON())
                                                : JSON()}});
    }
    co_return jsonOk(200, list);
  }
  if (auto hostId = middle(path, "/admin/hosts/", "/requests"); post && hostId) {
    auto agentRequest = agentRequestOf(request.body());
    if (!agentRequest) co_return codeAnswer(400, "invalid_request");
    std::lock_guard lock(mutex_);
    auto host = hosts_.find(*hostId);
    if (host == hosts_.end()) co_return codeAnswer(404, "not_found");
    // A removed host never polls again: say so now, not after the wait.
    if (host->second.info.removed) co_return codeAnswer(410, "host_removed");
    auto id = enqueueLocked(host->second, *agentRequest);
    if (!id) co_return codeAnswer(503, "queue_full");
    co_return jsonOk(201, JSON{{"id", *id}});
  }
  if (auto hostId = middle(path, "/admin/hosts/", "/revoke"); post && hostId) {
    std::lock_guard lock(mutex_);
    auto host = hosts_.find(*hostId);
    if (host == hosts_.end()) co_return codeAnswer(404, "not_found");
    host->second.info.removed = true;
    wakeLocked(host->second);
    changedLocked();
    co_return codeAnswer(204, "");
  }
  if (auto requestId = middle(path, "/admin/requests/", "/response"); get && requestId) {
    std::int64_t wait = 0;
    if (auto text = queryParameter(query, "wait");
        text && !text->empty() && text->size() <= 3 &&
        std::all_of(text->begin(), text->end(), ::isdigit)) {
      wait = std::min<std::int64_t>(std::stoll(*text), maxAdminWaitSeconds);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      // Being written to another fetch: whether it is gone is known within
      // the hand-over's limit, so this one waits for that however short its
      // own wait.
      bool handingOut = false;
      {
        std::lock_guard lock(mutex_);
        if (auto tracked = tracked_.find(*requestId); tracked != tracked_.end()) {
          handingOut = tracked->second.stage == Tracked::Stage::handedOut;
          // Handed out once: the service keeps no answer the agent already
          // has, but only once it is written.
          if (tracked->second.stage == Tracked::Stage::answered) {
            tracked->second.stage = Tracked::Stage::handedOut;
            Answer a;
            a.body = *tracked->second.answer;
            a.handsOut = *requestId;
            co_return a;
          }
          // Nor does an answer come from a host removed meanwhile.
          auto host = hosts_.find(tracked->second.hostId);
          if (host != hosts_.end() && host->second.info.removed && !handingOut)
            co_return codeAnswer(410, "host_removed");
        } else if (auto gone = gone_.find(*requestId); gone != gone_.end()) {
          // Never to come: a person fetching by hand is told so, not left
          // waiting as for an answer on its way.
          switch (gone->second) {
            case Gone::taken:
              co_return codeAnswer(410, "response_taken");
            case Gone::letGo:
              co_return codeAnswer(410, "response_gone");
            case Gone::expired:
              co_return codeAnswer(410, "request_expired");
          }
        }
      }
      if (!handingOut && std::chrono::steady_clock::now() >= deadline)
        co_return codeAnswer(404, "not_found");
      timer.expires_after(adminWaitStep);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  co_return codeAnswer(404, "not_found");
}

}  // namespace kelvane::testing
