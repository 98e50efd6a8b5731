/*
 * Runs the host's three file tools. fileTool checks the context and the shape of the arguments,
 * then passes the call to storeImage, uploadImages or invokeOpenCloud. Each of these validates its
 * arguments, fetches the agent's signed links here, and gives Studio a staged file path or a
 * loopback link through context.call. Every path holds any exception until the staged files are
 * removed or the loopback server is cancelled, then rethrows it. The same code builds the static
 * tool definitions, the table of Studio tools refused outright, and the validators that turn Open
 * Cloud arguments into an OpenCloudRequest.
 */
#include "host/studio/file_tools.h"

#include <algorithm>
#include <exception>

#include "host/foundation/with_timeout.h"

namespace kelvane::host::studio {

namespace asio = boost::asio;
using core::JSON;

namespace {

JSON stringSchema() { return JSON{{"type", "string"}}; }

// additionalProperties false makes the schema reject members it does not list, as keysAllowed does
// in the tools.
JSON objectSchema(JSON properties, std::vector<std::string> required) {
  JSON names = JSON::array();
  for (auto& name : required) names.push(JSON(std::move(name)));
  return JSON{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(names)},
              {"additionalProperties", false}};
}

JSON arraySchema(JSON items, int minItems, int maxItems) {
  return JSON{{"type", "array"}, {"minItems", minItems}, {"maxItems", maxItems}, {"items", items}};
}

JSON definition(std::string_view name, const char* description, JSON schema) {
  return JSON{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// Allowed characters for a form field name: letters, digits, '_', '.' and '-'. A space, as in "my
// file", is refused.
bool nameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// No ';', '=' or space is in the set, so a type carrying a parameter, such as "image/png; q=1", is
// refused.
bool mediaTypeCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '+' || c == '-';
}

// One or more characters of the set, a "/", one or more again.
bool isMediaType(std::string_view text) {
  const auto slash = text.find('/');
  // Rejects text with no slash, an empty type such as "/png", or an empty subtype such as
  // "image/". A second slash, as in "a/b/c", fails too, because '/' is not in the character set.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return false;
  std::string_view type = text.substr(0, slash), sub = text.substr(slash + 1);
  return std::all_of(type.begin(), type.end(), mediaTypeCharacter) &&
         std::all_of(sub.begin(), sub.end(), mediaTypeCharacter);
}

std::string lower(std::string_view text) {
  std::string out(text);
  // Each char goes through unsigned char first, because std::tolower is undefined for negative
  // values other than EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Marked noreturn so callers can use it where a value or co_return would otherwise be needed.
[[noreturn]] void fail(InputError::Case which) { throw InputError(which); }

asio::awaitable<JSON> storeImage(JSON arguments, const FileToolContext& context) {
  // Every shape error answers mediaUnavailable, with no more specific case.
  if (!keysAllowed(arguments, {"studio_id", "url", "file_name"}) || !allStrings(arguments))
    fail(InputError::Case::mediaUnavailable);
  // The fetch comes before Staged is created, so a refused or failed link writes nothing to disk.
  FetchedImage image = co_await fetchImage(*arguments["url"], context.origins, *context.session,
                                           context.imageFetchTime);
  Staged staged(context.stagingDir);
  // The exception is held, not handled, so staged.remove() runs exactly once on both the success
  // path and the failure path before the exception is rethrown.
  std::exception_ptr failure;
  JSON result;
  try {
    const std::string path = staged.write(image.data, image.ext);
    // The agent's studio_id is ignored; the request always names context.studioId.
    JSON request{{"studio_id", context.studioId}, {"filePath", path}};
    result = co_await context.call("store_image", std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  staged.remove();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

asio::awaitable<JSON> uploadImages(JSON arguments, const FileToolContext& context) {
  if (!keysAllowed(arguments, {"studio_id", "files"})) fail(InputError::Case::mediaUnavailable);
  const JSON::Array* files = arguments["files"]->asArray();
  // Allows 1 to 10 images, the same bounds as the schema's minItems and maxItems.
  if (files == nullptr || files->empty() || files->size() > 10)
    fail(InputError::Case::mediaUnavailable);
  // Every element is checked before anything is fetched.
  for (const auto& file : *files) {
    if (!keysAllowed(file, {"url", "file_name"}) || !allStrings(file))
      fail(InputError::Case::mediaUnavailable);
  }
  std::vector<std::string> agentLinks;
  std::vector<FetchedImage> images;
  // Images are fetched one at a time, in order. The first refused or failed link throws before any
  // later link is requested and before the loopback server starts.
  for (const auto& file : *files) {
    agentLinks.push_back(*file["url"]->asString());
    images.push_back(co_await fetchImage(*file["url"], context.origins, *context.session,
                                         context.imageFetchTime));
  }
  std::shared_ptr<LoopbackImages> server =
      co_await LoopbackImages::serve(std::move(images), context.loopback);
  JSON links = JSON::array();
  for (const auto& link : server->links()) links.push(JSON(link));
  std::exception_ptr failure;
  JSON result;
  try {
    JSON request{{"studio_id", context.studioId}, {"imagePaths", std::move(links)}};
    result = co_await context.call("upload_image", std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  // The server is cancelled before the exception is rethrown or the result is relinked, so no
  // listener outlives the call. links() is still read after the cancel.
  server->cancel();
  if (failure) std::rethrow_exception(failure);
  // The agent sees its own links, never a loopback one.
  std::vector<std::pair<std::string, std::string>> pairs;
  // Pairs match by position: the i-th loopback link in Studio's result is replaced by the i-th
  // link the agent gave.
  for (std::size_t i = 0; i < agentLinks.size(); ++i)
    pairs.emplace_back(server->links()[i], agentLinks[i]);
  co_return relink(result, pairs);
}

asio::awaitable<std::string> fetchFile(std::string url, const FileToolContext& context) {
  std::string bytes;
  std::optional<InputError> failure;
  try {
    // withTimeout bounds the whole fetch by fileFetchTime. fetchBytes also caps the size at
    // fileLimit and reports fileTooLarge when it is exceeded.
    bytes = co_await foundation::withTimeout(
        context.fileFetchTime,
        fetchBytes(std::move(url), *context.session, fileLimit, InputError::Case::fileTooLarge,
                   InputError::Case::fileFetchFailed, context.fileFetchTime));
  } catch (const InputError& e) {
    // An InputError passes through unchanged, so fileTooLarge stays distinct from fileFetchFailed.
    failure = e;
  } catch (...) {
    // Transport and reading errors, the time limit and cancellation alike.
    failure = InputError(InputError::Case::fileFetchFailed);
  }
  if (failure) throw *failure;
  co_return bytes;
}

asio::awaitable<JSON> invokeOpenCloud(JSON arguments, const FileToolContext& context) {
  // All argument and file-name checks run here, before anything is staged or fetched.
  OpenCloudRequest checked = openCloudRequest(arguments);
  Staged staged(context.stagingDir);
  std::exception_ptr failure;
  JSON result;
  try {
    JSON studioFiles = JSON::array();
    for (const auto& file : checked.files) {
      const JSON link(file.url);
      // Each link is checked against the allowed origins only when its turn comes. With five files
      // and the third one refused, the first two have already been fetched and staged, and the
      // catch below removes them.
      auto url = inputAllowed(&link, context.origins);
      if (!url) fail(InputError::Case::fileUrlDenied);
      const std::string bytes = co_await fetchFile(*url, context);
      // An empty download is refused as invalidFile instead of being staged.
      if (bytes.empty()) fail(InputError::Case::invalidFile);
      const std::string path = staged.write(bytes, file.ext);
      studioFiles.push(
          JSON{{"name", file.name}, {"path", path}, {"contentType", file.contentType}});
    }
    // studio_id and files are set after the checked copy is made, replacing whatever the agent
    // sent.
    JSON request = checked.request;
    request.set("studio_id", JSON(context.studioId));
    request.set("files", std::move(studioFiles));
    result = co_await context.call("open_cloud_invoke", std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  staged.remove();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace

const std::set<std::string, std::less<>>& FileTools::names() {
  static const std::set<std::string, std::less<>> all{
      std::string(storeImage), std::string(uploadImage), std::string(openCloud)};
  return all;
}

// Built once, on first use. The bounds written here (1 to 10 images, 1 to 5 files, three methods)
// match the checks the tools make themselves.
const JSON& fileToolList() {
  static const JSON list = [] {
    JSON store = definition(FileTools::storeImage,
                            "Store an image from a signed link as a Roblox image asset",
                            objectSchema(JSON{{"studio_id", stringSchema()},
                                              {"url", stringSchema()},
                                              {"file_name", stringSchema()}},
                                         {"studio_id", "url", "file_name"}));
    JSON upload = definition(
        FileTools::uploadImage, "Upload images from signed links as Roblox image assets",
        objectSchema(JSON{{"studio_id", stringSchema()},
                          {"files", arraySchema(objectSchema(JSON{{"url", stringSchema()},
                                                                  {"file_name", stringSchema()}},
                                                             {"url", "file_name"}),
                                                1, 10)}},
                     {"studio_id", "files"}));
    JSON openCloud = definition(
        FileTools::openCloud,
        "Send an Open Cloud request with files from signed links, under the account signed in "
        "to Studio",
        objectSchema(JSON{{"studio_id", stringSchema()},
                          {"method", JSON{{"type", "string"},
                                          {"enum", JSON::array({"POST", "PUT", "PATCH"})}}},
                          {"endpoint", stringSchema()},
                          {"body", stringSchema()},
                          {"scopes", JSON{{"type", "array"}, {"items", stringSchema()}}},
                          {"files", arraySchema(objectSchema(JSON{{"name", stringSchema()},
                                                                  {"url", stringSchema()},
                                                                  {"file_name", stringSchema()},
                                                                  {"contentType", stringSchema()}},
                                                             {"name", "url", "file_name"}),
                                                1, 5)}},
                     {"studio_id", "method", "endpoint", "files"}));
    return JSON::array({std::move(store), std::move(upload), std::move(openCloud)});
  }();
  return list;
}

const std::map<std::string, std::string, std::less<>>& studioToolRefusals() {
  // Lookup is by exact, case-sensitive name, so "Save_Place" is not refused. std::less<> lets
  // refusal() look up a string_view without building a string.
  static const std::map<std::string, std::string, std::less<>> table{
      {"set_active_studio", "the session already chose this Studio window, and keeps it."},
      {"subagent", "start a helper with your own tools instead."},
      {"create_skill", "keep what the team should know in a note instead."},
      {"edit_skill", "keep what the team should know in a note instead."},
      {"submit_feedback", "send feedback with your own tools instead."},
      {"save_place", "use studio_save for the editor this session controls."},
      {"store_image", "it reads a path on this computer. Pass library files instead."},
      {"upload_image", "it reads a path on this computer. Pass library files instead."},
  };
  return table;
}

// Three checks, in order. A tool in the table is always refused. http_get is refused when
// studioMayFetch rejects its url; per the tests this includes a missing url and arguments that are
// not an object. open_cloud_invoke is refused only when it carries files.
std::optional<std::string> refusal(std::string_view tool, const JSON& arguments) {
  const auto& table = studioToolRefusals();
  if (auto it = table.find(tool); it != table.end())
    return "Not sent: " + std::string(tool) + " does not run on this computer: " + it->second;
  if (tool == "http_get" && !studioMayFetch(arguments["url"])) {
    return "Not sent: Studio here reads only Roblox\u2019s own sites (https://\u2026" +
           std::string(robloxWebDomain) + ").";
  }
  if (tool == "open_cloud_invoke") {
    const JSON* files = arguments["files"];
    // A files member that is not an array, or is an empty array, passes, because only a non-empty
    // list carries paths.
    if (files && files->asArray() && !files->asArray()->empty())
      return "Not sent: open_cloud_invoke reads its files from a path on this computer. Pass "
             "library files instead.";
  }
  return std::nullopt;
}

const std::map<std::string, std::string, std::less<>>& openCloudFileKinds() {
  // Keys are lower case, and openCloudFile lowers the extension before lookup. rbxm and rbxmx map
  // to the same type.
  static const std::map<std::string, std::string, std::less<>> kinds{
      {"bmp", "image/bmp"},         {"fbx", "model/fbx"},        {"flac", "audio/flac"},
      {"glb", "model/gltf-binary"}, {"gltf", "model/gltf+json"}, {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},        {"mov", "video/mov"},        {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},         {"ogg", "audio/ogg"},        {"png", "image/png"},
      {"rbxm", "model/x-rbxm"},     {"rbxmx", "model/x-rbxm"},   {"tga", "image/tga"},
      {"wav", "audio/wav"},
  };
  return kinds;
}

OpenCloudFile openCloudFile(const JSON& element) {
  // name, url and file_name are required and contentType is optional. All of them must be strings.
  if (!keysAllowed(element, {"name", "url", "file_name"}, {"contentType"}) || !allStrings(element))
    fail(InputError::Case::invalidUpload);
  const std::string& name = *element["name"]->asString();
  if (name.empty() || !std::all_of(name.begin(), name.end(), nameCharacter))
    fail(InputError::Case::invalidUpload);
  const std::string& fileName = *element["file_name"]->asString();
  // The last dot decides the extension. "archive.tar.gz" gives "gz", which is not in the table, so
  // it is refused as invalidFile. "model" has no dot and is also invalidFile. "Model.RBXMX" gives
  // "rbxmx".
  const auto dot = fileName.rfind('.');
  if (dot == std::string::npos) fail(InputError::Case::invalidFile);
  const std::string ext = lower(std::string_view(fileName).substr(dot + 1));
  const auto& kinds = openCloudFileKinds();
  auto kind = kinds.find(ext);
  if (kind == kinds.end()) fail(InputError::Case::invalidFile);
  std::string contentType = kind->second;
  // A non-empty contentType replaces the table's type but is still checked by isMediaType. An
  // empty one keeps the table's type: "a.mp3" with "" gives audio/mpeg.
  if (const JSON* given = element["contentType"]; given && !given->asString()->empty())
    contentType = *given->asString();
  if (!isMediaType(contentType)) fail(InputError::Case::invalidUpload);
  return OpenCloudFile{name, *element["url"]->asString(), ext, contentType};
}

OpenCloudRequest openCloudRequest(const JSON& arguments) {
  if (!keysAllowed(arguments, {"studio_id", "method", "endpoint", "files"}, {"body", "scopes"}))
    fail(InputError::Case::invalidUpload);
  // The comparison is case-sensitive, so "post" is refused.
  const std::string* method = arguments["method"]->asString();
  if (method == nullptr || (*method != "POST" && *method != "PUT" && *method != "PATCH"))
    fail(InputError::Case::invalidUpload);
  if (!arguments["endpoint"]->isString()) fail(InputError::Case::invalidUpload);
  const JSON* body = arguments["body"];
  if (body && !body->isString()) fail(InputError::Case::invalidUpload);
  const JSON* scopes = arguments["scopes"];
  if (scopes) {
    const JSON::Array* items = scopes->asArray();
    if (items == nullptr ||
        !std::all_of(items->begin(), items->end(), [](const JSON& s) { return s.isString(); }))
      fail(InputError::Case::invalidUpload);
  }
  const JSON::Array* files = arguments["files"]->asArray();
  if (files == nullptr || files->empty() || files->size() > 5)
    fail(InputError::Case::invalidUpload);
  OpenCloudRequest out;
  for (const auto& element : *files) out.files.push_back(openCloudFile(element));
  // Only method, endpoint, and body and scopes when given are carried over. invokeOpenCloud adds
  // studio_id and files after staging.
  out.request = JSON{{"method", *arguments["method"]}, {"endpoint", *arguments["endpoint"]}};
  if (body) out.request.set("body", *body);
  if (scopes) out.request.set("scopes", *scopes);
  return out;
}

asio::awaitable<JSON> fileTool(std::string name, JSON arguments, const FileToolContext& context) {
  // With no allowed origins, every tool refuses before its arguments are read. Non-object
  // arguments are refused here so that the tools can index members.
  if (context.origins.empty() || !arguments.isObject()) fail(InputError::Case::mediaUnavailable);
  if (name == FileTools::storeImage) co_return co_await storeImage(std::move(arguments), context);
  if (name == FileTools::uploadImage)
    co_return co_await uploadImages(std::move(arguments), context);
  if (name == FileTools::openCloud)
    co_return co_await invokeOpenCloud(std::move(arguments), context);
  fail(InputError::Case::mediaUnavailable);
}

}  // namespace kelvane::host::studio
