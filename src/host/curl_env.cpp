/*
 * Runs every libcurl transfer of the process on one detached thread that drives a single multi
 * handle. start, resume and cancel may be called from any thread: they push a command onto a
 * mutex-guarded queue and wake the loop. The loop applies queued commands, lets curl move data,
 * reaps finished handles, and ends running transfers that moved no byte within their stall limit.
 * The active map is touched only on the loop thread, and so are the transfers' pause and timing
 * fields, which the progress callback refreshes.
 */
#include "host/curl_env.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace host {

// std::call_once makes concurrent first callers wait until curl_global_init has returned, so no
// handle is created before it.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// CURL_CA_BUNDLE wins outright and returns early; otherwise SSL_CERT_DIR and SSL_CERT_FILE may
// both be applied. An empty variable counts as unset.
void apply_ca_roots(CURL* easy) {
  auto env = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
  };
  if (const char* bundle = env("CURL_CA_BUNDLE")) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, bundle);
    return;
  }
  if (const char* dir = env("SSL_CERT_DIR")) curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
  if (const char* file = env("SSL_CERT_FILE")) curl_easy_setopt(easy, CURLOPT_CAINFO, file);
}

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// Command queue and transfer bookkeeping shared by the public calls and the loop thread.
struct TransferLoop::Impl {
  enum class Op { Start, Resume, Cancel };
  struct Command {
    Op op;
    std::shared_ptr<LoopTransfer> t;
    std::chrono::milliseconds stall_limit{};
  };

  CURLM* multi = nullptr;
  std::mutex mu;
  // Commands wait here until the loop thread swaps the whole vector out; no curl handle is touched
  // outside the loop thread.
  std::vector<Command> queue;  // guarded by mu
  // Loop thread only.
  std::map<LoopTransfer*, std::shared_ptr<LoopTransfer>> active;

  // The push happens under the lock, then curl_multi_wakeup interrupts a curl_multi_poll in
  // progress, so a command is picked up at once instead of after the poll's timeout.
  void post(Command c) {
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(c));
    }
    curl_multi_wakeup(multi);
  }

  // The map's shared_ptr is moved into a local first, so erasing the entry cannot destroy the
  // transfer before its handle is removed and finished() has run. A transfer that is no longer
  // active is ignored, which turns a late cancel after completion into a no-op.
  void finish(LoopTransfer* t, CURLcode rc) {
    auto it = active.find(t);
    if (it == active.end()) return;
    std::shared_ptr<LoopTransfer> keep = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, keep->easy());
    keep->finished(rc);
  }

  // Commands are swapped out under the lock and run without it, so callbacks invoked from here may
  // post new commands without deadlocking.
  void run_commands() {
    std::vector<Command> todo;
    {
      std::lock_guard lock(mu);
      todo.swap(queue);
    }
    for (Command& c : todo) {
      LoopTransfer* t = c.t.get();
      switch (c.op) {
        case Op::Start: {
          // cancel() sets this flag before posting, so a transfer cancelled before its Start is
          // applied finishes without ever reaching curl.
          if (t->cancel_) {
            t->finished(CURLE_ABORTED_BY_CALLBACK);
            break;
          }
          CURL* easy = t->easy();
          t->stall_limit_ = c.stall_limit;
          t->last_activity_ = Clock::now();
          // Signals are off because the loop runs on its own thread; the progress callback is
          // switched on so every moved byte resets the stall clock.
          curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
          curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
          curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, TransferLoop::on_progress);
          curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t);
          // The transfer is entered into the map before it is added to the multi handle; if adding
          // fails, it is removed again and finished with CURLE_FAILED_INIT.
          active[t] = c.t;
          if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
            active.erase(t);
            t->finished(CURLE_FAILED_INIT);
          }
          break;
        }
        case Op::Resume:
          if (active.count(t) && t->paused_) {
            t->paused_ = false;
            t->last_activity_ = Clock::now();
            curl_easy_pause(t->easy(), CURLPAUSE_CONT);  // may deliver, and pause again, at once
          }
          break;
        case Op::Cancel:
          finish(t, CURLE_ABORTED_BY_CALLBACK);
          break;
      }
    }
  }

  // Never returns: the thread is detached and the loop object is never destroyed.
  [[noreturn]] void run() {
    for (;;) {
      run_commands();
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        LoopTransfer* t = nullptr;
        // The LoopTransfer pointer comes back from CURLOPT_PRIVATE, which start() set before the
        // command was queued.
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        CURLcode rc = msg->data.result;
        if (t) finish(t, rc);
      }
      // Stalls, and how long to wait for the next one.
      auto now = Clock::now();
      // The poll waits at most one second and otherwise until the nearest stall deadline. Example:
      // limit 60 s and last activity 59.5 s ago gives a 500 ms wait.
      auto wait = std::chrono::milliseconds(1000);
      std::vector<LoopTransfer*> stalled;
      for (auto& [t, keep] : active) {
        if (t->paused_) continue;
        auto deadline = t->last_activity_ + t->stall_limit_;
        if (deadline <= now) stalled.push_back(t);
        else wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
      }
      for (LoopTransfer* t : stalled) finish(t, CURLE_OPERATION_TIMEDOUT);
      // After stalls were ended the loop goes round again without waiting, so any commands and
      // messages are handled promptly.
      if (!stalled.empty()) continue;
      // The timeout is never below 1 ms, so a deadline that rounds to zero cannot make the poll
      // return immediately in a busy loop.
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long>(wait.count(), 1)), nullptr);
    }
  }
};

// Any byte that moves, either way, counts as life.
int TransferLoop::on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  // Runs on the loop thread for each transfer; only a change in the combined upload and download
  // count refreshes the activity time.
  auto* t = static_cast<LoopTransfer*>(user);
  if (dlnow + ulnow != t->moved_) {
    t->moved_ = dlnow + ulnow;
    t->last_activity_ = Clock::now();
  }
  return 0;
}

// The multi handle is created before the thread starts, since run() uses it right away.
TransferLoop::TransferLoop() : impl_(std::make_unique<Impl>()) {
  curl_init_once();
  impl_->multi = curl_multi_init();
  std::thread([impl = impl_.get()] { impl->run(); }).detach();
}

// The loop is created on first use, with thread-safe static initialisation, and is never deleted.
TransferLoop& TransferLoop::shared() {
  // Lives as long as the process: transfers may still be running when it ends.
  static TransferLoop* loop = new TransferLoop();
  return *loop;
}

void TransferLoop::start(std::shared_ptr<LoopTransfer> t, std::chrono::milliseconds stall_limit) {
  // The private pointer is set here, on the caller's thread, before the Start command reaches the
  // loop.
  curl_easy_setopt(t->easy(), CURLOPT_PRIVATE, t.get());
  impl_->post({Impl::Op::Start, std::move(t), stall_limit});
}

void TransferLoop::resume(const std::shared_ptr<LoopTransfer>& t) { impl_->post({Impl::Op::Resume, t}); }

void TransferLoop::cancel(const std::shared_ptr<LoopTransfer>& t) {
  // The flag is set before posting so that a Start still in the queue sees it and never adds the
  // handle.
  t->cancel_ = true;
  impl_->post({Impl::Op::Cancel, t});
}

}  // namespace host
