#include "tools/error.hpp"

namespace staffsync {

Error Error::Wrap(std::string_view format, Error cause) {
  std::string text(format);
  if (auto at = text.find("%w"); at != std::string::npos) {
    text.replace(at, 2, cause.Text());
  }
  Error wrapped(std::move(text));
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

}  // namespace staffsync
