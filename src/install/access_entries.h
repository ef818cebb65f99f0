// The EKS access entries of the N-Surge roles, through which a cluster in the API authentication
// mode lets the Q-Vex controller and worker in (such a cluster ignores aws-auth).
#pragma once

#include <string>
#include <vector>

#include "aws/iam_types.h"
#include "aws/session.h"
#include "base/context.h"
#include "base/error.h"

namespace qvex::install {

// Gives every role an access entry of type STANDARD with the user name admin, no groups and the
// program's tag, associated with the cluster administrator policy at cluster scope, and returns
// the roles' ARNs in the order given. Idempotent, entry by entry:
//   - none yet: created and associated;
//   - one of another type: refused, never changed;
//   - one created before the role (the role was deleted and made again, which EKS does not bind
//     to the old entry): deleted and created anew;
//   - one without the association: associated; one with it: left alone.
// A role's failure does not stop the next role; the failures are joined in role order.
base::Result<std::vector<std::string>> ensureAccessEntries(const base::Context& ctx,
                                                           const aws::Client& session,
                                                           const std::string& clusterName,
                                                           const std::vector<aws::Role>& roles);

// Deletes the cluster's access entries that carry the program's tag for this cluster, and no
// other. A cluster that no longer exists has none left: no error. Failures are joined in the
// order EKS listed the entries.
base::Result<void> deleteQVEXAccessEntries(const base::Context& ctx, const aws::Client& session,
                                           const std::string& clusterName);

}  // namespace qvex::install
