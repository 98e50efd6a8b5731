#include "app/gtk/glib_scheduler.h"

#include <glib.h>

namespace kelvane::app::gtk {
namespace {

using Work = std::function<void()>;

gboolean runOnce(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

void dropWork(gpointer data) { delete static_cast<Work*>(data); }

// A timeout source that can be called off until it has run.
class Timeout final : public model::Scheduled {
 public:
  Timeout(std::chrono::milliseconds delay, Work work) {
    auto* state = new State{std::move(work), this};
    id_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), fire, state,
                             [](gpointer data) {
                               auto* s = static_cast<State*>(data);
                               if (s->owner) s->owner->id_ = 0;
                               delete s;
                             });
    state_ = state;
  }
  ~Timeout() override {
    if (id_ != 0) state_->owner = nullptr;
  }
  void cancel() override {
    if (id_ == 0) return;
    const guint id = id_;
    id_ = 0;
    state_->owner = nullptr;
    g_source_remove(id);
  }

 private:
  struct State {
    Work work;
    Timeout* owner;
  };
  static gboolean fire(gpointer data) {
    auto* state = static_cast<State*>(data);
    // The work may drop the last reference to this timeout: take it out first.
    Work work = std::move(state->work);
    if (state->owner) state->owner->id_ = 0;
    state->owner = nullptr;
    work();
    return G_SOURCE_REMOVE;
  }

  guint id_ = 0;
  State* state_ = nullptr;
};

}  // namespace

void GlibScheduler::post(std::function<void()> work) {
  // The default context belongs to the thread running the application;
  // invoking from that thread still queues, so work never runs inside its
  // caller.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runOnce, new Work(std::move(work)), dropWork);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

std::shared_ptr<model::Scheduled> GlibScheduler::after(std::chrono::milliseconds delay,
                                                       std::function<void()> work) {
  return std::make_shared<Timeout>(delay, std::move(work));
}

}  // namespace kelvane::app::gtk
