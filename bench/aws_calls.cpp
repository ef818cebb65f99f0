// Runs a precheck-sized sequence of AWS calls through the session a number of times and prints
// the wall time of each round and the connections the session opened, as one JSON line.
//
// Usage: qvex_bench_aws REGION UBUNTU_SNAPSHOT K8S_SNAPSHOT CLUSTER ROUNDS
// The endpoint, credentials and trust come from the environment, as for the program itself.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "aws/eks_inventory.h"
#include "aws/qvex_resources.h"
#include "aws/session.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "product/resources.h"

namespace {

using namespace qvex;

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The calls precheck makes before it judges anything: cluster and node groups, the network
// behind them, the VPC's route tables, the product images and snapshots, the N-Surge IAM objects
// and the existence check.
base::Result<void> oneRound(const base::Context& ctx, const aws::Client& session,
                            const std::string& clusterName) {
  auto inv = aws::DescribeEKSCluster(ctx, session, clusterName);
  if (!inv) return inv.error();
  auto net = aws::DescribeEKSNetwork(ctx, session, inv->cluster);
  if (!net) return net.error();
  std::vector<std::string> vpcIDs;
  if (inv->cluster.ResourcesVpcConfig) vpcIDs.push_back(inv->cluster.ResourcesVpcConfig->VpcId);
  auto tables = aws::DescribeRouteTables(ctx, session, vpcIDs, std::nullopt);
  if (!tables) return tables.error();
  // Newest first by the date text; the order does not matter here, only the work.
  auto images =
      aws::DescribeSortedQVEXImages(ctx, session, ::qvex::product::qvexImageNamePatterns(),
                                    [](const aws::Image& x, const aws::Image& y) {
                                      return y.CreationDate.compare(x.CreationDate);
                                    });
  if (!images) return images.error();
  auto snapshots = aws::DescribeSortedQVEXSnapshots(
      ctx, session,
      {{::qvex::product::kUbuntuSnapshot, session.UbuntuSnapshotID},
       {::qvex::product::kK8sSnapshot, session.K8sSnapshotID}});
  if (!snapshots) return snapshots.error();
  auto iam =
      aws::GetNSurgeIAM(ctx, session, clusterName, ::qvex::product::nsurgeIAMNames(clusterName));
  if (!iam) return iam.error();
  auto exists = aws::IsClusterExist(ctx, session, clusterName);
  if (!exists) return exists.error();
  if (!*exists) return base::Error("cluster " + clusterName + " not found");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s REGION UBUNTU_SNAPSHOT K8S_SNAPSHOT CLUSTER ROUNDS\n", argv[0]);
    return 2;
  }
  const std::string region = argv[1];
  const std::string clusterName = argv[4];
  const int rounds = std::atoi(argv[5]);

  auto start = Clock::now();
  aws::RegionSnapshotIDs snapshots;
  snapshots.Ubuntu = {{region, argv[2]}};
  snapshots.K8s = {{region, argv[3]}};
  auto init = aws::InitClient(region, "", snapshots, {}, {}, true, base::Logger());
  if (!init) {
    std::fprintf(stderr, "%s\n", init.error().message().c_str());
    return 1;
  }
  double initMs = msSince(start);

  auto ctx = base::Context::background();
  std::vector<double> roundMs;
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    if (auto r = oneRound(ctx, *init, clusterName); !r) {
      std::fprintf(stderr, "round %d: %s\n", i, r.error().message().c_str());
      return 1;
    }
    roundMs.push_back(msSince(t));
  }

  // Every service shares one HTTP client, so its count covers all of them.
  nlohmann::json out = {{"init_ms", initMs},
                        {"rounds_ms", roundMs},
                        {"connections", init->EC2.HTTP->connectionsOpened()}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
