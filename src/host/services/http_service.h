#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/curl_env.h"
#include "host/service.h"

namespace host {

// The page's HTTP client ("plugin:http|..."): requests run on the transfer loop, limited to the URL scope
// of the call, with cookies kept in "<data folder>/.cookies".
class HttpService : public Service {
 public:
  HttpService();
  ~HttpService() override;
  std::string_view name() const override { return "http"; }
  std::optional<std::string> start(App& app) override;
  bool handle(const std::string& op, Invoke& call, const CallScopes& scopes) override;
  void stop(App& app) override;
  void page_replaced(const std::string& webview_label) override;

  // The start without an App: the data folder, and how long an exchange may stall.
  std::optional<std::string> start_with(const std::string& data_dir,
                                        std::chrono::milliseconds stall_limit = kStallLimit);
  // Ends every exchange and writes the cookie jar; nothing touches the data folder afterwards until the
  // next request.
  void stop_now();

  struct State;

 private:
  // Cancels every request and waits until their transfers have ended.
  void end_exchanges();
  std::shared_ptr<State> state_;
};

std::unique_ptr<Service> make_http_service();

}  // namespace host
