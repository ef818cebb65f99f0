// The autoscaler's row as the eksconfig and post-install reports both show it.
#pragma once

#include "render/lines.h"
#include "render/rows.h"

namespace qvex::render {

// The row's warning as one item when it has one; else "Version: ", then the namespace and the
// ready pods four blanks in, and the ready-pods warning when there is one.
void writeQKarpenterRow(LineWriter& w, const QKarpenterParams& q);

}  // namespace qvex::render
