#include "fake_studio_launcher.h"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace kelvane::testing {

namespace fs = std::filesystem;

std::string FakeStudio::install(const std::string& root) {
  fs::path dir = fs::path(root) / "RobloxStudio.app" / "Contents" / "MacOS";
  fs::create_directories(dir);
  fs::path exe = dir / "RobloxStudio";
  // A copy, not a link: the process's executable path must be this one.
  if (!fs::exists(exe)) fs::copy_file(FAKE_STUDIO_WINDOW_PATH, exe);
  return exe.string();
}

FakeStudio::FakeStudio(const std::string& root, const std::string& display, const std::string& home,
                       const std::vector<std::string>& args) {
  Subprocess::Options o;
  o.argv = {install(root)};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env["DISPLAY"] = display;
  o.env["HOME"] = home;
  process_ = std::make_unique<Subprocess>(o);
  auto line = process_->readLine(std::chrono::seconds(15));
  if (!line || line->rfind("ready", 0) != 0) {
    throw std::runtime_error("fake Studio did not start: " + process_->stderrText());
  }
  std::istringstream in(line->substr(5));
  uint32_t id = 0;
  while (in >> id) windows_.push_back(id);
}

std::string FakeStudio::command(const std::string& line) {
  process_->write(line + "\n");
  return process_->readLine(std::chrono::seconds(10)).value_or("");
}

std::string FakeStudio::nextLine(int ms) {
  return process_->readLine(std::chrono::milliseconds(ms)).value_or("");
}

}  // namespace kelvane::testing
