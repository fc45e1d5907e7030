#pragma once
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace host {

// Initialises libcurl once for the process; call before creating any handle (any thread).
void curl_init_once();

// Certificate roots the way the curl tool picks them: CURL_CA_BUNDLE, else SSL_CERT_FILE /
// SSL_CERT_DIR from the environment; otherwise libcurl's system default stays.
void apply_ca_roots(CURL* easy);

// A transfer with no byte moving in either direction for this long has stalled.
inline constexpr std::chrono::milliseconds kStallLimit{60'000};

// One transfer handed to the transfer loop. Its callbacks run on the loop's thread.
class LoopTransfer {
 public:
  virtual ~LoopTransfer() = default;
  // The set-up easy handle; owned by the transfer, which must keep it (and everything its options point
  // at) alive until finished() has run.
  virtual CURL* easy() = 0;
  // The transfer has left the loop: curl's result, CURLE_OPERATION_TIMEDOUT after a stall, or
  // CURLE_ABORTED_BY_CALLBACK after cancel().
  virtual void finished(CURLcode rc) = 0;

 private:
  friend class TransferLoop;
  std::atomic<bool> cancel_{false};
  bool paused_ = false;
  std::chrono::steady_clock::time_point last_activity_{};
  curl_off_t moved_ = -1;
  std::chrono::milliseconds stall_limit_{kStallLimit};
};

// Every transfer of the process runs on one thread that drives a curl multi handle, so a transfer that
// waits on a slow or silent peer holds no worker of the asynchronous runtime.
class TransferLoop {
 public:
  static TransferLoop& shared();

  // Starts t (any thread). A transfer whose write callback pauses it stays paused until resume().
  void start(std::shared_ptr<LoopTransfer> t, std::chrono::milliseconds stall_limit = kStallLimit);
  // Receives again after the write callback paused (any thread).
  void resume(const std::shared_ptr<LoopTransfer>& t);
  // Ends t with CURLE_ABORTED_BY_CALLBACK unless it has finished already (any thread).
  void cancel(const std::shared_ptr<LoopTransfer>& t);

  // Marks t paused; call from its write callback right before returning CURL_WRITEFUNC_PAUSE. A paused
  // transfer waits for its reader and is never counted as stalled.
  static void note_paused(LoopTransfer& t) { t.paused_ = true; }

  struct Impl;

 private:
  TransferLoop();
  static int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
