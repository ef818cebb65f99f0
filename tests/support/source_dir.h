// Where the tests find the checkout's own files: fixtures, fakes and helper scripts.
#pragma once

#include <string>

namespace qvex::testing {

// The source tree: $QVEX_SOURCE_DIR when set, else the folder the build wrote into
// qvex-test-source-dir beside the test binary. The path never reaches a compile command, so that
// two clones of one commit compile to the same objects and share one compiler cache. A test binary
// that finds neither says so on standard error.
const std::string& SourceDir();

}  // namespace qvex::testing
