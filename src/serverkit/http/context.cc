/*
 * Runs a request's handler chain and holds what the handlers share and answer. Nested Next() calls
 * advance the same index_, so a handler that has run is not run again.
 */
#include "serverkit/http/context.h"

#include "serverkit/http/client_ip.h"

namespace serverkit::http {

void Context::Next() {
  // The first call wraps index_ from its maximum to 0; a nested call leaves it at the chain's end,
  // so the outer loop stops too.
  ++index_;
  while (index_ < chain_->size()) {
    (*chain_)[index_](*this);
    if (index_ >= kAborted) return;
    ++index_;
  }
}

void Context::Set(std::string key, std::string value) {
  for (auto& [k, v] : keys_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  keys_.emplace_back(std::move(key), std::move(value));
}

const std::string* Context::Get(std::string_view key) const {
  for (const auto& [k, v] : keys_) {
    // The pointer goes into keys_, so a later Set of a new key may invalidate it.
    if (k == key) return &v;
  }
  return nullptr;
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

void Context::JSON(int status, std::string body) {
  Data(status, "application/json; charset=utf-8", std::move(body));
}

void Context::Data(int status, std::string_view content_type, std::string body) {
  response_.status = status;
  if (!response_.headers.Has("Content-Type")) {
    response_.headers.Set("Content-Type", std::string(content_type));
  }
  response_.body = std::move(body);
  // A file left set would be sent instead of the new body.
  response_.file.reset();
}

std::string Context::ClientIP() const {
  if (resolver_ == nullptr) return request_.remote_ip;
  return resolver_->Resolve(request_);
}

}  // namespace serverkit::http
