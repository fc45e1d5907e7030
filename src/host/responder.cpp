/*
 * take claims the single answer under the mutex and the sink then runs outside the lock, so only
 * the first of resolve, reject or the destructor reaches it.
 */
#include "host/responder.h"

namespace host {

Responder::Responder(Sink sink) : sink_(std::move(sink)) {}

Responder::~Responder() {
  if (take() && sink_) sink_(false, Json("the call was dropped without an answer"));
}

bool Responder::take() {
  std::lock_guard lock(mutex_);
  if (done_) return false;
  done_ = true;
  return true;
}

void Responder::resolve(const Json& value) {
  if (take() && sink_) sink_(true, value);
}

void Responder::reject(const std::string& message) {
  if (take() && sink_) sink_(false, Json(message));
}

bool Responder::answered() const {
  std::lock_guard lock(mutex_);
  return done_;
}

}  // namespace host
