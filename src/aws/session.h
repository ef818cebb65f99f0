// The AWS session: the loaded configuration, the region's snapshot IDs and one client per AWS
// service the program calls.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aws/config.h"
#include "aws/credentials.h"
#include "aws/endpoints.h"
#include "aws/retry.h"
#include "base/error.h"
#include "base/http.h"
#include "base/logger.h"
#include "base/lookups.h"

namespace qvex::aws {

// Where the calls of one service go. Endpoint holds the error instead when the endpoint cannot be
// resolved (no region): that is no start-up failure, since commands such as version make no AWS
// call; the first call of the service reports it.
// The other members are shared by every service of the session (the quota per service).
struct ServiceClient {
  aws::Service Service = aws::Service::EC2;
  base::Result<aws::Endpoint> Endpoint;
  std::shared_ptr<const base::http::Client> HTTP;
  // The session's credentials; null sends the requests unsigned.
  std::shared_ptr<CredentialsProvider> Credentials;
  RetryPolicy Retry;
  std::shared_ptr<RetryQuota> Quota;
  // Caps the service's requests in flight, so that lookups run at once for a large cluster do
  // not trip the service's throttling; null for no cap.
  std::shared_ptr<base::InFlightLimit> InFlight;
};

// The snapshot IDs that each region must have, by region: the caller's product knowledge (the
// release manifest), checked by InitClient.
struct RegionSnapshotIDs {
  std::map<std::string, std::string> Ubuntu;
  std::map<std::string, std::string> K8s;
};

// The session every AWS operation goes through, built by InitClient. Read-only once built, so
// the lookups that run at once share it without locks.
struct Client {
  std::string Region;            // the resolved region; may be empty
  std::string UbuntuSnapshotID;  // empty when the snapshot check did not run
  std::string K8sSnapshotID;     // empty when the snapshot check did not run
  ServiceClient EC2;
  ServiceClient EKS;
  ServiceClient IAM;
  ServiceClient STS;
  ServiceClient S3;
  aws::Config Config;
  base::Logger log;  // a copy of the program logger taken when the session was built
};

// Builds a session: loads the configuration and checks (when enableSnapshotIDCheck is set and a
// region resolved) that snapshotIDs names the region's snapshots. No credentials are resolved
// here: they are looked up at the first call, so commands without AWS calls run without any.
base::Result<Client> InitClient(const std::string& region, const std::string& awsProfile,
                                const RegionSnapshotIDs& snapshotIDs,
                                const std::vector<std::string>& sharedConfigFiles,
                                const std::vector<std::string>& sharedCredentialFiles,
                                bool enableSnapshotIDCheck, const base::Logger& logger);

}  // namespace qvex::aws
