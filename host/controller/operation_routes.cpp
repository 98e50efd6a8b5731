// Tool calls as operations, and the MCP proxy that makes them.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/controller/body_fields.h"
#include "host/controller/controller_errors.h"
#include "host/controller/engine_capture.h"
#include "host/controller/local_controller.h"
#include "host/foundation/cancelled.h"
#include "host/foundation/crypto.h"
#include "host/foundation/http_session.h"
#include "host/foundation/off_strand.h"
#include "host/studio/file_tools.h"
#include "host/studio/local_studio.h"

namespace kelvane::host::controller {

namespace asio = boost::asio;
using core::JSON;
using service::TunnelResponse;

// The running call of an operation. Touched on the controller's strand only.
class OperationTask {
 public:
  bool finished() const { return finished_; }
  // The operation as it ended, for those who waited for it: the bound on
  // finished operations may have let its record go before they read it.
  const std::optional<Operation>& ended() const { return ended_; }

  void finish(std::optional<Operation> ended) {
    finished_ = true;
    if (!waiters_.empty()) ended_ = std::move(ended);
    for (auto& waiter : waiters_) waiter->cancel();
    waiters_.clear();
  }

  // Resumes when the call has ended. A waiter that is itself cancelled stops
  // waiting with Cancelled; the call runs on.
  asio::awaitable<void> wait(asio::strand<asio::any_io_executor> strand) {
    if (finished_) co_return;
    auto waiter =
        std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
    waiters_.push_back(waiter);
    co_await waiter->async_wait(asio::as_tuple(asio::use_awaitable));
    std::erase(waiters_, waiter);
    if (!finished_) throw foundation::Cancelled();
  }

 private:
  bool finished_ = false;
  std::optional<Operation> ended_;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

namespace {

constexpr std::int64_t minCallMs = 5000;
constexpr std::string_view operationKeyMember = "remote_roblox_studio.operation_key";
constexpr std::string_view operationIdMember = "remote_roblox_studio.operation_id";
constexpr std::string_view desktopCaptureTool = "remote_roblox_studio_desktop_capture";
constexpr std::string_view recordScreenTool = "remote_roblox_studio_record_screen";
constexpr const char* retiredKeyText =
    "This call already ran under this operation key, and its result is no longer kept. "
    "Use a new operation key to run it again.";

JSON saveDraftTool() {
  return JSON{
      {"name", "remote_roblox_studio_save_draft"},
      {"description", "Save the open place in Studio."},
      {"inputSchema",
       JSON{{"type", "object"}, {"properties", JSON::object()}, {"additionalProperties", false}}}};
}

bool isMinimized(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const studio::ViewError& e) {
    return e.code() == "viewport_minimized";
  } catch (...) {
    return false;
  }
}

std::string failureWord(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const studio::StudioMcpError& e) {
    return "studio_" + std::string(studio::StudioMcpError::kindText(e.kind()));
  } catch (const studio::ViewError& e) {
    return e.code();
  } catch (...) {
    return "studio_call_failed";
  }
}

JSON rpcAnswer(const JSON& id, std::string_view member, JSON value) {
  return JSON{{"jsonrpc", "2.0"}, {"id", id}, {std::string(member), std::move(value)}};
}

}  // namespace

JSON refusedResult(const std::string& text) {
  return JSON{{"content", JSON::array({JSON{{"type", "text"}, {"text", text}}})},
              {"isError", true}};
}

JSON studioListFilter(const JSON& result, const std::string& nativeId) {
  const std::string text = studio::resultText(result);
  const auto parsed = JSON::tryParse(text);
  if (!parsed) {
    // Studio's error about its editors stays an error; only the other
    // editors' details are kept from the agent.
    const bool failed = result["isError"] && result["isError"]->asBool().value_or(false);
    return JSON{
        {"content",
         JSON::array({JSON{{"type", "text"}, {"text", JSON{{"studios", JSON::array()}}.text()}}})},
        {"isError", failed}};
  }
  JSON kept = JSON::array();
  if (const JSON* studios = (*parsed)["studios"]; studios && studios->asArray()) {
    for (const auto& entry : *studios->asArray()) {
      const JSON* id = entry["id"];
      if (entry.isObject() && id && id->asString() && *id->asString() == nativeId) kept.push(entry);
    }
  }
  JSON filtered = result.isObject() ? result : JSON::object();
  filtered.set("content",
               JSON::array({JSON{{"type", "text"}, {"text", JSON{{"studios", kept}}.text()}}}));
  return filtered;
}

