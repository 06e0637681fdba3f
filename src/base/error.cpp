/*
 * Wrap nests a cause under a new error that carries a context prefix. Is and FindCategory walk
 * from an error through each cause in turn.
 */
#include "base/error.hpp"

namespace vyn::base {

Error::Error(std::string message, std::string kind) : message_(std::move(message)), kind_(std::move(kind)) {}

bool Error::Is(std::string_view kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (!e->kind_.empty() && e->kind_ == kind) return true;
  }
  return false;
}

const Error* Error::FindCategory() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (!e->category_.empty()) return e;
  }
  return nullptr;
}

Error Wrap(std::string_view context, Error cause) {
  // The cause's message and kind are read here, before the cause is moved below. For example,
  // context "commit" on "busy" gives "commit: busy". The category stays on the cause, where
  // FindCategory finds it.
  Error out(fmt::format("{}: {}", context, cause.message_), cause.kind_);
  out.cause_ = std::make_shared<const Error>(std::move(cause));
  return out;
}

}  // namespace vyn::base
