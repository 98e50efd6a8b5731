/*
 * Tests for the feed, for unpacking, and for the whole update flow on Linux. Archives are built in
 * memory as gzip tars with libarchive, and releases are signed with an Ed25519 key generated per
 * fixture. The feed and archive are served from a loopback HTTP server. The component tests drive
 * model::Updater with fake notifier, wake, activation and defaults, plus a Prompt that records
 * events and answers offers at once. Each step pumps the scheduler until the updater can check
 * again. Afterwards the tests inspect the bundle on disk, the server's request count and the live
 * timer.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "app/linux/bundle_update.h"
#include "app/linux/desktop_files.h"
#include "app/linux/feed_update_component.h"
#include "app/linux/testing/linux_fakes.h"
#include "app/linux/update_feed.h"
#include "app/model/testing/fakes.h"
#include "app/model/updater.h"
#include "core/base64url.h"
#include "core/hex.h"
#include "host/foundation/crypto.h"

namespace kelvane::app::linux {
namespace {

namespace foundation = host::foundation;
using testing::TempFolder;

// `body` is the file's contents or, for a symlink, its target. `mode` applies only to files;
// folders are written 0755 and links 0777.
struct Entry {
  std::string name;
  std::string body;
  enum { file, folder, symlink } type = file;
  mode_t mode = 0644;
};

// A gzip tar of the entries, written with names as given.
std::string makeArchive(const std::vector<Entry>& entries) {
  std::string bytes;
  // Written straight into `bytes` through the write callback, which appends each block to the
  // string passed as client data; no open or close callback is needed.
  struct archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_open(
      writer, &bytes, nullptr,
      [](struct archive*, void* out, const void* data, size_t size) -> la_ssize_t {
        static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
      },
      nullptr);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    // The pathname is stored as given, so names such as "../escaped" or absolute paths reach the
    // archive unchanged for the escape tests.
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.type == Entry::folder) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (e.type == Entry::symlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.body.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.body.size()));
    }
    archive_write_header(writer, entry);
    // Only regular files carry data, and their header size was set to the body's length above.
    if (e.type == Entry::file) archive_write_data(writer, e.body.data(), e.body.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return bytes;
}

// The identifier is part of what makes a folder a real bundle; the OnlyARealBundleIsReplaced cases
// drop it or change it.
std::string bundleInfoText(const std::string& version, const std::string& build) {
  return R"({"identifier":"app.kelvane.mac","version":")" + version + R"(","build":")" + build +
         R"("})";
}

// Three entries at the archive root: a Kelvane script that echoes the build, vistrel, and
// Info.json. The version is fixed at "1.3.0" and only the build varies, which the "another build"
// case relies on.
std::string bundleArchive(const std::string& build) {
  return makeArchive({{"Kelvane", "#!/bin/sh\necho " + build + "\n", Entry::file, 0755},
                      {"vistrel", "#!/bin/sh\n", Entry::file, 0755},
                      {"Info.json", bundleInfoText("1.3.0", build)}});
}

struct Release {
  UpdateFeed feed;
  std::string archive;
};

// Signs exactly what verifyArchive rebuilds: the length is the archive's size, and the digest is
// formatted by core::hexString, which must match the lowercase hex in update_feed.cpp.
Release signedRelease(const foundation::Ed25519PrivateKey& key, std::string version,
                      std::string build, std::string url, std::string archive) {
  Release release;
  release.archive = std::move(archive);
  release.feed.version = std::move(version);
  release.feed.build = std::move(build);
  release.feed.url = std::move(url);
  release.feed.length = static_cast<std::int64_t>(release.archive.size());
  const auto message =
      signedMessage(release.feed, core::hexString(foundation::sha256(release.archive)));
  release.feed.signature = core::Base64URL::encode(key.sign(message));
  return release;
}

// Plain concatenation with no escaping, so the fields must hold no quotes or backslashes.
std::string feedText(const UpdateFeed& feed) {
  return R"({"version":")" + feed.version + R"(","build":")" + feed.build + R"(","url":")" +
         feed.url + R"(","length":)" + std::to_string(feed.length) + R"(,"signature":")" +
         feed.signature + R"("})";
}

TEST(UpdateFeed, ReadsOnlyWholeSecureFeeds) {
  const std::string good =
      R"({"version":"1.3.0","build":"130","url":"https://kelvane.app/K.tar.gz","length":10,"signature":"s"})";
  const auto feed = parseUpdateFeed(good);
  EXPECT_EQ(feed.build, "130");
  EXPECT_EQ(feed.length, 10);
  // Plain http is accepted only because the host is loopback; the port does not matter.
  EXPECT_EQ(
      parseUpdateFeed(
          R"({"version":"1","build":"1","url":"http://127.0.0.1:9/a","length":1,"signature":"s"})")
          .url,
      "http://127.0.0.1:9/a");
  // Each bad feed trips a different check: not JSON, an array, no version, http to a non-loopback
  // host, a file URL with no host, length 0, length as a string, and no signature.
  for (
      const char* bad : {
          "not json",
          "[]",
          R"({"build":"130","url":"https://k/a","length":10,"signature":"s"})",
          R"({"version":"1","build":"130","url":"http://kelvane.app/a","length":10,"signature":"s"})",
          R"({"version":"1","build":"130","url":"file:///etc/passwd","length":10,"signature":"s"})",
          R"({"version":"1","build":"130","url":"https://k/a","length":0,"signature":"s"})",
          R"({"version":"1","build":"130","url":"https://k/a","length":"10","signature":"s"})",
          R"({"version":"1","build":"130","url":"https://k/a","length":10})",
      }) {
    EXPECT_THROW(parseUpdateFeed(bad), UpdateError) << bad;
  }
}

TEST(UpdateFeed, NewerBuilds) {
  // Traced: "1.2.1" beats "1.2" on equal prefix, "abc" cannot be read so it is never newer, an
  // empty `b` loses to any number, and "12a" is unreadable.
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"130", "120", true},  {"120", "120", false},  {"119", "120", false},
      {"1.10", "1.9", true}, {"1.9", "1.10", false}, {"1.2.1", "1.2", true},
      {"abc", "120", false}, {"130", "", true},      {"12a", "1", false},
  };
  for (const auto& [a, b, newer] : cases) EXPECT_EQ(isNewerBuild(a, b), newer) << a << " vs " << b;
}

TEST(BundleUpdate, UnpackRefusesEntriesThatLeaveTheFolder) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  };
  // Each case tries to write outside `new`. "a/../../escaped" climbs one level above its start,
  // and the symlink case first plants a link to ".." and then writes through it.
  const std::vector<Case> cases = {
      {"dot-dot name", {{"Kelvane", "ok"}, {"../escaped", "evil"}}},
      {"nested dot-dot", {{"a/../../escaped", "evil"}}},
      {"absolute name", {{"/tmp/escaped-kelvane-test", "evil"}}},
      {"symbolic link", {{"link", "..", Entry::symlink}, {"link/escaped", "evil"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    testing::writeText(temp / "update.tar.gz", makeArchive(c.entries));
    EXPECT_THROW(unpackArchive(temp / "update.tar.gz", temp / "new"), UpdateError);
    // A refused archive leaves neither the half-made target folder nor any escaped file.
    EXPECT_FALSE(std::filesystem::exists(temp / "new"));
    EXPECT_FALSE(std::filesystem::exists(temp / "escaped"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/escaped-kelvane-test"));
  }
  TempFolder temp;
  // 04755 carries the set-user-ID bit; the check below expects it stripped to 0755.
  testing::writeText(temp / "update.tar.gz", makeArchive({{"bin", "", Entry::folder},
                                                          {"bin/tool", "x", Entry::file, 04755}}));
  unpackArchive(temp / "update.tar.gz", temp / "new");
  struct stat info {};
  ASSERT_EQ(::stat((temp / "new/bin/tool").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u) << "never set-user-ID";
}

// The component against a loopback feed, with a bundle in a temporary folder.
struct UpdateFixture {
  TempFolder temp;
  testing::LoopbackHttpServer server;
  foundation::Ed25519PrivateKey key = foundation::Ed25519PrivateKey::generate();
  testing::PumpScheduler main;
  CurlUpdateWorker worker;
  model::testing::MemoryDefaults defaults;
  model::testing::CapturingLog log;
  model::testing::FakeNotifier notifier;
  model::testing::FakeActivation activation;
  model::testing::FakeWake wake;
  std::string bundle;

  // Answers an offer synchronously with `choice`. relaunch runs only when the component passes one
  // and relaunchNow is set.
  struct Prompt final : UpdatePrompt {
    bool focus = true;
    Choice choice = Choice::install;
    std::vector<std::string> events;
    bool appHasFocus() override { return focus; }
    void offer(const model::UpdateItem& item, std::function<void(Choice)> answer) override {
      events.push_back("offer " + item.displayVersion);
      answer(choice);
    }
    void upToDate() override { events.push_back("up to date"); }
    void failed(const std::string& message) override { events.push_back("failed: " + message); }
    void installed(const model::UpdateItem& item, std::function<void()> relaunch) override {
      events.push_back("installed " + item.displayVersion);
      if (relaunch && relaunchNow) relaunch();
    }
    bool relaunchNow = false;
  } prompt;
  int relaunches = 0;

  // The starting bundle is version 1.2.0, build 120, under Applications/Kelvane.app.
  UpdateFixture() { makeBundle("Applications/Kelvane.app"); }

  void makeBundle(const std::string& name) {
    bundle = temp / name;
    testing::writeText(bundle + "/Kelvane", "#!/bin/sh\necho 120\n", 0755);
    testing::writeText(bundle + "/vistrel", "#!/bin/sh\n", 0755);
    testing::writeText(bundle + "/Info.json", bundleInfoText("1.2.0", "120"));
  }

  // Declared after the worker, fakes and prompt, so it is destroyed before them while it may still
  // refer to them.
  std::unique_ptr<model::Updater> updater;
  FeedUpdateComponent* component = nullptr;

  // The Info passed here claims 1.2.0/120 with the fixture's key. The factory keeps a raw pointer
  // to the component while ownership goes to the updater.
  void start() {
    model::BundleInfo info{.location = bundle,
                           .shortVersion = "1.2.0",
                           .build = "120",
                           .updateFeed = server.url("/feed.json"),
                           .updateKey = core::Base64URL::encode(key.publicKey())};
    updater = model::Updater::makeIfConfigured(
        info, {main, notifier, activation, wake, log, [this](const model::BundleInfo& b) {
                 auto made = std::make_unique<FeedUpdateComponent>(
                     FeedUpdateConfig{.feedUrl = *b.updateFeed,
                                      .publicKey = *b.updateKey,
                                      .bundle = b,
                                      .relaunch = [this] { ++relaunches; }},
                     main, worker, defaults, prompt,
                     [] { return std::chrono::system_clock::now(); }, log);
                 component = made.get();
                 return made;
               }});
  }

  // The archive always lives at /Kelvane-1.3.0.tar.gz, whatever version the release names, so the
  // older-release cases reuse that path.
  void publish(const Release& release, std::optional<std::string> feedOverride = std::nullopt) {
    server.put("/feed.json", feedOverride.value_or(feedText(release.feed)));
    server.put("/Kelvane-1.3.0.tar.gz", release.archive);
  }

  // A good, signed 1.3.0 (build 130).
  void publishNewRelease() {
    publish(signedRelease(key, "1.3.0", "130", server.url("/Kelvane-1.3.0.tar.gz"),
                          bundleArchive("130")));
  }

  // Returns whether canCheck became true, meaning the check in flight has finished.
  bool settle() {
    return main.pumpUntil([this] { return updater->canCheck(); });
  }

  // Read back from Info.json on disk, so it shows whether the bundle was really replaced; "" when
  // no build is recorded.
  std::string installedBuild() { return readBundleInfo(bundle).build.value_or(""); }

  // Nothing but the bundle is left beside it: no download, no half-unpacked folder.
  std::vector<std::string> besideBundle() const {
    // Lists the bundle's parent folder. Leftover downloads or unpack folders would show up here.
    std::vector<std::string> names;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(bundle).parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

TEST(FeedUpdateComponent, UserChecksAgainstTheFeed) {
  struct Case {
    const char* name;
    std::function<Release(UpdateFixture&)> release;
    std::optional<std::string> feedOverride;
    std::vector<std::string> events;
    std::string build;
  };
  auto good = [](UpdateFixture& f) {
    return signedRelease(f.key, "1.3.0", "130", f.server.url("/Kelvane-1.3.0.tar.gz"),
                         bundleArchive("130"));
  };
  // Cases. In "bad signature" the archive is swapped after signing and its length corrected, so
  // only the signature fails. "older" is build 110, which is not newer than 120, so nothing is
  // offered. "longer" expects a message verifyArchive never throws, so it is refused earlier,
  // during download. "another build" is validly signed, but its Info.json says 129 while the feed
  // says 130.
  const std::vector<Case> cases = {
      {"good signature installs", good, std::nullopt, {"offer 1.3.0", "installed 1.3.0"}, "130"},
      {"bad signature",
       [](UpdateFixture& f) {
         auto r = signedRelease(f.key, "1.3.0", "130", f.server.url("/Kelvane-1.3.0.tar.gz"),
                                bundleArchive("130"));
         r.archive = bundleArchive("131");  // not what was signed
         r.feed.length = static_cast<std::int64_t>(r.archive.size());
         return r;
       },
       std::nullopt,
       {"offer 1.3.0", "failed: The update's signature does not check out."},
       "120"},
      {"signed by another key",
       [](UpdateFixture& f) {
         return signedRelease(foundation::Ed25519PrivateKey::generate(), "1.3.0", "130",
                              f.server.url("/Kelvane-1.3.0.tar.gz"), bundleArchive("130"));
       },
       std::nullopt,
       {"offer 1.3.0", "failed: The update's signature does not check out."},
       "120"},
      {"older signed release",
       [](UpdateFixture& f) {
         return signedRelease(f.key, "1.1.0", "110", f.server.url("/Kelvane-1.3.0.tar.gz"),
                              bundleArchive("110"));
       },
       std::nullopt,
       {"up to date"},
       "120"},
      {"archive shorter than announced",
       [](UpdateFixture& f) {
         auto r = signedRelease(f.key, "1.3.0", "130", f.server.url("/Kelvane-1.3.0.tar.gz"),
                                bundleArchive("130"));
         r.archive.pop_back();
         return r;
       },
       std::nullopt,
       {"offer 1.3.0", "failed: The update does not have the announced length."},
       "120"},
      {"archive longer than announced",
       [](UpdateFixture& f) {
         auto r = signedRelease(f.key, "1.3.0", "130", f.server.url("/Kelvane-1.3.0.tar.gz"),
                                bundleArchive("130"));
         r.archive += "trailing";
         return r;
       },
       std::nullopt,
       {"offer 1.3.0", "failed: The download is longer than announced."},
       "120"},
      {"signed archive whose bundle is another build",
       [](UpdateFixture& f) {
         return signedRelease(f.key, "1.3.0", "130", f.server.url("/Kelvane-1.3.0.tar.gz"),
                              bundleArchive("129"));
       },
       std::nullopt,
       {"offer 1.3.0", "failed: The update is not the announced version of Kelvane."},
       "120"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture f;
    f.publish(c.release(f), c.feedOverride);
    f.start();
    f.updater->checkNow();
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.prompt.events, c.events);
    EXPECT_EQ(f.installedBuild(), c.build);
    // Every outcome, success or failure, leaves only the bundle beside it.
    EXPECT_EQ(f.besideBundle(), std::vector<std::string>{"Kelvane.app"});
    EXPECT_TRUE(f.updater->lastChecked());
    EXPECT_FALSE(f.updater->waiting());
  }
}

TEST(FeedUpdateComponent, BackgroundFindWhileUnfocusedIsAReminderWithOneNote) {
  UpdateFixture f;
  f.publishNewRelease();
  f.prompt.focus = false;
  f.start();
  // A wake starts a background check while the app lacks focus, so the find becomes a waiting
  // update and one notification instead of an offer.
  f.wake.wake();
  ASSERT_TRUE(f.settle());
  f.main.pumpUntil([&f] { return !f.notifier.posted.empty(); }, std::chrono::seconds(5));
  EXPECT_EQ(f.updater->waiting(), "1.3.0");
  ASSERT_EQ(f.notifier.posted.size(), 1u);
  EXPECT_EQ(f.notifier.posted[0].identifier, "update-1.3.0");
  EXPECT_TRUE(f.prompt.events.empty()) << "nothing shown while the app lacks focus";

  // The menu's "Update to 1.3.0…" turns to it without fetching again.
  const auto fetched = f.server.requests().size();
  f.updater->checkNow();
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.prompt.events, (std::vector<std::string>{"offer 1.3.0", "installed 1.3.0"}));
  EXPECT_EQ(f.server.requests().size(), fetched + 1) << "only the archive";
  EXPECT_FALSE(f.updater->waiting());
  EXPECT_EQ(f.installedBuild(), "130");
}

TEST(FeedUpdateComponent, ScheduleFollowsTheAutomaticSetting) {
  UpdateFixture f;
  f.publish(signedRelease(f.key, "1.1.0", "110", f.server.url("/Kelvane-1.3.0.tar.gz"),
                          bundleArchive("110")));
  f.start();
  auto timer = f.main.liveTimer();
  ASSERT_TRUE(timer);
  // No recorded last check means the first check comes after one minute; after a check the next is
  // due within a day.
  EXPECT_EQ(timer->delay, std::chrono::minutes(1)) << "never checked: soon";
  timer->work();
  ASSERT_TRUE(f.settle());
  timer = f.main.liveTimer();
  ASSERT_TRUE(timer);
  EXPECT_GT(timer->delay, std::chrono::hours(23));
  EXPECT_LE(timer->delay, std::chrono::hours(24));
  EXPECT_TRUE(f.prompt.events.empty()) << "a background check that finds nothing says nothing";

  // Turning automatic checks off cancels the pending timer.
  f.updater->setChecksAutomatically(false);
  EXPECT_FALSE(f.main.liveTimer());
  EXPECT_FALSE(f.updater->checksAutomatically());
}

TEST(FeedUpdateComponent, ALastCheckAheadOfTheClockIsDueNow) {
  // The stored time of the last check, from a run when the clock may have
  // stood elsewhere.
  struct Case {
    const char* name;
    std::chrono::milliseconds stamped;  // from now
    std::chrono::milliseconds least, most;
  };
  using std::chrono::hours;
  // An hour-old stamp leaves 22 to 23 hours. Any stamp ahead of the clock gives a delay of exactly
  // zero.
  const std::vector<Case> cases = {
      {"an hour ago", -hours(1), hours(22), hours(23)},
      {"a year ahead", hours(24 * 365), {}, {}},
      {"a minute ahead", std::chrono::minutes(1), {}, {}},
  };
  for (const auto& c : cases) {
    UpdateFixture f;
    const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
        (std::chrono::system_clock::now() + c.stamped).time_since_epoch());
    f.defaults.setString("updatesLastChecked", std::to_string(stamp.count()));
    f.start();
    const auto timer = f.main.liveTimer();
    ASSERT_TRUE(timer) << c.name;
    EXPECT_GE(timer->delay, c.least) << c.name;
    EXPECT_LE(timer->delay, c.most) << c.name;
  }
}

TEST(FeedUpdateComponent, SkippedBuildsAndAutomaticInstalls) {
  UpdateFixture f;
  f.publishNewRelease();
  f.prompt.choice = UpdatePrompt::Choice::skip;
  f.start();
  f.updater->checkNow();
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.prompt.events, std::vector<std::string>{"offer 1.3.0"});

  // Skipped: background checks leave it alone, a check the person asks for offers it again.
  f.prompt.events.clear();
  // The feed is fetched a second time, but the build the person skipped stays quiet and is not
  // marked as waiting.
  f.updater->checkInBackground("outdated");
  ASSERT_TRUE(f.main.pumpUntil([&f] { return f.server.requests().size() == 2; }));
  ASSERT_TRUE(f.settle());
  EXPECT_TRUE(f.prompt.events.empty());
  EXPECT_FALSE(f.updater->waiting());

  // With automatic installs a background find is installed without asking.
  f.defaults.strings.erase("updatesSkippedBuild");
  f.updater->setInstallsAutomatically(true);
  f.prompt.focus = false;
  f.updater->checkInBackground("outdated");
  // With automatic installs and no focus, the find goes straight to install: no offer and no
  // notification.
  ASSERT_TRUE(f.main.pumpUntil([&f] { return !f.prompt.events.empty(); }));
  EXPECT_EQ(f.prompt.events, std::vector<std::string>{"installed 1.3.0"});
  EXPECT_EQ(f.installedBuild(), "130");
  EXPECT_TRUE(f.notifier.posted.empty());
}

TEST(FeedUpdateComponent, ABundleThatIsNotTheUsersOwnIsNotDownloaded) {
  UpdateFixture f;
  f.publishNewRelease();
  f.start();
  // The folder holding the bundle belongs to someone else, or cannot be
  // written: like a system-wide install.
  const std::string folder = f.temp / "Applications";
  // Root ignores permission bits, so the folder is handed to another user id; otherwise its write
  // permission is removed.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  } else {
    ::chmod(folder.c_str(), 0555);
  }
  f.updater->checkNow();
  ASSERT_TRUE(f.settle());
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(f.prompt.events,
            (std::vector<std::string>{"offer 1.3.0",
                                      "failed: This copy of Kelvane cannot update itself."}));
  // One request, for the feed: the refusal comes before the archive would be downloaded.
  EXPECT_EQ(f.server.requests().size(), 1u) << "the archive was fetched";
}

TEST(FeedUpdateComponent, AnInstalledUpdateIsNotOfferedAgainAndCanRelaunch) {
  UpdateFixture f;
  f.publishNewRelease();
  f.prompt.relaunchNow = true;
  f.start();
  f.updater->checkNow();
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.prompt.events, (std::vector<std::string>{"offer 1.3.0", "installed 1.3.0"}));
  EXPECT_EQ(f.relaunches, 1);

  // Still the old process: the next checks compare against the installed build.
  f.prompt.events.clear();
  f.updater->checkNow();
  ASSERT_TRUE(f.settle());
  f.updater->checkInBackground("outdated");
  ASSERT_TRUE(f.main.pumpUntil([&f] { return f.server.requests().size() == 4; }));
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.prompt.events, std::vector<std::string>{"up to date"});
  EXPECT_FALSE(f.updater->waiting());
  EXPECT_EQ(f.installedBuild(), "130");
}

TEST(FeedUpdateComponent, OnlyARealBundleIsReplaced) {
  struct Case {
    const char* name;
    std::string folder;
    std::function<void(const std::string& bundle)> change;
  };
  // Each case lacks one trait of the default bundle: its folder name, the vistrel program, any
  // identifier, or the app's own identifier.
  const std::vector<Case> cases = {
      {"an ordinary folder", "Tools", [](const std::string&) {}},
      {"a bundle without the live-view program", "Applications/Kelvane.app",
       [](const std::string& b) { std::filesystem::remove(b + "/vistrel"); }},
      {"a bundle whose Info.json names no app", "Applications/Kelvane.app",
       [](const std::string& b) {
         testing::writeText(b + "/Info.json", R"({"version":"1.2.0","build":"120"})");
       }},
      {"a bundle of another app", "Applications/Other.app",
       [](const std::string& b) {
         testing::writeText(b + "/Info.json",
                            R"({"identifier":"org.other","version":"1.2.0","build":"120"})");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture f;
    // makeBundle points f.bundle at the case's folder, so only that folder is examined.
    std::filesystem::remove_all(f.bundle);
    f.makeBundle(c.folder);
    c.change(f.bundle);
    testing::writeText(f.bundle + "/notes.txt", "the user's own file");
    f.publishNewRelease();
    f.start();
    f.updater->checkNow();
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.prompt.events,
              (std::vector<std::string>{"offer 1.3.0",
                                        "failed: This copy of Kelvane cannot update itself."}));
    // A refused bundle keeps the user's own file and its old build.
    EXPECT_EQ(readFile(f.bundle + "/notes.txt"), "the user's own file");
    EXPECT_EQ(f.installedBuild(), "120");
  }
}

}  // namespace
}  // namespace kelvane::app::linux