LocalController::KeyedOperation LocalController::startOperation(
    const Session& session, const std::string& nativeId, const std::string& key,
    const std::string& name, JSON arguments, const Context& context) {
  const std::string composite = operationKeyOf(session.id, key);
  if (auto named = tables_.byKey.find(composite); named != tables_.byKey.end()) {
    if (tables_.operation(named->second)) return {named->second};
  }
  // The key's operation was let go before its time: it ran once, and it
  // never runs again under that key.
  if (auto retired = tables_.retiredOperation(composite)) return {*retired, true};
  JSON sent = arguments;
  if (name != "list_roblox_studios") arguments.set("studio_id", nativeId);

  Operation op;
  op.id = foundation::uuidV4();
  op.sessionId = session.id;
  op.nativeId = nativeId;
  op.generation = session.generation;
  op.key = key;
  op.input = JSON{{"name", name}, {"arguments", arguments}};
  op.startedAt = now_();
  op.done = std::make_shared<OperationTask>();
  const std::string id = op.id;
  auto done = op.done;
  tables_.store(std::move(op));
  tables_.byKey[composite] = id;

  const std::int64_t remaining = context.deadline - now_();
  const std::chrono::milliseconds limit(remaining > minCallMs ? remaining : minCallMs);
  // The call outlives the request that made it: it is not bound to the
  // request's cancellation, and it keeps the controller alive until it ends.
  // Spawned onto the controller's own strand, from it.
  asio::co_spawn(strand_,
                 operationTask(shared_from_this(), id, session, nativeId, name, std::move(sent),
                               std::move(arguments), context, limit, std::move(done)),
                 asio::detached);
  return {id};
}

asio::awaitable<void> LocalController::operationTask(std::shared_ptr<LocalController> self,
                                                     std::string id, Session session,
                                                     std::string nativeId, std::string name,
                                                     JSON sent, JSON forwarded, Context context,
                                                     std::chrono::milliseconds limit,
                                                     std::shared_ptr<OperationTask> done) {
  std::optional<JSON> result;
  std::exception_ptr failure;
  try {
    result = co_await self->runOperation(session, nativeId, name, std::move(sent),
                                         std::move(forwarded), std::move(context), limit);
  } catch (...) {
    failure = std::current_exception();
  }
  // Three writes, each to the record as it stands now, each seen by the work
  // summary; an operation swept meanwhile is left alone.
  auto update = [&](auto change) {
    if (auto op = self->tables_.operation(id)) {
      change(*op);
      self->tables_.store(std::move(*op));
    }
  };
  std::vector<ResultPicture> pictures;
  if (result && name != "list_roblox_studios" && hasImageBlock(*result)) {
    // Decoding and hashing pictures of up to 20 MiB each is kept off the
    // controller's strand.
    auto pool = self->strand_.get_inner_executor();
    auto decode = [&result] { return resultPictures(*result, ControllerTables::maxArtifacts); };
    try {
      pictures = co_await foundation::offStrand(std::move(pool), std::move(decode));
    } catch (...) {
      // Whatever stops the decoding, the result stands without links.
    }
  }
  if (result) {
    // Pictures in the result are stored for the service only while the
    // operation is still there to point at them.
    update([&](Operation& op) {
      op.result = name == "list_roblox_studios"
                      ? studioListFilter(*result, nativeId)
                      : self->imageContent(session, std::move(*result), std::move(pictures));
    });
    update([](Operation& op) { op.state = OperationState::succeeded; });
  } else {
    const std::string word = failureWord(failure);
    update([](Operation& op) { op.state = OperationState::failed; });
    update([&](Operation& op) { op.diagnostic = word; });
  }
  self->callEnded(nativeId);
  // The record lets go of the finished call, so the copy kept for the
  // waiters goes with the last of them.
  update([&](Operation& op) {
    op.finishedAt = self->now_();
    op.finishedOnBoot = self->continuousNow_();
    op.done.reset();
  });
  auto ended = self->tables_.operation(id);
  done->finish(std::move(ended));
}

