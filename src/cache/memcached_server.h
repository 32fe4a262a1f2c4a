// A memcached server on a loopback port for tests, stopped on destruction.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace cache::testing {

class MemcachedServer {
 public:
  static constexpr const char* kBinary = "/usr/bin/memcached";

  static bool Available() { return ::access(kBinary, X_OK) == 0; }

  // Starts the server; false when it did not come up.
  bool Start() {
    // A port of 0 means none could be picked, so no child is forked and pid_ stays -1.
    port_ = FreePort();
    if (port_ == 0) return false;
    std::string port = std::to_string(port_);
    pid_ = ::fork();
    // execl returns only on failure; _exit then ends the child at once, without running the test
    // program's exit handlers a second time.
    if (pid_ == 0) {
      ::execl(kBinary, kBinary, "-l", "127.0.0.1", "-p", port.c_str(), "-U", "0", "-u", "root", "-m", "16", "-t", "2",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0) return false;
    // Polls up to 200 times with 25 ms pauses, about 5 seconds in all.
    for (int i = 0; i < 200; ++i) {
      if (Reachable()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The child may still be running here; pid_ keeps it, so Stop or the destructor can end it.
    return false;
  }

  void Stop() {
    // kill with -1 would signal far more than one process, hence the guard. Resetting pid_ makes a
    // second Stop, such as the destructor's, do nothing.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  ~MemcachedServer() { Stop(); }

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Binding to port 0 lets the kernel choose; the socket is closed so the server can bind that
  // number.
  static int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
  }

  bool Reachable() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace cache::testing
