// The part every peer program's main() shares: serve until SIGINT or SIGTERM.
#ifndef DINERVA_TOOLS_LOOPBACK_PEER_MAIN_H_
#define DINERVA_TOOLS_LOOPBACK_PEER_MAIN_H_

#include <signal.h>

#include <cstdio>
#include <string>

namespace dinerva {

// Blocks SIGINT and SIGTERM for the calling thread and every thread started after it, so
// that only Wait() sees them. Construct it before starting the server.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  // Returns the signal that came.
  int Wait() {
    int sig = 0;
    sigwait(&set_, &sig);
    return sig;
  }

 private:
  sigset_t set_;
};

// Starts `sim` (anything with Start(std::string*) and Stop()), prints "<program>: serving
// <what>" where what = serving() is called once the server runs, waits for SIGINT or
// SIGTERM and stops it. Returns the process's exit code: 1 when the server did not start.
template <class Sim, class Serving>
int ServeUntilStopped(const char* program, StopSignals& signals, Sim& sim, Serving serving) {
  std::string error;
  if (!sim.Start(&error)) {
    std::fprintf(stderr, "%s: %s\n", program, error.c_str());
    return 1;
  }
  std::printf("%s: serving %s\n", program, serving().c_str());
  std::fflush(stdout);
  signals.Wait();
  sim.Stop();
  return 0;
}

}  // namespace dinerva

#endif  // DINERVA_TOOLS_LOOPBACK_PEER_MAIN_H_
