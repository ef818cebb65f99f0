// The process-wide AWS session: the loaded configuration, the region's snapshot IDs from the
// release manifest and one client per AWS service the program calls.
#pragma once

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
#include "qvex/manifest.h"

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
};

// The session every AWS operation of the program goes through, built once by InitClient.
struct Client {
  std::string Region;            // the resolved region; may be empty
  std::string UbuntuSnapshotID;  // empty when the snapshot check did not run
  std::string K8sSnapshotID;     // empty when the snapshot check did not run
  ServiceClient EC2;
  ServiceClient EKS;
  ServiceClient IAM;
  ServiceClient STS;
  aws::Config Config;
  base::Logger log;  // a copy of the program logger taken when the session was built
};

// Builds the session once per process: loads the configuration, checks (when
// enableSnapshotIDCheck is set and a region resolved) that the manifest names the region's
// snapshots, and fills the process-wide client. The first successful call fixes the client; later
// calls keep it and succeed. No credentials are resolved here: they are looked up at the first
// call, so commands without AWS calls run without any.
base::Result<void> InitClient(const std::string& region, const std::string& awsProfile,
                              const qvex::Manifest& manifest,
                              const std::vector<std::string>& sharedConfigFiles,
                              const std::vector<std::string>& sharedCredentialFiles,
                              bool enableSnapshotIDCheck, const base::Logger& logger);

// The session, or null before InitClient has succeeded. Read-only and safe to share between
// threads once built.
const Client* GetClient();

// Drops the session so that a test can build another one. Only for tests: no other thread may use
// the session meanwhile.
void ResetClientForTesting();

}  // namespace qvex::aws
