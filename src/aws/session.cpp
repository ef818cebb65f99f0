// The AWS session.
#include "aws/session.h"

#include <fmt/format.h>

#include <memory>

#include "base/strings.h"

namespace qvex::aws {

namespace {

// Requests in flight per service: enough for every lookup of one stage of a large cluster's
// precheck to be under way at once (a dozen subnets' route tables or gateways, ten node groups),
// so that a cap never adds a round trip, and small next to the bursts the services allow one
// account before they throttle; a throttled call is retried anyway.
int maxInFlight(Service service) {
  switch (service) {
    case Service::EC2:
      return 16;
    case Service::EKS:
      return 10;
    default:
      return 4;
  }
}

ServiceClient serviceClient(const Config& cfg, Service service,
                            const std::shared_ptr<const base::http::Client>& http,
                            const std::shared_ptr<CredentialsProvider>& credentials) {
  ServiceClient c;
  c.Service = service;
  c.Endpoint = ResolveEndpoint(cfg, service);
  c.HTTP = http;
  c.Credentials = credentials;
  c.Retry = cfg.Retry;
  c.Quota = std::make_shared<RetryQuota>();
  c.InFlight = std::make_shared<base::InFlightLimit>(maxInFlight(service));
  return c;
}

}  // namespace

base::Result<Client> InitClient(const std::string& region, const std::string& awsProfile,
                                const RegionSnapshotIDs& snapshotIDs,
                                const std::vector<std::string>& sharedConfigFiles,
                                const std::vector<std::string>& sharedCredentialFiles,
                                bool enableSnapshotIDCheck, const base::Logger& logger) {
  auto cfg = loadConfig(region, awsProfile, sharedConfigFiles, sharedCredentialFiles);
  // Kept text, see docs/kept-texts.md.
  if (!cfg) return base::wrap("failed to load AWS configs", cfg.error());

  Client c;
  c.Region = cfg->Region;
  // The check follows the resolved region, not the option: a region from the environment or the
  // profile is checked too, and without any region there is nothing to check.
  if (enableSnapshotIDCheck && !c.Region.empty()) {
    auto ubuntu = snapshotIDs.Ubuntu.find(c.Region);
    if (ubuntu == snapshotIDs.Ubuntu.end()) {
      return base::wrap("failed to look up snapshot IDs",
                        base::Error(fmt::format("failed to find Ubuntu snapshots in region {}",
                                                base::quote(c.Region))));
    }
    auto k8s = snapshotIDs.K8s.find(c.Region);
    if (k8s == snapshotIDs.K8s.end()) {
      return base::wrap("failed to look up snapshot IDs",
                        base::Error(fmt::format("failed to find K8s snapshots in region {}",
                                                base::quote(c.Region))));
    }
    c.UbuntuSnapshotID = ubuntu->second;
    c.K8sSnapshotID = k8s->second;
  }

  // One HTTP client for all services, so that connections are reused across them; credentials
  // are only looked up by the first call that needs them.
  // A custom CA bundle (AWS_CA_BUNDLE, or ca_bundle in the profile) replaces the system's
  // authorities, as with the SDKs: the way operators reach AWS through TLS-inspecting proxies.
  base::http::ClientOptions httpOptions;
  if (auto it = cfg->Env.find("AWS_CA_BUNDLE"); it != cfg->Env.end() && !it->second.empty()) {
    httpOptions.tls.caFile = it->second;
  } else {
    httpOptions.tls.caFile = PropertyValue(cfg->ProfileProperties, "ca_bundle");
  }
  auto http = std::make_shared<const base::http::Client>(httpOptions);
  auto credentials = NewCredentialsProvider(*cfg, http, !awsProfile.empty());
  c.EC2 = serviceClient(*cfg, Service::EC2, http, credentials);
  c.EKS = serviceClient(*cfg, Service::EKS, http, credentials);
  c.IAM = serviceClient(*cfg, Service::IAM, http, credentials);
  c.STS = serviceClient(*cfg, Service::STS, http, credentials);
  c.S3 = serviceClient(*cfg, Service::S3, http, credentials);
  c.Config = std::move(*cfg);
  c.log = logger;
  return c;
}

}  // namespace qvex::aws
