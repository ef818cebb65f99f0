// Merging a cluster's entries, with a static bearer token, into a kubeconfig file.
#pragma once

#include <string>

#include "base/error.h"

namespace qvex::k8s {

// Merges a cluster entry (server, CA), a user entry (the token and nothing else) and a context
// entry joining the two, all three named clusterARN, into the kubeconfig at kubeconfigPath, and
// makes that context the current one. certificateAuthorityData is the CA itself (PEM bytes), not
// its Base64.
//
// Entries of the same name are replaced, everything else in the file stays as it was (other
// entries, preferences, extensions, fields this program does not know). The whole
// read-merge-write runs under an exclusive lock on "<kubeconfigPath>.lock", so concurrent writers
// never lose each other's entries, and the file is replaced atomically: readers see the old or
// the new file. An existing file keeps its permission bits; a new one is created 0600 since it
// holds a bearer token, in a directory created 0700 when missing. A kubeconfig that is a symlink
// is written through to its target.
//
// Returns the path written (kubeconfigPath). Fails as "failed to write kube config to file: %w",
// leaving the file untouched.
base::Result<std::string> WriteKubeconfig(const std::string& kubeconfigPath,
                                          const std::string& clusterARN,
                                          const std::string& clusterEndpoint,
                                          const std::string& eksToken,
                                          const std::string& certificateAuthorityData);

}  // namespace qvex::k8s
