// Endpoints of the AWS services the program calls: the default per partition and region, and the
// endpoint URLs an operator configures in the environment or the shared config file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "aws/config.h"
#include "base/error.h"

namespace qvex::aws {

enum class Service { EC2, EKS, IAM, STS, S3 };

// The service's identifier: "ec2", "eks", "iam", "sts", "s3". It is the key of the service's block
// in a services section and the service name in SigV4 signatures.
std::string_view ServiceID(Service service);

// The service's name as error texts show it and as AWS_ENDPOINT_URL_<NAME> spells it: "EC2",
// "EKS", "IAM", "STS", "S3".
std::string_view ServiceName(Service service);

struct Endpoint {
  std::string URL;            // scheme and host, e.g. "https://ec2.eu-west-1.amazonaws.com"
  std::string SigningRegion;  // the region in the SigV4 credential scope
  std::string SigningName;    // the service in the SigV4 credential scope
  bool Configured = false;    // the URL came from the operator's settings, not the defaults

  bool operator==(const Endpoint&) const = default;
};

// "aws-cn" for cn- regions, "aws-us-gov" for us-gov- regions, "aws" for every other region.
std::string_view PartitionForRegion(std::string_view region);

// The AWS endpoint of service in region. IAM is global per partition and signs with the
// partition's IAM region; the others are regional. Fails when the region is empty or is not a
// valid host name label, so a region can never steer a request to another host.
base::Result<Endpoint> DefaultEndpoint(Service service, std::string_view region);

// The endpoint URL the operator configured for service, in the SDKs' order of precedence:
// AWS_ENDPOINT_URL_<SERVICE>, the endpoint_url of the service's block in the services section the
// profile names, AWS_ENDPOINT_URL, the profile's endpoint_url. None when nothing is configured or
// configured endpoints are ignored (AWS_IGNORE_CONFIGURED_ENDPOINT_URLS or the profile's
// ignore_configured_endpoint_urls).
std::optional<std::string> ConfiguredEndpointURL(const Config& cfg, Service service);

// The endpoint every call to service goes to: the configured URL, signed for the configuration's
// region, or the default endpoint of that region.
base::Result<Endpoint> ResolveEndpoint(const Config& cfg, Service service);

}  // namespace qvex::aws
