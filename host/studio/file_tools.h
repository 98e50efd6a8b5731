#pragma once

// The host's own tools that hand the agent's files to Studio: Studio's tools
// read files from paths on this computer, which a remote agent cannot give,
// so these take signed links, fetch them here, and call Studio's tool with a
// path or loopback link Studio can read. Also the refusal of Studio tools
// that must not run for a remote agent.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "host/foundation/http_session.h"
#include "host/studio/input_links.h"
#include "host/studio/loopback_images.h"

namespace kelvane::host::studio {

namespace FileTools {
inline constexpr std::string_view storeImage = "remote_roblox_studio_store_image";
inline constexpr std::string_view uploadImage = "remote_roblox_studio_upload_image";
inline constexpr std::string_view openCloud = "remote_roblox_studio_open_cloud_invoke";
const std::set<std::string, std::less<>>& names();
}  // namespace FileTools

// The three tool definitions, as the MCP proxy lists them.
const core::JSON& fileToolList();

// Studio tools refused outright, with the reason given to the agent.
const std::map<std::string, std::string, std::less<>>& studioToolRefusals();

// The text to answer instead of forwarding a Studio tool call, or none when
// the call may go to Studio.
std::optional<std::string> refusal(std::string_view tool, const core::JSON& arguments);

// Calls one of Studio's MCP tools for the calling session's Studio; Studio's
// MCP result.
using StudioToolCall =
    std::function<boost::asio::awaitable<core::JSON>(std::string tool, core::JSON arguments)>;

// What a file tool call works with.
struct FileToolContext {
  std::string studioId;  // the calling session's Studio
  Origins origins;       // the link origins the service allows
  std::string stagingDir;
  std::shared_ptr<foundation::HttpSession> session;
  StudioToolCall call;
  std::chrono::milliseconds imageFetchTime = imageTimeLimit;
  std::chrono::milliseconds fileFetchTime = fileTimeLimit;
  LoopbackImages::Options loopback;
};

// Runs one of the three tools. Studio's result (for uploads with the agent's
// links in place of the loopback ones). Throws InputError for the agent's
// mistakes and refused links, else the file system's or Studio's error. No
// staged file or listener outlives the call.
boost::asio::awaitable<core::JSON> fileTool(std::string name, core::JSON arguments,
                                            const FileToolContext& context);

// The Open Cloud tool's request and files, checked.
struct OpenCloudFile {
  std::string name;  // the form field
  std::string url;
  std::string ext;  // lower case
  std::string contentType;

  friend bool operator==(const OpenCloudFile&, const OpenCloudFile&) = default;
};
struct OpenCloudRequest {
  core::JSON request;  // "method", "endpoint", and "body" and "scopes" when given
  std::vector<OpenCloudFile> files;
};
const std::map<std::string, std::string, std::less<>>& openCloudFileKinds();
OpenCloudFile openCloudFile(const core::JSON& element);
OpenCloudRequest openCloudRequest(const core::JSON& arguments);

}  // namespace kelvane::host::studio
