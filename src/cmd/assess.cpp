// The precheck's criteria, the subnet classification and the CNI report row.
#include "cmd/assess.h"

#include "aws/session.h"
#include "cmd/state.h"

namespace qvex::cmd {

AssessSettings currentAssessSettings() { return {}; }

Assessment assessCriteria(const AssessInputs&, const AssessSettings&) { return {}; }

std::pair<std::vector<tmpl::SubnetParams>, std::vector<tmpl::SubnetParams>> classifySubnets(
    const std::vector<aws::Subnet>&, const std::vector<aws::RouteTable>&,
    const std::map<std::string, std::vector<std::vector<aws::InternetGateway>>>&,
    const std::map<std::string, std::vector<std::vector<aws::NatGateway>>>&) {
  return {};
}

bool isSubnetPublic(const std::string&, const std::vector<aws::RouteTable>&) { return false; }

tmpl::CNIParams cniParams(const k8s::Object&) { return {}; }

}  // namespace qvex::cmd
