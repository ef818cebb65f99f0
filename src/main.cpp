// Entry point: the shared context, the interrupt watcher, and the build's version and manifest.
#include <pthread.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/logger.h"
#include "build_info.h"
#include "cmd/root.h"

int main(int argc, char** argv) {
  // Block SIGINT before any thread starts so that only the watcher below ever takes it: the first
  // interrupt cancels the run, later ones are absorbed, and none of them ends the process.
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);

  // A closed terminal or pipe must not kill the run halfway (Terraform may be applying): writes
  // to it fail instead, and the run log still gets everything.
  signal(SIGPIPE, SIG_IGN);

  qvex::base::Context ctx = qvex::base::Context::background().withCancel();
  std::thread watcher([ctx, interrupts] {
    int sig = 0;
    bool first = true;
    while (sigwait(&interrupts, &sig) == 0) {
      if (first) ctx.cancel();
      first = false;
    }
  });
  watcher.detach();

  std::istringstream manifest(qvex::build::kManifestJSON);
  qvex::base::Logger logger;
  auto result = qvex::cmd::Execute(ctx, qvex::build::kVersion, manifest, logger, argc, argv);
  return result ? 0 : 1;
}
