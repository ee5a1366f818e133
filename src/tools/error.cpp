/*
 * Builds chains of wrapped errors and searches them from the outermost error inward.
 */
#include "tools/error.hpp"

namespace staffsync {

Error Error::Wrap(std::string_view format, Error cause) {
  std::string text(format);
  if (auto at = text.find("%w"); at != std::string::npos) {
    // Only the first "%w" is replaced; a second one stays as written.
    text.replace(at, 2, cause.Text());
  }
  Error wrapped(std::move(text));
  // Held as a shared const pointer, so copies of the wrapper share one chain.
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

long Error::HttpStatus() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->httpStatus_ != 0) return e->httpStatus_;
  }
  return 0;
}

}  // namespace staffsync
