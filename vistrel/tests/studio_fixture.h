#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_studio_launcher.h"
#include "subprocess.h"
#include "xvfb_server.h"

namespace kelvane::vistrel {

// A private Xvfb server (of `screen`, width x height x depth, run as
// `serverUser` when given), a scratch HOME and install folder, and the fake
// Studio window started on demand.
class StudioFixture : public ::testing::Test {
 protected:
  explicit StudioFixture(const std::string& screen = "2560x1600x24",
                         std::optional<uid_t> serverUser = std::nullopt)
      : xvfb_(screen, serverUser), root_(scratch("app")), home_(scratch("home")) {}
  // Runs however the test ended, so nothing it made is left behind.
  ~StudioFixture() override {
    for (const auto& p : scratches_) std::filesystem::remove_all(p);
  }

  // A new empty folder of the test's own, removed with the fixture.
  std::filesystem::path scratch(const std::string& what) {
    namespace fs = std::filesystem;
    fs::path p = fs::temp_directory_path() /
                 ("vistrel-cap-" + std::to_string(getpid()) + "-" + what + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(p);
    fs::create_directories(p);
    scratches_.push_back(p);
    return p;
  }

  // The same, closed to others: a private folder such as the host hands
  // the program as its TMPDIR.
  std::filesystem::path privateScratch(const std::string& what) {
    auto p = scratch(what);
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }

  std::unique_ptr<testing::FakeStudio> studio(const std::vector<std::string>& args) {
    return std::make_unique<testing::FakeStudio>(root_.string(), xvfb_.display(), home_.string(),
                                                 args);
  }

  std::vector<std::filesystem::path> scratches_;  // first, so the folders below can join it
  testing::XvfbServer xvfb_;
  std::filesystem::path root_;
  std::filesystem::path home_;
};

// The vistrel program speaking its line protocol over pipes.
class VistrelProcess {
 public:
  VistrelProcess(const std::string& program, const std::string& display, const std::string& home,
                 const std::map<std::string, std::string>& env = {}) {
    testing::Subprocess::Options o;
    o.argv = {program};
    o.env["DISPLAY"] = display;
    o.env["HOME"] = home;
    for (const auto& [k, v] : env) o.env[k] = v;
    process_ = std::make_unique<testing::Subprocess>(o);
  }
  std::string request(const std::string& line,
                      std::chrono::seconds limit = std::chrono::seconds(20)) {
    process_->write(line + "\n");
    return process_->readLine(limit).value_or("<no reply>");
  }
  testing::Subprocess& process() { return *process_; }

 private:
  std::unique_ptr<testing::Subprocess> process_;
};

}  // namespace kelvane::vistrel
