/*
 * Starts a program with posix_spawn and runs one poll loop over its two output pipes, a pidfd for
 * its exit and an eventfd for the context's end. The loop normally ends once the child is reaped
 * and both pipes have reached their end, or when a deadline passes. That deadline starts at the
 * child's exit or at cancellation, so a child still running under a live context has no time
 * limit.
 */
#include "base/subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    Reset();
    fd_ = o.fd_;
    o.fd_ = -1;
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

Error ErrnoError(const std::string& what, int err) { return New(what + ": " + ::strerror(err)); }

// The read end of one pipe and the result fields it fills, which must outlive it. An invalid fd
// marks the stream as ended; the poll loop relies on that.
struct Stream {
  Fd fd;
  std::string* out;
  bool* truncated;
  size_t limit;
  // Reads what is there; false at the end of the stream.
  bool Drain() {
    char buf[16384];
    // Needs a non-blocking fd: the loop reads until EAGAIN, where a blocking pipe would hang.
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        // With limit 1000 and 900 bytes held, a read of 300 keeps 100 and sets truncated; later
        // reads have room 0 but still empty the pipe.
        size_t room = out->size() < limit ? limit - out->size() : 0;
        size_t keep = std::min(room, static_cast<size_t>(n));
        out->append(buf, keep);
        if (keep < static_cast<size_t>(n)) *truncated = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      fd.Reset();
      return false;
    }
  }
};

class SpawnAttrs {
 public:
  SpawnAttrs() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttrs() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
};

