// The run log: everything the program prints, and every log entry, also goes to one log file.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/logger.h"

namespace qvex::app {

// Starts the run log at path: standard output and standard error are redirected into a pipe whose
// content a background copier writes both to the original standard output and to the file
// (opened for appending, created 0644); the logger writes JSON lines straight to both, or with
// logToFileOnly to the file alone (standard output then carries only what the command prints).
// Returns the closer, which must run exactly once after the last line: it restores the standard
// streams, waits until the copier has written everything, and closes the file.
base::Result<std::function<void()>> startRunLog(const std::string& path, const base::Logger& log,
                                                bool logToFileOnly = false);

}  // namespace qvex::app
