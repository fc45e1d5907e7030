/*
 * Records the main thread's id for on_main_thread and queues work on the GLib default context
 * through one-shot idle sources.
 */
#include "host/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace host {
namespace {
std::atomic<std::thread::id> g_main_id{};

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void bind_main_thread() { g_main_id = std::this_thread::get_id(); }

bool on_main_thread() { return g_main_id.load() == std::this_thread::get_id(); }

void post_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  // An idle source defaults to idle priority; G_PRIORITY_DEFAULT lets posted work run among
  // ordinary events instead of waiting for an idle loop.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, heap, free_posted);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace host
