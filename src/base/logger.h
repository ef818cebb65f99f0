// The program logger: levelled, structured, human lines first, JSON lines once the run log runs.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qvex::base {

enum class LogLevel { Debug, Info, Warn, Error };

class Logger;

// One entry being built; written by msg(). Fields keep the order in which they were added.
class LogEntry {
 public:
  LogEntry& err(const Error& e);
  LogEntry& field(std::string key, nlohmann::ordered_json value);
  void msg(std::string_view message);

 private:
  friend class Logger;
  LogEntry(const Logger* logger, LogLevel level, bool enabled)
      : logger_(logger), level_(level), enabled_(enabled) {}
  const Logger* logger_;
  LogLevel level_;
  bool enabled_;
  std::optional<std::string> error_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> fields_;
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
  Logger with(std::string key, nlohmann::ordered_json value) const;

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
  std::vector<std::pair<std::string, nlohmann::ordered_json>> fields_;
};

}  // namespace qvex::base