// The array borrows the strings' buffers, so v and first must stay unchanged while it is in use.
// The final nullptr is the end mark posix_spawn expects.
std::vector<char*> CStrings(const std::vector<std::string>& v, const std::string* first) {
  std::vector<char*> out;
  if (first) out.push_back(const_cast<char*>(first->c_str()));
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string ExitError::Text() const {
  if (exit_code >= 0) return "exit status " + std::to_string(exit_code);
  if (signal == SIGKILL) return "signal: killed";
  const char* name = ::strsignal(signal);
  return std::string("signal: ") + (name ? name : std::to_string(signal));
}

Result<bool> KillProcessGroup(int pgid) {
  // Negated, 0 would signal the caller's own group and a negative value would not name a group.
  if (pgid <= 0) return false;
  if (::kill(-pgid, SIGKILL) == 0) return true;
  if (errno == ESRCH) return false;
  return ErrnoError("killing process group", errno);
}

SubprocessResult RunSubprocess(const ContextPtr& ctx, const SubprocessOptions& opts) {
  SubprocessResult res;
  if (auto err = ctx->Err()) {
    res.err = err;
    return res;
  }
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps stray write ends, which would hold back end of file, out of other programs
  // the process executes. The dup2 actions below give the child its copies at 1 and 2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    res.err = ErrnoError("creating pipe", errno);
    return res;
  }
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    res.err = ErrnoError("creating pipe", errno);
    return res;
  }
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  SpawnAttrs sa;
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's pid, so pid can be passed to
  // KillProcessGroup later.
  posix_spawnattr_setpgroup(&sa.attr, 0);
  // The agent blocks and handles some signals on its own threads; the child
  // starts with none blocked and every signal at its default.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&sa.actions, err_w.get(), 2);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions, opts.dir.c_str());

  std::vector<char*> argv = CStrings(opts.args, &opts.path);
  std::vector<char*> envp = CStrings(opts.env, nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, opts.path.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  // The parent's own write ends must go, or the reads would never see end of file after the child
  // exits.
  out_w.Reset();
  err_w.Reset();
  if (rc != 0) {
    res.err = New("starting " + opts.path + ": " + ::strerror(rc));
    return res;
  }
  res.started = true;

  // If the syscall fails it gives -1, the Fd is invalid, and the loop checks for the exit every 10
  // ms instead.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Fd cancel_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  int cancel_raw = cancel_fd.get();
  // The callback only makes cancel_fd readable to wake poll; the kill happens in the loop. The
  // handle is declared after cancel_fd and so is destroyed before that descriptor closes.
  CallbackHandle on_cancel = ctx->OnCancel([cancel_raw] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(cancel_raw, &one, sizeof one);
  });

  Stream streams[2] = {{std::move(out_r), &res.stdout_text, &res.stdout_truncated, opts.output_limit},
                       {std::move(err_r), &res.stderr_text, &res.stderr_truncated, opts.output_limit}};
  // A pipe's two ends have separate status flags, so the child's writes still block as usual.
  for (auto& s : streams) ::fcntl(s.fd.get(), F_SETFL, ::fcntl(s.fd.get(), F_GETFL) | O_NONBLOCK);

  std::optional<int> status;
  bool killed = false;
  std::optional<Clock::time_point> give_up;  // end of the bounded wait
  bool gave_up_on_io = false;

  // Records the status once, since a reaped pid must not be waited for again. An exit without
  // cancellation starts the wait_delay for the streams here; after a kill the deadline is already
  // set.
  auto reap = [&](bool block) {
    if (status) return;
    int st = 0;
    for (;;) {
      pid_t r = ::waitpid(pid, &st, block ? 0 : WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      if (r == pid) {
        status = st;
        if (!killed) give_up = Clock::now() + opts.wait_delay;
      } else if (r < 0) {
        status = 0;  // not our child any more (reaped elsewhere): nothing to wait for
      }
      return;
    }
  };

  for (;;) {
    bool io_open = streams[0].fd.Valid() || streams[1].fd.Valid();
    if (status && !io_open) break;
    pollfd fds[4];
    int n = 0;
    int idx_stream[2] = {-1, -1}, idx_pid = -1, idx_cancel = -1;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd.Valid()) {
        idx_stream[i] = n;
        fds[n++] = {streams[i].fd.get(), POLLIN, 0};
      }
    }
    // A pidfd stays readable after the exit, and cancel_fd stays readable because it is never
    // read. Each leaves the poll set once handled, or the loop would spin.
    if (!status && pidfd.Valid()) {
      idx_pid = n;
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    if (!killed) {
      idx_cancel = n;
      fds[n++] = {cancel_fd.get(), POLLIN, 0};
    }
    int timeout_ms = -1;
    if (!pidfd.Valid() && !status) timeout_ms = 10;  // no pidfd: poll for the exit
    if (give_up) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*give_up - Clock::now()).count();
      // The cast rounds down, so 0.4 ms left would give a timeout of 0 and a busy loop; adding 1
      // makes it 1 ms. The cap keeps the value within int.
      int left_ms = left < 0 ? 0 : static_cast<int>(std::min<int64_t>(left + 1, 1 << 30));
      timeout_ms = timeout_ms < 0 ? left_ms : std::min(timeout_ms, left_ms);
    }
    int pr = ::poll(fds, n, timeout_ms);
    if (pr < 0 && errno != EINTR) break;
    if (idx_cancel >= 0 && (fds[idx_cancel].revents & POLLIN)) {
      killed = true;
      IgnoreError(KillProcessGroup(pid), "a group that cannot be signalled is given up after wait_delay below");
      // Replaces a deadline set by the exit: with a delay of 5 s, an exit at 10 s and cancellation
      // at 12 s move it from 15 s to 17 s.
      give_up = Clock::now() + opts.wait_delay;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a closed write end can show up as POLLHUP alone, and
      // Drain must run to end the stream.
      if (idx_stream[i] >= 0 && fds[idx_stream[i]].revents) streams[i].Drain();
    }
    if (idx_pid >= 0 && (fds[idx_pid].revents & POLLIN)) reap(false);
    if (!pidfd.Valid()) reap(false);
    if (give_up && Clock::now() >= *give_up) {
      // Bounded wait over: whatever of the group still runs or holds the
      // streams is killed, and the streams are let go.
      IgnoreError(KillProcessGroup(pid), "the streams are let go whether or not the kill reached the group");
      if (!status) reap(true);
      for (auto& s : streams) {
        if (s.fd.Valid()) {
          s.Drain();
          s.fd.Reset();
          gave_up_on_io = true;
        }
      }
      break;
    }
  }
  // Only a failed poll arrives here without a status. A blocking reap sets one whether waitpid
  // succeeds or fails, so the dereference below has a value.
  if (!status) reap(true);
  // Strays of the group that outlived the leader with the streams closed
  // are left alone unless the caller's context ended.
  if (killed) IgnoreError(KillProcessGroup(pid), "strays are best effort; the leader is already reaped");

  int st = *status;
  if (WIFEXITED(st) && WEXITSTATUS(st) != 0) {
    res.err = Make<ExitError>(WEXITSTATUS(st), 0);
  } else if (WIFSIGNALED(st)) {
    res.err = Make<ExitError>(-1, WTERMSIG(st));
  } else if (gave_up_on_io && !killed) {
    res.err = New("wait delay expired before I/O complete");
  }
  return res;
}

}  // namespace base
