// The move of an installation kept on this machine into a state store.
#pragma once

#include <string>

#include "aws/session.h"
#include "aws/state_store_url.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/logger.h"
#include "install/cluster_dirs.h"
#include "install/installation.h"
#include "terraform/terraform.h"

namespace qvex::install {

// While an installation moves into a store, the cluster directory keeps this file, so that every
// other command refuses the half-moved directory and a second run of share finishes the move. The
// claim of the cluster's prefix in the store is the installation's record
// (kInstallationRecordObject).
inline constexpr const char* kShareClaimFile = ".share-claim.json";

struct ShareRequest {
  const std::string& clusterName;
  const ClusterPaths& paths;
  const aws::StateStore& address;
  const aws::Client& aws;
  const terraform::Client& terraform;
  const base::Logger& logger;
  const InstallationRecord& record;  // the installation's, as the start-up checked it
  base::TextOut out;                 // the progress lines
};

// Moves the cluster's installation into the store: claims the cluster's prefix with the
// installation's record (refusing a prefix that holds another installation's objects or record;
// one that holds nothing but a record of this same installation is no other installation), then per
// module directory writes backend.tf, lets Terraform migrate the state (init -migrate-state
// -force-copy), checks that the outputs read the same before and after, and puts the module file
// into the store with the sync record; the cluster directory's record of its store comes last.
// Terraform's emptied terraform.tfstate and its terraform.tfstate.backup stay. A run that stopped
// anywhere is finished by the next one. A cluster without local state, or already in this store, is
// told so and nothing changes.
base::Result<void> runShare(const base::Context& ctx, const ShareRequest& request);

}  // namespace qvex::install