asio::awaitable<JSON> LocalController::runOperation(Session session, std::string nativeId,
                                                    std::string name, JSON sent, JSON forwarded,
                                                    Context context,
                                                    std::chrono::milliseconds limit) {
  // The host's refusals come before anything else, whatever the name.
  if (auto reason = studio::refusal(name, sent)) co_return refusedResult(*reason);

  if (name == "remote_roblox_studio_save_draft") {
    co_return co_await saveDraft(session, nativeId, std::move(context), limit);
  }

  auto studio = studio_;
  auto view = view_;
  if (studio::FileTools::names().contains(name)) {
    co_return co_await fileToolCall(std::move(name), std::move(forwarded), nativeId, limit);
  }

  const std::string* area = sent["area"] ? sent["area"]->asString() : nullptr;
  const bool wholeWindow = area && *area == "window";
  if (name == desktopCaptureTool && !wholeWindow) {
    std::exception_ptr failure;
    try {
      auto jpeg = co_await captureScreen(session, nativeId, true);
      std::string digest = co_await digestOf(jpeg);
      const Artifact& stored =
          storeArtifact(session, std::move(jpeg), "image/jpeg", std::move(digest));
      co_return JSON{{"content", JSON::array({resourceLink(stored)})}};
    } catch (...) {
      failure = std::current_exception();
    }
    // Studio's own picture failed: the capture program takes the view
    // instead, unless there is none or the window is minimized (it would
    // show nothing there either).
    if (!view || isMinimized(failure) || foundation::isCancellation(failure)) {
      foundation::rethrowMapped(failure);
    }
  }

  if (name == "screen_capture" && view) {
    // Studio draws nothing into a minimized window: a picture taken while it
    // was minimized at either end would be stale.
    const std::optional<std::string> title = co_await findWindow(session);
    const bool minimizedBefore = co_await view->minimized(title);
    if (minimizedBefore) throw studio::ViewError("viewport_minimized");
    JSON result = co_await studio->call(std::move(name), std::move(forwarded), limit);
    const bool minimizedAfter = co_await view->minimized(title);
    if (minimizedAfter) throw studio::ViewError("viewport_minimized");
    co_return result;
  }

  if (view && (name == desktopCaptureTool || name == recordScreenTool)) {
    std::string title = co_await findWindow(session);
    co_return co_await recordScreen(std::move(session), std::move(name), std::move(sent),
                                    std::move(title));
  }

  if (name == "video_capture") {
    std::string title = co_await findWindow(session);
    co_await captureImage(std::move(title));
  }
  co_return co_await studio->call(std::move(name), std::move(forwarded), limit);
}

asio::awaitable<JSON> LocalController::fileToolCall(std::string name, JSON forwarded,
                                                    std::string nativeId,
                                                    std::chrono::milliseconds limit) {
  if (!inputSession_) inputSession_ = foundation::makeSession();
  studio::FileToolContext tools;
  tools.studioId = std::move(nativeId);
  tools.origins = studio::Origins(tables_.inputOrigins.begin(), tables_.inputOrigins.end());
  tools.stagingDir = inputsDir_;
  tools.session = inputSession_;
  tools.call = [studio = studio_, limit](std::string tool, JSON arguments) {
    return studio->call(std::move(tool), std::move(arguments), limit);
  };
  std::string refused;
  try {
    co_return co_await studio::fileTool(std::move(name), std::move(forwarded), tools);
  } catch (const studio::InputError& e) {
    // The agent's own mistake or a link it may not use: told, not failed.
    refused = e.message();
  }
  co_return refusedResult(refused);
}

