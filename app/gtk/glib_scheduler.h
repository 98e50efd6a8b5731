#pragma once

#include "app/model/ports.h"

namespace kelvane::app::gtk {

// The model's main thread is the GLib main context of the thread that runs
// the application; other threads reach it through g_main_context_invoke.
class GlibScheduler final : public model::MainScheduler {
 public:
  void post(std::function<void()> work) override;
  std::shared_ptr<model::Scheduled> after(std::chrono::milliseconds delay,
                                          std::function<void()> work) override;
};

}  // namespace kelvane::app::gtk
