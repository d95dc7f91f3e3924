#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "serverkit/base_response/ret_code.h"

namespace serverkit {

using base_response::RetCode;

// An error value. It carries the full text a client or log sees, an optional return
// code, the errno of a failed system call (0 if none) and the error it wraps.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, const RetCode* code = nullptr, int sys_errno = 0)
      : text_(std::move(text)), code_(code), errno_(sys_errno) {}

  const std::string& Text() const { return text_; }
  const RetCode* Code() const { return code_; }
  // errno of the innermost system error in the chain, 0 when there is none.
  int Errno() const { return errno_; }
  const Error* Cause() const { return cause_.get(); }

  Error WithCode(const RetCode* code) && {
    code_ = code;
    return std::move(*this);
  }

  friend Error Wrap(Error cause, std::string_view context);

 private:
  std::string text_;
  const RetCode* code_ = nullptr;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

// "context: cause text"; the cause stays reachable through Cause() and its errno and
// code are kept.
Error Wrap(Error cause, std::string_view context);

// A failed system call in the usual "op path: message" form, e.g.
// "open static/Attacks/.ordered: no such file or directory".
Error SystemError(std::string_view op, std::string_view path, int sys_errno);

// The lower-case message of an errno value.
std::string ErrnoText(int sys_errno);

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string text, const RetCode* code = nullptr) {
  return tl::unexpected<Error>(Error(std::move(text), code));
}

}  // namespace serverkit
