// Errors as values: a message, the errors it wraps, and an optional typed detail.
//
// The rule every package follows:
// - A step that can fail returns Result<T> (Result<void> when it gives nothing). A failure
//   carries no value: the caller reads either the value or the error.
// - A step whose caller uses what it gathered even when it failed part-way (the output a failed
//   command printed, the probe's answer) returns Partial<T>, the one form of "value plus
//   failure". Lookups that run at once answer one Result per item, in item order (runLookups); a
//   query that only tells which error applies, if any, answers std::optional<Error>.
// - A step that cannot fail returns a plain value and is not checked.
// - Exceptions stay inside the parsers of outside documents, and each library that throws has one
//   place where its exceptions become an Error: nlohmann::json in base/json.h (a dump cannot
//   throw: a parsed document holds only UTF-8, and the logger replaces what is not), yaml-cpp in
//   k8s/yaml_reader.h. The standard library throws only where the machine runs out (memory,
//   threads): TaskGroup turns a thread that cannot start into an error, a task's thread catches
//   whatever escapes the task (TaskGroup::run: "lookup failed: "), a Tab completion offers
//   nothing when its lookup throws, and main turns running out of memory into one "Error: out of
//   memory" line. Anything else that escapes ends the program.
// - Context is added in one of three ways, and the choice decides what errors::is and errors::as
//   still find below it:
//     wrap    "<context>: <inner>", the inner error kept reachable: the usual case;
//     embed   the same text, the inner error not reachable: where a message deliberately ends
//             the chain, so that nothing above mistakes it for the inner failure;
//     wrapAs  a message of any shape that still keeps the inner error reachable: where the inner
//             text is not simply appended.
// - A failed write to standard output is ignored where the text only shows how the run goes:
//   progress lines written with print, Terraform's streamed lines, log lines, the help. It fails
//   the command where the text is what the command was run for, or where a step writes through a
//   TextOut: the reports, the version, the completion script and the manual page, the standalone
//   stack's outputs, share's lines, and the copy of the IAM module's output ("failed to copy the
//   output to stdout: ...").
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvex::base {

// An immutable error. Copies share the same representation, which is what gives sentinels their
// identity: a sentinel is a const Error defined once and recognised with errors::is through any
// depth of wrapping, never by comparing text.
class Error {
 public:
  explicit Error(std::string message);
  // An error that carries a typed detail (an HTTP status, an AWS error code...), reachable from
  // any wrapper through errors::as<T>.
  template <class T>
  Error(std::string message, T detail)
      : Error(std::move(message), {}, std::any(std::move(detail))) {}

  const std::string& message() const { return rep_->message; }
  // The errors this one wraps: none for a leaf, one for a wrapper, several for a join.
  const std::vector<Error>& wrapped() const { return rep_->wrapped; }
  const std::any& detail() const { return rep_->detail; }

  bool sameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  friend Error wrap(std::string_view, const Error&);
  friend Error wrapAs(std::string, const Error&);
  friend Error join(std::vector<Error>);
  struct Rep {
    std::string message;
    std::vector<Error> wrapped;
    std::any detail;
  };
  Error(std::string message, std::vector<Error> wrapped, std::any detail);
  std::shared_ptr<const Rep> rep_;
};

// "<context>: <inner message>", keeping the inner error reachable: errors::is and errors::as still
// find it and its sentinel.
Error wrap(std::string_view context, const Error& inner);
// "<context>: <inner message>" as a new error that does not wrap inner: for the messages that
// deliberately cut the chain, so that nothing above recognises the inner error.
Error embed(std::string_view context, const Error& inner);
// An error with exactly the given message that still wraps inner: for formats where the inner
// message is not simply appended ("failed to execute command %q: %v: %w").
Error wrapAs(std::string message, const Error& inner);
// Several independent failures as one error: the messages one per line, in order. The parts stay
// reachable. Joining a single error gives that error.
Error join(std::vector<Error> errors);

namespace errors {

// True when err is target or wraps it at any depth.
bool is(const Error& err, const Error& target);

// The first detail of type T found in err or anything it wraps (depth first), or null.
template <class T>
const T* as(const Error& err) {
  if (const T* d = std::any_cast<T>(&err.detail())) return d;
  for (const Error& inner : err.wrapped()) {
    if (const T* d = as<T>(inner)) return d;
  }
  return nullptr;
}

}  // namespace errors

// A value or an error. Results must not be dropped silently.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(Error err) : std::expected<T, Error>(std::unexpected(std::move(err))) {}
  Result(std::unexpected<Error> err) : std::expected<T, Error>(std::move(err)) {}
};

// What a step gathered, and why it stopped when it failed part-way. Only for the steps whose
// caller has a use for the part gathered; every other step returns Result.
template <class T>
struct [[nodiscard]] Partial {
  T value{};
  std::optional<Error> error;
};

}  // namespace qvex::base
