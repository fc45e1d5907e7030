#pragma once
// The one primitive through which every other thread reaches GTK/WebKit: work is posted to the
// GLib default main context, which the event loop runs on the main thread.
#include <functional>
#include <future>
#include <type_traits>

namespace host {

// Marks the calling thread as the main thread; called once by the application before anything else.
void bind_main_thread();
bool on_main_thread();

// Queues fn on the main loop; never runs it inline.
void post_main(std::function<void()> fn);

// Runs fn on the main thread and waits for its result (inline when already there).
template <class F>
auto run_on_main(F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (on_main_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto fut = task->get_future();
  post_main([task] { (*task)(); });
  return fut.get();
}

}  // namespace host
