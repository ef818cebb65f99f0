// Endpoints of the AWS services the program calls.
#include "aws/endpoints.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace qvex::aws {

namespace {

struct Partition {
  std::string_view Name;
  std::string_view dnsSuffix;
  std::string_view iamHost;           // IAM has one endpoint per partition
  std::string_view iamSigningRegion;  // and signs with one region
};

constexpr Partition kAWS{"aws", "amazonaws.com", "iam.amazonaws.com", "us-east-1"};
constexpr Partition kAWSCN{"aws-cn", "amazonaws.com.cn", "iam.cn-north-1.amazonaws.com.cn",
                           "cn-north-1"};
constexpr Partition kAWSUSGov{"aws-us-gov", "amazonaws.com", "iam.us-gov.amazonaws.com",
                              "us-gov-west-1"};

const Partition& partitionFor(std::string_view region) {
  if (region.starts_with("cn-")) return kAWSCN;
  if (region.starts_with("us-gov-")) return kAWSUSGov;
  return kAWS;
}

// A region becomes part of a host name: letters, digits and hyphens only, 1 to 63 of them.
bool validHostLabel(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string_view ServiceName(Service service) {
  switch (service) {
    case Service::EC2:
      return "EC2";
    case Service::EKS:
      return "EKS";
    case Service::IAM:
      return "IAM";
    case Service::STS:
      return "STS";
    case Service::S3:
      return "S3";
  }
  return "";
}

std::string_view ServiceID(Service service) {
  switch (service) {
    case Service::EC2:
      return "ec2";
    case Service::EKS:
      return "eks";
    case Service::IAM:
      return "iam";
    case Service::STS:
      return "sts";
    case Service::S3:
      return "s3";
  }
  return "";
}

std::string_view PartitionForRegion(std::string_view region) { return partitionFor(region).Name; }

base::Result<Endpoint> DefaultEndpoint(Service service, std::string_view region) {
  if (region.empty()) return base::Error("an AWS region is required, but was not found");
  if (!validHostLabel(region)) {
    return base::Error(
        fmt::format("invalid AWS region {}: not a valid host name label", base::quote(region)));
  }
  const Partition& p = partitionFor(region);
  Endpoint e;
  e.SigningName = ServiceID(service);
  if (service == Service::IAM) {
    e.URL = fmt::format("https://{}", p.iamHost);
    e.SigningRegion = p.iamSigningRegion;
  } else {
    e.URL = fmt::format("https://{}.{}.{}", ServiceID(service), region, p.dnsSuffix);
    e.SigningRegion = region;
  }
  return e;
}

std::optional<std::string> ConfiguredEndpointURL(const Config& cfg, Service service) {
  if (cfg.IgnoreConfiguredEndpointURLs) return std::nullopt;
  if (std::string url = EnvValue(cfg.Env, fmt::format("AWS_ENDPOINT_URL_{}", ServiceName(service)));
      !url.empty()) {
    return url;
  }
  if (std::string section = PropertyValue(cfg.ProfileProperties, "services"); !section.empty()) {
    if (const Properties* services = cfg.Files.services(section)) {
      if (auto block = services->find(std::string(ServiceID(service))); block != services->end()) {
        if (auto url = block->second.SubProperties.find("endpoint_url");
            url != block->second.SubProperties.end() && !url->second.empty()) {
          return url->second;
        }
      }
    }
  }
  if (std::string url = EnvValue(cfg.Env, "AWS_ENDPOINT_URL"); !url.empty()) return url;
  if (std::string url = PropertyValue(cfg.ProfileProperties, "endpoint_url"); !url.empty())
    return url;
  return std::nullopt;
}

base::Result<Endpoint> ResolveEndpoint(const Config& cfg, Service service) {
  if (auto url = ConfiguredEndpointURL(cfg, service)) {
    return Endpoint{*url, cfg.Region, std::string(ServiceID(service)), true};
  }
  return DefaultEndpoint(service, cfg.Region);
}

}  // namespace qvex::aws
