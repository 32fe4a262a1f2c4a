/*
 * Turns process signals into ordinary control flow for one task. The signals must be blocked
 * first, in every thread, or their default action would run before the descriptor could deliver
 * them. The task then polls a signal descriptor together with an event descriptor that the
 * context's cancel callback writes to.
 */
#include "cmd/watchmere-agent/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace wmagent {
namespace {

sigset_t AgentSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGUSR1:
      return "user defined signal 1";
    default:
      return "signal " + std::to_string(sig);
  }
}

// Closes its descriptor once; copying is disabled because two owners would close the same number
// twice.
struct Fd {
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
};

}  // namespace

void BlockAgentSignals() {
  sigset_t set = AgentSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

base::Error SignalHandler(const base::ContextPtr& ctx, const base::Logger& logger, const DisconnectHook& disconnect) {
  sigset_t set = AgentSignals();
  // The signals are consumed through a descriptor so that the end of the
  // context can wake the same wait.
  Fd sig{::signalfd(-1, &set, SFD_CLOEXEC)};
  // Shared with the cancel callback: a cancel already under way when this
  // returns still writes to this descriptor, never to a reused number.
  auto wake = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC));
  if (sig.fd < 0 || wake->fd < 0) return base::New(std::string("cannot watch signals: ") + std::strerror(errno));
  auto on_cancel = ctx->OnCancel([wake] {
    // An eventfd accepts only writes of a full 8-byte integer, hence uint64_t.
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake->fd, &one, sizeof one);
  });
  for (;;) {
    pollfd fds[2] = {{sig.fd, POLLIN, 0}, {wake->fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::New(std::string("cannot watch signals: ") + std::strerror(errno));
    }
    // Tested before the signal descriptor, so if both are ready the run counts as cancelled and no
    // signal error is returned.
    if (fds[1].revents) {
      logger.Info("shutting down");
      return {};
    }
    if (!fds[0].revents) continue;
    signalfd_siginfo info{};
    if (::read(sig.fd, &info, sizeof info) != sizeof info) continue;
    int signo = static_cast<int>(info.ssi_signo);
    if (signo == SIGUSR1) {
      disconnect.Fire();
      // Keeps waiting: SIGUSR1 only drops the session.
      continue;
    }
    std::string name = SignalName(signo);
    logger.Info("shutting down", {{"signal", name}});
    return base::New("got signal " + name);
  }
}

}  // namespace wmagent
