// The Kubernetes client and the policies and constants shared by its users.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "k8s/kubeconfig.h"
#include "k8s/rest.h"

namespace qvex::k8s {

// How waits and retries pause between attempts. Empty: a sleep that the context ends early.
// Tests record the pauses instead of taking them.
using PauseFunc = std::function<base::Result<void>(const base::Context&, std::chrono::nanoseconds)>;

// What the program found out about the cluster a client reaches, before any request was made: a
// client that reaches another cluster than the one the run works on carries the refusal, one
// whose cluster cannot be told carries a warning. Whoever hands the client to a step applies it:
// the refusal instead of the client, the warning said once.
struct TargetCheck {
  std::optional<base::Error> refusal;
  std::string warning;
  std::once_flag warned;
};

// The client for the cluster of the kubeconfig's current context.
struct Client {
  RestConfig config;
  // The PEM material of the TLS connection, read from the files the kubeconfig names or taken
  // from its inline data. Empty where the kubeconfig gives none.
  std::string caPEM;
  std::string certPEM;
  std::string keyPEM;
  // The API client: one HTTP client, so that the requests of a run share their connection.
  std::shared_ptr<const RestClient> rest;
  // How the operations' waits and conflict retries pause.
  PauseFunc pause;
  // Null where nothing was checked (a client built for a kubeconfig entry of the program's own).
  std::shared_ptr<TargetCheck> target;
};

// Builds a client from a resolved configuration, as a REST client does before its first request:
// the TLS material is loaded and checked, and settings that cannot work together are refused.
// The API server is not contacted.
base::Result<Client> newClient(const RestConfig& config);

// Builds the client from the kubeconfig at kubeconfigPath (its current context). Whoever holds
// an earlier client replaces it with this one, for example after the kubeconfig was refreshed.
base::Result<Client> InitClient(const std::string& kubeconfigPath);

// An exponential back-off: each pause is the previous one times factor, lengthened by a random
// share of up to jitter of itself, capped at cap when there is one.
struct Backoff {
  std::chrono::milliseconds duration;  // the first pause
  double factor = 1.0;
  double jitter = 0.0;
  int steps = 1;  // how many times the guarded operation runs at most
  std::optional<std::chrono::milliseconds> cap;
};

// Waits on cluster objects (a DaemonSet or Deployment to appear or become ready): up to ten checks
// with 2 s, 4 s, 8 s... between them, each pause lengthened by up to 100 %.
inline const Backoff backoff{std::chrono::seconds(2), 2.0, 1.0, 10, std::nullopt};

// Read-modify-update of cluster objects when the API server answers 409 Conflict: up to five
// attempts, 10 ms apart plus up to 10 %.
inline const Backoff conflictRetry{std::chrono::milliseconds(10), 1.0, 0.1, 5, std::nullopt};

// The aws-auth ConfigMap has no mapRoles entry to merge roles into.
extern const base::Error ErrMissingConfigMapMapRoles;

}  // namespace qvex::k8s
