#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "private_network.h"
#include "subprocess.h"

namespace kelvane::bench {

// Where a bench that runs the capture program works: a loopback-only network
// namespace of its own (ICE offers only loopback there), and a scratch folder
// named `name` with a home in it. None without root.
inline std::optional<std::filesystem::path> liveBenchRoot(const std::string& name) {
  if (!kelvane::testing::enterPrivateNetwork(true)) {
    std::fprintf(stderr, "needs root: namespaces of its own\n");
    return std::nullopt;
  }
  setenv("VISTREL_ICE_ADDRESSES", "127.0.0.1", 1);
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "home");
  return root;
}

// Asks the capture program over its pipes and reads its log.
class ProgramLink {
 public:
  explicit ProgramLink(kelvane::testing::Subprocess& p) : p_(p) {}
  std::string ask(const std::string& body) {
    std::lock_guard lock(mu_);
    p_.write("{\"id\":" + std::to_string(++id_) + "," + body + "}\n");
    for (int i = 0; i < 150; ++i) {
      auto line = p_.readLine(std::chrono::milliseconds(200));
      drain();
      if (!line) continue;
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (j.is_object() && j.value("id", int64_t(-1)) == id_) return *line;
    }
    return std::string();
  }
  // How often the log says `text` so far.
  int logged(const std::string& text) {
    std::lock_guard lock(mu_);
    drain();
    int n = 0;
    for (size_t at = 0; (at = log_.find(text, at)) != std::string::npos; at += text.size()) ++n;
    return n;
  }

 private:
  void drain() { log_ = p_.stderrText(); }

  kelvane::testing::Subprocess& p_;
  std::mutex mu_;
  int64_t id_ = 0;
  std::string log_;
};

}  // namespace kelvane::bench
