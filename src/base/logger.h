// The program logger: levelled, structured, human lines first, JSON lines once the run log runs.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace qvex::base {

enum class LogLevel { Debug, Info, Warn, Error };

class Logger;

// The value of one field of an entry: text, a number, a boolean or a list of texts, or any JSON
// value (kept as its JSON text). The JSON library stays out of this header, which most of the
// program includes.
class LogValue {
 public:
  LogValue(std::string text) : v_(std::move(text)) {}
  LogValue(std::string_view text) : v_(std::string(text)) {}
  LogValue(const char* text) : v_(std::string(text)) {}
  LogValue(bool b) : v_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) LogValue(T n) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(n);
    } else {
      v_ = static_cast<std::uint64_t>(n);
    }
  }
  LogValue(double d) : v_(d) {}
  LogValue(std::vector<std::string> texts) : v_(std::move(texts)) {}
  LogValue(const nlohmann::json& value);
  LogValue(const nlohmann::ordered_json& value);

  struct JSONText {
    std::string text;
  };
  using Variant = std::variant<std::string, bool, std::int64_t, std::uint64_t, double,
                               std::vector<std::string>, JSONText>;
  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

// One entry being built; written by msg(). Fields keep the order in which they were added.
class LogEntry {
 public:
  LogEntry& err(const Error& e);
  LogEntry& field(std::string key, LogValue value);
  void msg(std::string_view message);

 private:
  friend class Logger;
  LogEntry(const Logger* logger, LogLevel level, bool enabled)
      : logger_(logger), level_(level), enabled_(enabled) {}
  const Logger* logger_;
  LogLevel level_;
  bool enabled_;
  std::optional<std::string> error_;
  std::vector<std::pair<std::string, LogValue>> fields_;
};

// Copies share one output, so switching the output of the program logger switches every copy.
// Entries below info are never written. Thread-safe; every entry is written with one call to
// the output.
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Human-readable lines on standard error (fd 2).
  Logger();

  LogEntry debug() const { return entry(LogLevel::Debug); }
  LogEntry info() const { return entry(LogLevel::Info); }
  LogEntry warn() const { return entry(LogLevel::Warn); }
  LogEntry error() const { return entry(LogLevel::Error); }

  // A logger whose entries all carry this field first (after "level" and "error").
  Logger with(std::string key, LogValue value) const;

  // From now on, every entry is one JSON object per line handed to sink.
  void setJSONOutput(Sink sink) const;

  // The timestamp format of every entry: local time, RFC 3339 to the second ("Z" for UTC).
  static std::string timestamp();

 private:
  friend class LogEntry;
  struct Core;
  LogEntry entry(LogLevel level) const { return LogEntry(this, level, level >= LogLevel::Info); }
  void write(const LogEntry& e, std::string_view message) const;
  std::shared_ptr<Core> core_;
  std::vector<std::pair<std::string, LogValue>> fields_;
};

}  // namespace qvex::base
