/*
 * Implements StudioPort against a shared MCP connection to Studio, plus install and process
 * helpers. studios and identify both go through MCP tool calls and parse the JSON text that
 * resultText extracts. identify runs identityProbe as Luau in the Edit datamodel, retrying in
 * Server when Studio reports play mode. tools and call pass straight through with their timeouts,
 * while opening and closing delegate to StudioInstall and StudioProcesses using the stored
 * options.
 */
#include "host/studio/local_studio.h"

#include <cctype>

#include "core/utf8.h"

namespace kelvane::host::studio {

namespace asio = boost::asio;
using core::JSON;
using Kind = StudioMcpError::Kind;

// Ids are sent through tostring so identify can read every id as a JSON string and validate it
// with isStudioId.
const std::string LocalStudio::identityProbe =
    "local s = game:GetService(\"StudioService\")\n"
    "return game:GetService(\"HttpService\"):JSONEncode({\n"
    "  userId = tostring(s:GetUserId()),\n"
    "  placeId = tostring(game.PlaceId),\n"
    "  universeId = tostring(game.GameId),\n"
    "  creatorId = tostring(game.CreatorId),\n"
    "  creatorType = game.CreatorType.Name,\n"
    "  name = game.Name,\n"
    "})";

namespace {

std::string lowered(std::string text) {
  // The cast to unsigned char keeps tolerance defined for bytes above 127; only single bytes are
  // lowered, not multibyte characters.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool isErrorResult(const JSON& result) {
  const JSON* flag = result["isError"];
  // A missing isError member counts as success.
  return flag && flag->asBool() == true;
}

const std::string* stringMember(const JSON& value, std::string_view key) {
  const JSON* member = value[key];
  // Null when the key is absent; otherwise whatever asString gives for the member.
  return member ? member->asString() : nullptr;
}

}  // namespace

std::string resultText(const JSON& result) {
  const JSON* content = result["content"];
  if (!content || !content->isArray()) return "";
  // Only the first text-typed element counts: if it lacks string text the result is "" rather than
  // a later element.
  for (const auto& item : *content->asArray()) {
    const std::string* type = stringMember(item, "type");
    if (!type || *type != "text") continue;
    const std::string* text = stringMember(item, "text");
    return text ? *text : "";
  }
  return "";
}

LocalStudio::LocalStudio(std::shared_ptr<StudioMcp> mcp, Options options)
    : mcp_(std::move(mcp)), options_(std::move(options)) {
  // A default is installed only when none was given; it captures copies of environment and
  // locations, so it does not refer back to this object and resolves the install path only when a
  // close needs it.
  if (!options_.close.studioExecutable) {
    options_.close.studioExecutable = [environment = options_.environment,
                                       locations =
                                           options_.locations]() -> std::optional<std::string> {
      auto app = StudioInstall::app(environment, locations);
      if (!app) return std::nullopt;
      return *app + "/" + std::string(StudioInstall::executablePath);
    };
  }
}

asio::awaitable<std::vector<OpenStudio>> LocalStudio::studios() {
  auto op = mcp_->call("list_roblox_studios", JSON::object(), probeTimeout);
  JSON result = co_await std::move(op);
  const StudioMcpError unreadable(Kind::rpc, "Studio did not return its open editors");
  // An error result, unparseable text or a missing studios array all surface as the same rpc
  // error.
  if (isErrorResult(result)) throw unreadable;
  auto listing = JSON::tryParse(resultText(result));
  const JSON* studios = listing ? (*listing)["studios"] : nullptr;
  if (!studios || !studios->isArray()) throw unreadable;

  std::vector<OpenStudio> open;
  for (const auto& element : *studios->asArray()) {
    const std::string* id = stringMember(element, "id");
    // An editor without a non-empty id makes the whole listing fail rather than being skipped.
    if (!id || id->empty())
      throw StudioMcpError(Kind::rpc, "Studio returned an unidentified editor");
    OpenStudio studio;
    studio.nativeId = *id;
    const std::string* mode = stringMember(element, "mode");
    // Without a readable mode an editor counts as editing.
    studio.mode =
        !mode || lowered(*mode) == "edit" ? OpenStudio::Mode::edit : OpenStudio::Mode::play;
    // An empty file string is treated as no file; name is copied even when empty.
    if (const std::string* file = stringMember(element, "file"); file && !file->empty())
      studio.file = *file;
    if (const std::string* name = stringMember(element, "name")) studio.name = *name;
    open.push_back(std::move(studio));
  }
  co_return open;
}

asio::awaitable<std::optional<JSON>> LocalStudio::probe(const std::string& nativeId,
                                                        const char* model) {
  JSON arguments = {{"code", identityProbe}, {"datamodel_type", model}, {"studio_id", nativeId}};
  try {
    auto op = mcp_->call("execute_luau", std::move(arguments), probeTimeout);
    // Returns the tool result as is, including results flagged isError; identify inspects those.
    co_return co_await std::move(op);
  } catch (const StudioMcpError& e) {
    // Studio refusing the probe says nothing about the editor; every other
    // failure says its MCP server cannot be used.
    if (e.kind() != Kind::rpc) throw;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<StudioIdentity>> LocalStudio::identify(std::string nativeId) {
  // Edit is tried first; Studio answers a running game with an error containing "not available in
  // play mode", and only that error text causes a retry against the Server datamodel.
  auto first = probe(nativeId, "Edit");
  std::optional<JSON> result = co_await std::move(first);
  if (!result) co_return std::nullopt;
  if (isErrorResult(*result) &&
      lowered(resultText(*result)).find("not available in play mode") != std::string::npos) {
    auto second = probe(nativeId, "Server");
    result = co_await std::move(second);
    if (!result) co_return std::nullopt;
  }
  if (isErrorResult(*result)) co_return std::nullopt;
  auto facts = JSON::tryParse(resultText(*result));
  if (!facts) co_return std::nullopt;

  StudioIdentity identity;
  // All four ids must be present strings that pass isStudioId, or no identity is returned at all.
  for (auto [key, field] :
       {std::pair{"userId", &identity.userId}, std::pair{"placeId", &identity.placeId},
        std::pair{"universeId", &identity.universeId},
        std::pair{"creatorId", &identity.creatorId}}) {
    const std::string* id = stringMember(*facts, key);
    if (!id || !isStudioId(*id)) co_return std::nullopt;
    *field = *id;
  }
  const std::string* creatorType = stringMember(*facts, "creatorType");
  if (!creatorType || (*creatorType != "User" && *creatorType != "Group")) co_return std::nullopt;
  identity.creatorType = *creatorType;
  // The name is optional; an empty one leaves the default, and a long one is cut to its first 200
  // characters as core::leadingCharacters counts them.
  if (const std::string* name = stringMember(*facts, "name"); name && !name->empty())
    identity.name = std::string(core::leadingCharacters(*name, 200));
  co_return identity;
}

asio::awaitable<std::vector<JSON>> LocalStudio::tools() {
  auto op = mcp_->tools(toolsTimeout);
  co_return co_await std::move(op);
}

asio::awaitable<JSON> LocalStudio::call(std::string name, JSON arguments,
                                        std::chrono::milliseconds timeout) {
  auto op = mcp_->call(std::move(name), std::move(arguments), timeout);
  co_return co_await std::move(op);
}

void LocalStudio::openPlace(const std::string& placeId, const std::string& universeId) {
  // Synchronous, unlike openFile, which must be awaited.
  StudioInstall::openPlace(placeId, universeId, options_.environment, options_.locations,
                           options_.start);
}

asio::awaitable<void> LocalStudio::openFile(std::string path) {
  auto op = StudioInstall::openFile(std::move(path), options_.environment, options_.locations,
                                    options_.start);
  co_await std::move(op);
}

asio::awaitable<int> LocalStudio::closeLaunch(StudioLaunch launch) {
  auto op = StudioProcesses::close(std::move(launch), options_.close);
  co_return co_await std::move(op);
}

}  // namespace kelvane::host::studio
