// Errors as values.
#include "base/error.h"

namespace qvex::base {

// Builds errors as shared immutable nodes that form a tree through their wrapped lists. wrap,
// wrapAs and join put existing errors below a new node, embed copies only the text, and errors::is
// walks the tree comparing nodes by identity.
Error::Error(std::string message) : Error(std::move(message), {}, {}) {}

Error::Error(std::string message, std::vector<Error> wrapped, std::any detail)
    : rep_(std::make_shared<const Rep>(
          Rep{std::move(message), std::move(wrapped), std::move(detail)})) {}

Error wrap(std::string_view context, const Error& inner) {
  std::string message;
  message.reserve(context.size() + 2 + inner.message().size());
  message.append(context).append(": ").append(inner.message());
  return Error(std::move(message), {inner}, {});
}

Error embed(std::string_view context, const Error& inner) {
  std::string message;
  message.reserve(context.size() + 2 + inner.message().size());
  message.append(context).append(": ").append(inner.message());
  return Error(std::move(message));
}

Error wrapAs(std::string message, const Error& inner) {
  return Error(std::move(message), {inner}, {});
}

Error join(std::vector<Error> errors) {
  if (errors.size() == 1) return errors.front();
  std::string message;
  // An empty list gives an error with an empty message that wraps nothing. The messages are read
  // before the vector is moved into the result.
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) message += '\n';
    message += errors[i].message();
  }
  return Error(std::move(message), std::move(errors), {});
}

namespace errors {

bool is(const Error& err, const Error& target) {
  if (err.sameAs(target)) return true;
  // Depth first: for join({a, wrap("x", b)}) and target b, a fails, then the wrapper fails, then
  // its inner b matches.
  for (const Error& inner : err.wrapped()) {
    if (is(inner, target)) return true;
  }
  return false;
}

}  // namespace errors
}  // namespace qvex::base
