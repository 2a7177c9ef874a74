#include "error.h"

#include <cstring>

namespace lunvo {

Error Error::Wrap(std::string_view prefix, Error cause) {
  Error e;
  e.text_.reserve(prefix.size() + 2 + cause.text_.size());
  e.text_.append(prefix).append(": ").append(cause.text_);
  e.code_ = ErrorCode::kOther;
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::FromErrno(std::string_view what, int sys_errno) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += std::strerror(sys_errno);
  return Error(std::move(text), ErrorCode::kSystem, sys_errno);
}

bool Error::Is(ErrorCode code) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_ == code) return true;
  }
  return false;
}

}  // namespace lunvo
