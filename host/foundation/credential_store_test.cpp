#include "host/foundation/credential_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "test_temp_folder.h"

extern char** environ;

namespace kelvane::host::foundation {
namespace {

using core::JSON;
using testing::exists;
using testing::modeOf;
using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

Credentials pairedCredentials() {
  Credentials c = Credentials::make("https://kelvane.example");
  c.paired =
      Credentials::Paired{"host_abcdefgh", std::string(32, 'k'), "42", "2025-01-02T03:04:05.678Z"};
  return c;
}

std::vector<std::string> temporariesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    if (name.ends_with(".tmp")) names.push_back(name);
  }
  return names;
}

TEST(CredentialStore, MissingOrUnreadableFileMeansNoCredentials) {
  TempFolder dir;
  CredentialStore store(dir / "credentials.json");
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_NO_THROW(store.forget());

  ASSERT_EQ(::mkdir((dir / "folder.json").c_str(), 0700), 0);  // opens, cannot be read
  EXPECT_EQ(CredentialStore(dir / "folder.json").load(), std::nullopt);
}

// Only a missing file means "never paired" to those about to replace the
// file: one that exists but cannot be opened or read fails, naming the file
// and the system's reason. load() reads it as none, as before.
TEST(CredentialStore, StrictLoadTellsAMissingFileFromOneThatCannotBeRead) {
  TempFolder dir;
  const std::string path = dir / "credentials.json";
  EXPECT_EQ(CredentialStore(path).loadStrictly(), std::nullopt);
  EXPECT_EQ(CredentialStore(dir / "missing/credentials.json").loadStrictly(), std::nullopt);

  auto failure = [&]() -> std::string {
    try {
      CredentialStore(path).loadStrictly();
    } catch (const CredentialError& e) {
      EXPECT_EQ(e, CredentialError::unreadable(path, 0));
      return e.what();
    }
    return "loaded";
  };
  // A folder opens but cannot be read.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(failure(), "Could not read " + path + ": " + std::strerror(EISDIR));
  EXPECT_EQ(CredentialStore(path).load(), std::nullopt);
  ::rmdir(path.c_str());

  // A file of another owner that this user may not open: as root, in a
  // child that has become nobody.
  CredentialStore(path).save(pairedCredentials());
  if (::geteuid() == 0) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      try {
        CredentialStore(path).loadStrictly();
      } catch (const CredentialError& e) {
        ::_exit(e.kind() == CredentialError::Kind::unreadable &&
                        std::string(e.what()).ends_with(std::strerror(EACCES))
                    ? 0
                    : 2);
      }
      ::_exit(1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else {
    ::chmod(path.c_str(), 0);
    EXPECT_EQ(failure(), "Could not read " + path + ": " + std::strerror(EACCES));
  }
}

TEST(CredentialStore, SaveLoadForget) {
  TempFolder dir;
  CredentialStore store(dir / "home/studio-host/credentials.json");
  const Credentials saved = pairedCredentials();
  store.save(saved);
  EXPECT_EQ(modeOf(dir / "home"), 0700);
  EXPECT_EQ(modeOf(dir / "home/studio-host"), 0700);
  EXPECT_EQ(modeOf(store.path()), 0600);
  EXPECT_EQ(store.load(), saved);
  EXPECT_TRUE(temporariesIn(dir / "home/studio-host").empty());

  Credentials unpaired = saved;
  unpaired.paired.reset();
  store.save(unpaired);
  EXPECT_NE(readFile(store.path()).find("\"paired\" : null"), std::string::npos);
  EXPECT_EQ(store.load(), unpaired);

  store.forget();
  EXPECT_FALSE(exists(store.path()));
  EXPECT_EQ(store.load(), std::nullopt);
}

// A save killed before its rename leaves a copy of the key beside the file:
// forgetting the key removes those copies too, but never a live writer's.
TEST(CredentialStore, ForgetRemovesCopiesThatKilledWritersLeft) {
  TempFolder dir;
  CredentialStore store(dir / "credentials.json");
  store.save(pairedCredentials());
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  const std::string abandoned = store.path() + "." + std::to_string(gone) + ".tmp";
  const std::string own = store.path() + "." + std::to_string(::getpid()) + ".tmp";
  const std::string live = store.path() + "." + std::to_string(::getppid()) + ".tmp";
  for (const auto& p : {abandoned, own, live}) writeFile(p, pairedCredentials().fileText());

  store.forget();
  EXPECT_FALSE(exists(store.path()));
  EXPECT_FALSE(exists(abandoned));
  EXPECT_FALSE(exists(own));
  EXPECT_TRUE(exists(live));
}

TEST(CredentialStore, PairedMissingReadsAsUnpaired) {
  TempFolder dir;
  const Credentials c = Credentials::make("https://kelvane.example");
  JSON json{{"version", 1},
            {"server", c.server},
            {"privateKey", c.privateKey},
            {"publicKey", c.publicKey},
            {"extra", "ignored"}};
  writeFile(dir / "c.json", json.encoded());
  EXPECT_EQ(CredentialStore(dir / "c.json").load(), c);
}

TEST(CredentialStore, RefusesFilesThatAreNotCredentialsWithoutQuotingThem) {
  TempFolder dir;
  const Credentials c = pairedCredentials();
  auto fileWith = [&](const std::string& member, JSON value) {
    JSON json = JSON::parse(c.fileText());
    json.set(member, std::move(value));
    return json.encoded();
  };
  JSON shortToken = JSON::parse(c.fileText());
  JSON pairedRecord = *shortToken["paired"];
  pairedRecord.set("controlToken", std::string(31, 'k'));
  shortToken.set("paired", pairedRecord);
  // 62 code points, but 31 characters: each is an e with a combining accent.
  JSON fewCharacters = shortToken;
  std::string accented;
  for (int i = 0; i < 31; ++i) accented += "e\xCC\x81";
  pairedRecord.set("controlToken", accented);
  fewCharacters.set("paired", pairedRecord);
  JSON missingHost = pairedRecord;
  missingHost.set("controlToken", std::string(32, 'k'));
  missingHost.erase("hostId");

  const std::pair<const char*, std::string> cases[] = {
      {"version 2", fileWith("version", 2)},
      {"server without scheme", fileWith("server", "kelvane.example")},
      {"server not a URL", fileWith("server", "not a url")},
      {"31-character token", shortToken.encoded()},
      {"31 accented characters", fewCharacters.encoded()},
      {"pairing missing a member", fileWith("paired", missingHost)},
      {"paired of wrong type", fileWith("paired", "yes")},
      {"integer for text", fileWith("publicKey", 7)},
      {"empty object", "{}"},
      {"array", "[1,2]"},
      {"not JSON", "{\"privateKey\": \"SECRET-BYTES\" oops"},
      {"invalid UTF-8", "{\"privateKey\": \"SECRET-BYTES\xff\"}"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const std::string path = dir / "credentials.json";
    writeFile(path, text);
    try {
      CredentialStore(path).load();
      ADD_FAILURE() << "loaded";
    } catch (const CredentialError& e) {
      EXPECT_EQ(e, CredentialError::notACredentialFile(path));
      EXPECT_EQ(std::string(e.what()), path + " is not a Studio host credential file");
    }
    EXPECT_EQ(readFile(path), text);  // left untouched
  }
}

TEST(CredentialStore, DamagedKeyLoadsButCannotSign) {
  TempFolder dir;
  Credentials c = pairedCredentials();
  c.privateKey = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  CredentialStore store(dir / "credentials.json");
  store.save(c);
  const auto loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_THROW(
      {
        try {
          loaded->signingKey();
        } catch (const CredentialError& e) {
          EXPECT_EQ(e.kind(), CredentialError::Kind::badPrivateKey);
          throw;
        }
      },
      CredentialError);
}

// A writer killed at random points never leaves a partial file: the file is
// always the old or the new one, whole and owner-only, and the next write
// clears what a killed writer left.
TEST(CredentialStore, SurvivesWritersKilledAtRandomPoints) {
  TempFolder dir;
  const std::string path = dir / "credentials.json";
  const Credentials a = pairedCredentials();
  Credentials b = Credentials::make("https://other.example");
  writeFile(dir / "a.json", a.fileText());
  writeFile(dir / "b.json", b.fileText());
  CredentialStore(path).save(a);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delayMicros(0, 3000);
  int leftovers = 0;
  std::set<std::string> killedWriters;
  for (int iteration = 0; iteration < 30; ++iteration) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    const std::string writer = KELVANE_CREDENTIAL_WRITER;
    const std::string fileA = dir / "a.json";
    const std::string fileB = dir / "b.json";
    char* argv[] = {const_cast<char*>(writer.c_str()), const_cast<char*>(path.c_str()),
                    const_cast<char*>(fileA.c_str()), const_cast<char*>(fileB.c_str()), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, writer.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);

    // Wait (bounded) until the writer is about to write, then kill it a
    // little later, somewhere inside its writes.
    pollfd waitFor{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&waitFor, 1, 10000), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    const std::string text = readFile(path);
    EXPECT_TRUE(text == a.fileText() || text == b.fileText()) << "iteration " << iteration;
    EXPECT_EQ(modeOf(path), 0600);
    // Only killed writers leave temporaries, until the next write clears them.
    killedWriters.insert("credentials.json." + std::to_string(child) + ".tmp");
    const auto temporaries = temporariesIn(dir.path());
    for (const auto& name : temporaries) EXPECT_TRUE(killedWriters.contains(name)) << name;
    leftovers += temporaries.empty() ? 0 : 1;
  }
  CredentialStore(path).save(a);
  EXPECT_TRUE(temporariesIn(dir.path()).empty());
  EXPECT_EQ(CredentialStore(path).load(), a);
  std::cout << "writers killed mid-write: " << leftovers << " of 30\n";
}

}  // namespace
}  // namespace kelvane::host::foundation
