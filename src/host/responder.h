#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host/json.h"

namespace host {

// One-shot answer channel of a page call. Safe to answer from any thread; the first answer wins and
// later ones are dropped. A responder destroyed without an answer answers with an error, so no page
// promise is ever left pending.
class Responder {
 public:
  // ok=true: payload is the value; ok=false: payload is the error text (a JSON string).
  using Sink = std::function<void(bool ok, const Json& payload)>;

  explicit Responder(Sink sink);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void resolve(const Json& value);
  void reject(const std::string& message);
  bool answered() const;

 private:
  bool take();
  mutable std::mutex mutex_;
  Sink sink_;
  bool done_ = false;
};

using ResponderPtr = std::shared_ptr<Responder>;

}  // namespace host
