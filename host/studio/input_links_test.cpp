/*
 * Tests the file tools' shared pieces: error codes and sentences, both link checks over tables of
 * accepted and refused links, image sniffing, random names, staged folders and their permission
 * checks, and image fetches from a local HTTPS server. FetchTest's server answers each path with a
 * raw HTTP response, or holds it unanswered, and fetchImage runs on one strand of the test runner,
 * as it does in the host. Each table case is traced, so a failure names its link or path.
 */
#include "host/studio/input_links.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/strand.hpp>
#include <filesystem>

#include "async_test_runner.h"
#include "host/foundation/on_strand.h"
#include "https_file_server.h"
#include "test_temp_folder.h"

namespace kelvane::host::studio {
namespace {

using core::JSON;
using foundation::testing::AsyncTestRunner;
using foundation::testing::modeOf;
using foundation::testing::readFile;
using foundation::testing::TempFolder;
using kelvane::testing::HttpsFileServer;
using namespace std::chrono_literals;

// allCases and the wanted list are matched by position, so the size check must pass before the
// loop indexes both. A case added to one list but not the other fails here.
TEST(InputError, EveryCaseHasItsCodeAndSentence) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"media_unavailable", "This Studio cannot take files."},
      {"invalid_image", "That file is not a PNG or JPEG image."},
      {"image_too_large", "That image is over 5 MB."},
      {"image_url_denied", "That image link is not one this Studio may fetch."},
      {"image_fetch_failed", "The image could not be fetched. Try again."},
      {"image_serve_failed", "The images could not be handed to Studio. Try again."},
      {"invalid_upload",
       "That upload isn\xe2\x80\x99t valid. Send a POST, PUT or PATCH with an endpoint and 1 to 5 "
       "files, each with its form field, link and file name."},
      {"invalid_file",
       "That file is empty or not a kind Studio uploads. Studio sends bmp, fbx, flac, glb, gltf, "
       "jpeg, jpg, mov, mp3, mp4, ogg, png, rbxm, rbxmx, tga and wav files."},
      {"file_too_large", "That file is over 20 MB."},
      {"file_url_denied", "That file link is not one this Studio may fetch."},
      {"file_fetch_failed", "The file could not be fetched. Try again."},
  };
  ASSERT_EQ(std::size(InputError::allCases), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    InputError e(InputError::allCases[i]);
    EXPECT_EQ(e.code(), want[i].first);
    EXPECT_EQ(e.message(), want[i].second);
  }
}

TEST(InputLinks, TheHostFetchesOnlyStrictHttpsLinksOfAllowedOrigins) {
  // The three origins cover a plain host, a non-default port and 443 written out, so the cases can
  // show that the origin is compared as written.
  const Origins origins = {"https://files.example", "https://cdn.example:8443",
                           "https://port.example:443"};
  struct Case {
    JSON link;
    bool allowed;
  } cases[] = {
      {"https://files.example/a/b.png?sig=1#x", true},
      {"https://cdn.example:8443/x", true},
      {"https://cdn.example/x", false},  // the port is part of the origin
      {"https://port.example:443/x", true},
      {"https://port.example/x", false},  // 443 written out is another origin
      {"HTTPS://files.example/x", false},
      {"http://files.example/x", false},
      {"https://FILES.example/x", false},  // no case folding
      {"https://user@files.example/x", false},
      {"https://user:pw@files.example/x", false},
      {"https://evil.example@files.example/x", false},
      {"https://files.example\\@evil.example/x", false},
      {"https://files.example/a b", false},
      {"https://files.example/a\tb", false},
      {"https://files.example/\x7f", false},
      {" https://files.example/x", false},
      {"https://files.ex%61mple/x", false},
      {"https://f\xc3\xa9les.example/x", false},
      {"https:///x", false},
      {"https://files.example:/x", false},
      {"https:files.example/x", false},
      {"files.example/x", false},
      {JSON(7), false},
      {JSON(), false},
  };
  // An accepted link must come back unchanged as the returned value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.encoded());
    auto allowed = inputAllowed(&c.link, origins);
    EXPECT_EQ(allowed.has_value(), c.allowed);
    if (allowed) {
      EXPECT_EQ(*allowed, *c.link.asString());
    }
  }
  // An empty origin set refuses every link, and a null link is refused without being read.
  const JSON link("https://files.example/x");
  EXPECT_FALSE(inputAllowed(&link, {}));
  EXPECT_FALSE(inputAllowed(nullptr, origins));
}

