/*
 * Builds error texts from the outside in, each context put before the text it explains, while code
 * and errno are carried along.
 */
#include "serverkit/error/error.h"

#include <cstring>

#include "serverkit/utils/strings.h"

namespace serverkit {

Error Wrap(Error cause, std::string_view context) {
  Error e;
  e.text_.reserve(context.size() + 2 + cause.text_.size());
  e.text_.append(context).append(": ").append(cause.text_);
  e.code_ = cause.code_;
  e.errno_ = cause.errno_;
  // Moving the cause comes last: its text, code and errno are read above.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string ErrnoText(int sys_errno) {
  std::string msg = std::strerror(sys_errno);
  // Messages read as "no such file or directory", the conventional lower-case form.
  if (msg.size() > 1 && utils::IsAsciiUpper(msg[0]) && !utils::IsAsciiUpper(msg[1])) {
    msg[0] = utils::AsciiLower(msg[0]);
  }
  return msg;
}

Error SystemError(std::string_view op, std::string_view path, int sys_errno) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(sys_errno));
  return Error(std::move(text), nullptr, sys_errno);
}

}  // namespace serverkit
