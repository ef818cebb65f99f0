// The release manifest built into each release: versions and per-region snapshot IDs.
#pragma once

#include <istream>
#include <map>
#include <string>

#include "base/error.h"

namespace qvex::product {

struct Snapshots {
  std::map<std::string, std::string> Ubuntu;  // region -> Ubuntu base snapshot ID
  std::map<std::string, std::string> K8s;     // region -> Kubernetes 1.29 snapshot ID
};

struct Manifest {
  std::string Release;
  std::string PLTVersion;
  product::Snapshots Snapshots;
  std::string NsurgeVersion;
  std::string NsurgeVersionPrefix;
  std::string ArbiterVersion;
};

// Decodes the first JSON value read from r. Unknown members are ignored; missing ones stay empty.
base::Result<Manifest> NewManifest(std::istream& r);

}  // namespace qvex::product