// Unlike the host's check, this one accepts folded case, a trailing dot, and a port of 443 or an
// empty one. It refuses suffix tricks, a backslash, "%" in the host and non-ASCII hosts.
TEST(InputLinks, StudioFetchesOnlyRobloxsOwnSites) {
  struct Case {
    JSON link;
    bool allowed;
  } cases[] = {
      {"https://roblox.com/x", true},
      {"https://www.roblox.com/games/1", true},
      {"HTTPS://WWW.ROBLOX.COM/x", true},
      {"https://apis.roblox.com./x", true},
      {"https://apis.roblox.com:443/x", true},
      {"https://apis.roblox.com:/x", true},
      {"https://apis.roblox.com:8443/x", false},
      {"http://www.roblox.com/x", false},
      {"https://user@www.roblox.com/x", false},
      {"https://notroblox.com/x", false},
      {"https://roblox.com.evil.example/x", false},
      {"https://evil.example\\.roblox.com/x", false},
      {"https://www.roblox.com/a b", false},
      {"https://www%2eroblox.com/x", false},
      {"https://xn--rblox-kva.com/x", false},
      {"https://r\xc3\xb6"
       "blox.com/x",
       false},
      {"https:///x", false},
      {JSON(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.encoded());
    EXPECT_EQ(studioMayFetch(&c.link), c.allowed);
  }
  EXPECT_FALSE(studioMayFetch(nullptr));
}

// Boundary cases. The PNG signature plus 17 bytes makes 25 and passes, while plus 16 makes 24 and
// fails. Five JPEG bytes pass; four, whose start and end would overlap, fail, and so does a start
// without the end marker.
TEST(InputLinks, PicturesAreKnownByTheirBytes) {
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  struct Case {
    std::string bytes;
    std::optional<std::string> ext;
  } cases[] = {
      {png + std::string(17, 'x'), "png"},
      {png + std::string(16, 'x'), std::nullopt},  // 24 bytes
      {"\xff\xd8\xff\xff\xd9", "jpg"},
      {"\xff\xd8\xff\xd9", std::nullopt},
      {"\xff\xd8\xff\x00\x00", std::nullopt},
      {"GIF89a.......", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(imageExtension(c.bytes), c.ext);
}

// The two names differing shows the output is not fixed; it cannot prove randomness.
TEST(InputLinks, RandomNamesAreThirtyTwoHexDigits) {
  std::string a = randomHex(), b = randomHex();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

// Two writes share one folder under the staging folder. Files are 0600, and both the call's folder
// and the staging folder made for it are 0700. remove takes the call's folder but leaves the
// staging folder.
TEST(Staged, FilesArePrivateAndGoWithTheirFolder) {
  TempFolder temp;
  const std::string staging = temp / "inputs";
  Staged staged(staging);
  EXPECT_FALSE(staged.made());
  EXPECT_EQ(std::filesystem::path(staged.folder()).parent_path(), staging);
  const std::string one = staged.write("first", "png");
  const std::string two = staged.write("second", "rbxm");
  EXPECT_TRUE(staged.made());
  EXPECT_NE(one, two);
  EXPECT_EQ(std::filesystem::path(one).parent_path(), staged.folder());
  EXPECT_TRUE(one.ends_with(".png"));
  EXPECT_EQ(readFile(two), "second");
  EXPECT_EQ(modeOf(one), 0600);
  EXPECT_EQ(modeOf(staged.folder()), 0700);
  EXPECT_EQ(modeOf(staging), 0700);
  staged.remove();
  EXPECT_FALSE(std::filesystem::exists(staged.folder()));
  EXPECT_TRUE(std::filesystem::exists(staging));
}

// One staging folder is writable by everyone, and the other is a symbolic link to a private
// folder. Each must make the first write throw and leave made false. The emptiness checks show
// nothing was created inside either target.
TEST(Staged, AStagingFolderOthersCouldWriteIsRefused) {
  TempFolder temp;
  const std::string shared = temp / "shared";
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 0777);
  const std::string elsewhere = temp / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  const std::string link = temp / "link";
  std::filesystem::create_directory_symlink(elsewhere, link);
  for (const auto& staging : {shared, link}) {
    SCOPED_TRACE(staging);
    Staged staged(staging);
    EXPECT_THROW(staged.write("x", "png"), std::system_error);
    EXPECT_FALSE(staged.made());
    staged.remove();
  }
  EXPECT_TRUE(std::filesystem::is_empty(shared));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

class FetchTest : public ::testing::Test {
 protected:
  // server_ is declared before session_, so the session is built after the server whose CA file it
  // reads.
  FetchTest()
      : server_([this](const std::string& path) { return answer(path); }),
        session_(foundation::makeSession({server_.caFile(), std::nullopt})) {}

  // Gives a raw response per path, or nullopt to hold the connection unanswered, which only the
  // time limit ends. The JPEG body is exactly imageLimit bytes: 3 start bytes, imageLimit - 5
  // fillers and 2 end bytes.
  std::optional<std::string> answer(const std::string& path) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(17, 'p');
    const std::string jpeg = "\xff\xd8\xff" + std::string(imageLimit - 5, 'j') + "\xff\xd9";
    if (path == "/png") return HttpsFileServer::ok(png);
    if (path == "/exact")  // no length: counted as it arrives
      return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + jpeg;
    // /over is one byte past the limit and has no length header, so it is caught while the body is
    // counted. /announced declares imageLimit + 1 and sends no body.
    if (path == "/over") return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + jpeg + "x";
    if (path == "/announced")
      return "HTTP/1.1 200 OK\r\nContent-Length: 5242881\r\nConnection: close\r\n\r\n";
    // A 404 that announces a body far over the limit; the expected failure, rather than too-large,
    // shows the status is judged first.
    if (path == "/missing")
      return "HTTP/1.1 404 Not Found\r\nContent-Length: 99999999999\r\nConnection: close\r\n\r\n";
    if (path == "/partial")
      return "HTTP/1.1 206 Partial Content\r\nContent-Length: 25\r\n\r\n" + png;
    // A redirect to /png; the expected failure shows it is not followed.
    if (path == "/moved")
      return "HTTP/1.1 301 Moved Permanently\r\nLocation: /png\r\nContent-Length: 0\r\n\r\n";
    if (path == "/text") return HttpsFileServer::ok("just some words");
    return std::nullopt;  // held: never answered
  }

  // Reduces a fetch to "ext:size" or the error code, so each case compares as one string; the
  // runner gives up after 30 s.
  std::string fetchOutcome(const std::string& path,
                           std::chrono::milliseconds limit = imageTimeLimit) {
    const Origins origins = {server_.origin()};
    try {
      auto image = runner_.run(
          onActor(fetchImage(JSON(server_.origin() + path), origins, *session_, limit)), 30s);
      return image.ext + ":" + std::to_string(image.data.size());
    } catch (const InputError& e) {
      return e.code();
    }
  }

  // As in the host, fetches run inside an actor: the two sides of a time
  // limit share one strand.
  template <typename T>
  boost::asio::awaitable<T> onActor(boost::asio::awaitable<T> op) {
    return foundation::onStrand(strand_, std::move(op));
  }

  HttpsFileServer server_;
  std::shared_ptr<foundation::HttpSession> session_;
  AsyncTestRunner runner_;
  // Declared after runner_, so it is built from an executor that already exists.
  boost::asio::strand<boost::asio::any_io_executor> strand_ =
      boost::asio::make_strand(runner_.executor());
};

TEST_F(FetchTest, ImagesAreFetchedWithinTheirLimits) {
  struct Case {
    const char* path;
    std::string want;
  } cases[] = {
      {"/png", "png:25"},
      {"/exact", "jpg:5242880"},
      {"/over", "image_too_large"},
      {"/announced", "image_too_large"},
      {"/missing", "image_fetch_failed"},  // the status decides before the length
      {"/partial", "image_fetch_failed"},
      {"/moved", "image_fetch_failed"},
      {"/text", "invalid_image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fetchOutcome(c.path), c.want);
  }
  // A held path with a 300 ms limit shows that the time limit alone ends the fetch, as
  // image_fetch_failed.
  EXPECT_EQ(fetchOutcome("/held", 300ms), "image_fetch_failed");
  // A link outside the origins is refused before anything is fetched.
  const auto before = server_.requested().size();
  EXPECT_THROW(runner_.run(onActor(
                   fetchImage(JSON("https://127.0.0.1:1/png"), {server_.origin()}, *session_))),
               InputError);
  // The server's request count is unchanged, so the refusal came before any connection.
  EXPECT_EQ(server_.requested().size(), before);
}

}  // namespace
}  // namespace kelvane::host::studio
