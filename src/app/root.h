// The processing of one invocation: start-up, dispatch and shut-down.
#pragma once

#include <istream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"

namespace qvex::app {

// Runs one invocation: the build version (empty: "dev"), the built-in manifest, the program
// logger and the process arguments. Prints the final "Error:" line itself; the caller only maps
// the result to the exit status: the error's 1, or the status of a run that worked (0, or what
// its handler chose: Invocation::exitStatus).
base::Result<int> Execute(const base::Context& ctx, const std::string& buildVersion,
                          std::istream& manifestReader, const base::Logger& logger, int argc,
                          char** argv);

}  // namespace qvex::app
