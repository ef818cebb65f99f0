// Entry point: the shared context, the interrupt watcher, and the build's version and manifest.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <new>
#include <sstream>
#include <string_view>
#include <thread>

#include "app/root.h"
#include "base/context.h"
#include "base/logger.h"
#include "build_info.h"

int main(int argc, char** argv) {
  // Block the stop signals before any thread starts so that only the watcher below ever takes
  // them. The first one, whatever it is, cancels the run: Terraform gets its one SIGINT and time
  // to save its state, locks and temporary files are released, and the run ends with status 1.
  // SIGTERM and SIGHUP come from `timeout`, CI runners, service managers and closed SSH
  // sessions, which would otherwise kill the program under a Terraform child that keeps running
  // alone. Later SIGINTs are absorbed (an impatient Ctrl-C must not undo the graceful stop); a
  // second SIGTERM or SIGHUP ends the program at once, as its sender asks.
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  // A closed terminal or pipe must not kill the run halfway (Terraform may be applying): writes
  // to it fail instead, and the run log still gets everything.
  signal(SIGPIPE, SIG_IGN);

  qvex::base::Context ctx = qvex::base::Context::background().withCancel();
  std::thread watcher([ctx, stops] {
    int sig = 0;
    bool first = true;
    while (sigwait(&stops, &sig) == 0) {
      if (!first && sig != SIGINT) {
        // The default action of the signal, taken by this thread: the exit status says which.
        signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        raise(sig);
      }
      if (first) ctx.cancel();
      first = false;
    }
  });
  watcher.detach();

  std::istringstream manifest(qvex::build::kManifestJSON);
  qvex::base::Logger logger;
  try {
    auto result = qvex::app::Execute(ctx, qvex::build::kVersion, manifest, logger, argc, argv);
    return result ? *result : 1;
  } catch (const std::bad_alloc&) {
    // Out of memory (an input far larger than anything sensible): one error line, not an abort.
    constexpr std::string_view kLine = "Error: out of memory\n";
    (void)!::write(2, kLine.data(), kLine.size());
    return 1;
  }
}