asio::awaitable<TunnelResponse> LocalController::mcp(Context context) {
  const auto admitted = authorizedSession(context);
  if (!admitted) co_return refusalAnswer(401, "unauthorized");

  const Body* body = context.body ? context.body->asObject() : nullptr;
  if (!body) throw Invalid();
  const auto versionMember = body->find("jsonrpc");
  const JSON* version = versionMember == body->end() ? nullptr : &versionMember->second;
  if (!version || !version->asString() || *version->asString() != "2.0") throw Invalid();
  const auto idMember = body->find("id");
  if (idMember == body->end()) throw Invalid();
  const JSON rpcId = idMember->second;
  if (!rpcId.isInt() && !rpcId.isDouble() && !rpcId.isString()) throw Invalid();
  const std::string method = stringField("method", *body);
  const Body params = objectField("params", *body);

  const std::string sessionId = admitted->id;
  co_await refresh(sessionId);
  const auto session = tables_.session(sessionId);
  if (!session) throw Refusal(404, "not_found");
  const auto* ready = std::get_if<Ready>(&session->state);
  if (!ready || session->isExpired(now_())) throw Refusal(409, "session_not_ready", session->id);
  const std::string nativeId = ready->nativeId;

  if (method == "tools/list") {
    const auto studioTools = co_await studio_->tools();
    JSON tools = JSON::array();
    for (const auto& tool : studioTools) {
      const JSON* toolName = tool["name"];
      if (tool.isObject() && toolName && toolName->asString() &&
          *toolName->asString() == "save_place") {
        const auto now = tables_.session(sessionId);
        const auto mode = now ? now->authorityMode : session->authorityMode;
        if (mode == AuthorityMode::managedInspection) continue;
        tools.push(saveDraftTool());
        continue;
      }
      tools.push(tool);
    }
    if (!tables_.inputOrigins.empty()) {
      for (const auto& fileTool : *studio::fileToolList().asArray()) tools.push(fileTool);
    }
    co_return TunnelResponse::json(200, rpcAnswer(rpcId, "result", JSON{{"tools", tools}}));
  }
  if (method != "tools/call") {
    co_return TunnelResponse::json(
        200, rpcAnswer(rpcId, "error", JSON{{"code", -32601}, {"message", "Method not found"}}));
  }

  const std::string name = stringField("name", params, {}, Bounds{1, 100});
  const Body arguments = objectField("arguments", params);
  const Body meta = objectField("_meta", params);
  const std::string key = stringField(operationKeyMember, meta, {}, Bounds{8, 128});

  // The refresh suspended: the token may have gone, or the session moved on.
  const auto current = authorizedSession(context);
  if (!current) throw Refusal(409, "session_not_ready");
  const auto* stillReady = std::get_if<Ready>(&current->state);
  if (current->closeBusy || hasEnded(current->state) || current->isExpired(now_()) || !stillReady ||
      stillReady->nativeId != nativeId) {
    throw Refusal(409, "session_not_ready");
  }
  const auto started = startOperation(*session, nativeId, key, name, JSON(arguments), context);
  const std::string operationId = started.id;
  JSON result;
  if (started.letGo) {
    // A tool result, not an HTTP refusal: on this route 404 says the session is gone.
    result = refusedResult(retiredKeyText);
  } else {
    auto op = tables_.operation(operationId);
    if (!op) throw Refusal(500, "controller_error");
    if (op->done) {
      auto done = op->done;
      co_await done->wait(strand_);
      // The call's result as it ended: the bounds on finished operations may
      // since have let its pictures or its record go.
      op = done->ended();
      if (!op) op = tables_.operation(operationId);
      if (!op) throw Refusal(500, "controller_error");
    }
    result = op->result && op->result->isObject()
                 ? *op->result
                 : refusedResult(op->diagnostic.value_or("failed"));
  }
  JSON resultMeta =
      result["_meta"] && result["_meta"]->isObject() ? *result["_meta"] : JSON::object();
  resultMeta.set(std::string(operationIdMember), operationId);
  result.set("_meta", resultMeta);
  co_return TunnelResponse::json(200, rpcAnswer(rpcId, "result", result));
}

}  // namespace kelvane::host::controller
