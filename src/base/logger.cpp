// The program logger.
#include "base/logger.h"

#include <fmt/format.h>

#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/io.h"

namespace qvex::base {

// Builds one log line from an entry and the logger behind it. An entry gathers its error and
// fields while enabled, then msg passes it to Logger::write, which sends a JSON object to the sink
// if one is set and a text line to descriptor 2 otherwise. Loggers derived through with share one
// Core, so setJSONOutput on one switches them all.
struct Logger::Core {
  std::mutex mu;
  Sink json;  // empty: human lines on fd 2
};

namespace {

const char* levelName(LogLevel l) {
  switch (l) {
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Error:
      return "error";
  }
  return "info";
}

const char* levelTag(LogLevel l) {
  switch (l) {
    case LogLevel::Debug:
      return "DBG";
    case LogLevel::Info:
      return "INF";
    case LogLevel::Warn:
      return "WRN";
    case LogLevel::Error:
      return "ERR";
  }
  return "INF";
}

nlohmann::ordered_json toJSON(const LogValue::Variant& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::ordered_json {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, LogValue::JSONText>) {
          // The text was made by dumpText in the LogValue constructors; ordered_json keeps its
          // keys in the order they were dumped.
          return nlohmann::ordered_json::parse(v.text);
        } else {
          return v;
        }
      },
      value);
}

// Bytes that are not UTF-8 (a file name, a remote command's output quoted in an error) come out
// as U+FFFD: the library would otherwise throw, and a log line must never end the program.
template <class J>
std::string dumpText(const J& v) {
  return v.dump(-1, ' ', false, J::error_handler_t::replace);
}

// name=value for the human format; values with blanks or quotes are quoted.
std::string humanValue(const nlohmann::ordered_json& v) {
  std::string s = v.is_string() ? v.get<std::string>() : dumpText(v);
  // The text a b comes out as "a b" and an empty one as "", while the number 5 stays bare. An
  // object's dump contains quotes, so it is quoted and escaped as one string.
  if (s.find_first_of(" \t\"=\n") != std::string::npos || s.empty()) {
    return dumpText(nlohmann::ordered_json(s));
  }
  return s;
}

}  // namespace

LogEntry& LogEntry::err(const Error& e) {
  if (enabled_) error_ = e.message();
  return *this;
}

LogValue::LogValue(const nlohmann::json& value) : v_(JSONText{dumpText(value)}) {}

LogValue::LogValue(const nlohmann::ordered_json& value) : v_(JSONText{dumpText(value)}) {}

LogEntry& LogEntry::field(std::string key, LogValue value) {
  if (enabled_) fields_.emplace_back(std::move(key), std::move(value));
  return *this;
}

void LogEntry::msg(std::string_view message) {
  if (enabled_) logger_->write(*this, message);
}

Logger::Logger() : core_(std::make_shared<Core>()) {}

Logger Logger::with(std::string key, LogValue value) const {
  // Fields go on a copy, so this logger keeps its own set.
  Logger l = *this;
  l.fields_.emplace_back(std::move(key), std::move(value));
  return l;
}

void Logger::setJSONOutput(Sink sink) const {
  std::lock_guard lock(core_->mu);
  core_->json = std::move(sink);
}

std::string Logger::timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // The sign is split off first, or both parts would come out negative: -12600 seconds gives 3
  // hours and 1800 / 60 minutes, "-03:30".
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

void Logger::write(const LogEntry& e, std::string_view message) const {
  std::string time = timestamp();
  // Held until the line is out, so lines of different threads don't mix. The sink must not log
  // through a logger with the same Core: the mutex is not recursive.
  std::lock_guard lock(core_->mu);
  if (core_->json) {
    nlohmann::ordered_json j;
    j["level"] = levelName(e.level_);
    if (e.error_) j["error"] = *e.error_;
    // A repeated key keeps its place and takes the later value, so an entry's field overrides the
    // logger's; time and message are set last and win over both. The text format prints repeated
    // fields side by side.
    for (const auto& [k, v] : fields_) j[k] = toJSON(v.get());
    for (const auto& [k, v] : e.fields_) j[k] = toJSON(v.get());
    j["time"] = time;
    j["message"] = message;
    std::string line = dumpText(j);
    line += '\n';
    core_->json(line);
    return;
  }
  std::string line = fmt::format("{} {} {}", time, levelTag(e.level_), message);
  if (e.error_) line += " error=" + humanValue(*e.error_);
  for (const auto& [k, v] : fields_) line += " " + k + "=" + humanValue(toJSON(v.get()));
  for (const auto& [k, v] : e.fields_) line += " " + k + "=" + humanValue(toJSON(v.get()));
  line += '\n';
  (void)writeAll(2, line);
}

}  // namespace qvex::base
