// A client TCP connection on our own sockets, optionally upgraded to TLS
// with OpenSSL, with a read/write deadline and cancellation by context.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/config/config.h"
#include "engine/prober/client.h"
#include "engine/prober/utils.h"

namespace engine::tcp {

using SSLCtxPtr = std::shared_ptr<SSL_CTX>;

// The PEM material a module's TLS settings name, read and checked: a client
// certificate needs its key and the reverse, a CA file must hold a
// certificate. Empty texts for what the settings leave out.
struct TLSMaterial {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};
base::Result<TLSMaterial> LoadTLSMaterial(const config::TLSConfig& cfg);

// The certificates of a PEM text, in order; empty when it holds none.
std::vector<prober::X509Ptr> ParsePEMCertificates(const std::string& pem);

// The OpenSSL client context for a module's TLS settings: CA file (else the
// system's roots), client certificate and key, verification switch. The
// texts of its errors are those operators know from the settings' other
// users.
base::Result<SSLCtxPtr> NewTLSClientContext(const config::TLSConfig& cfg);

// The name a handshake presents and verifies: the configured server name,
// else the host the target named.
inline const std::string& ServerNameFor(const config::TLSConfig& cfg, const std::string& host) {
  return cfg.server_name.empty() ? host : cfg.server_name;
}

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to ip:port, from local when given, until ctx ends (its
  // deadline, its cancellation). The connection stays bound to ctx: once it
  // ends, reads and writes fail.
  static base::Result<std::unique_ptr<Conn>> Dial(const base::ContextPtr& ctx, const prober::IPAddr& ip,
                                                  const std::string& port, const prober::IPAddr* local);

  // Bounds later reads, writes and handshakes; none without a deadline.
  void SetDeadline(std::optional<base::MonoTime> deadline);

  // Up to n bytes; 0 at the end of the input.
  base::Result<size_t> Read(char* buf, size_t n);
  base::Error Write(std::string_view data);

  // TLS client handshake over the connection; from then on reads and writes
  // are encrypted. server_name is sent as SNI unless it is an IP address,
  // and verified (as a name or as an IP address) unless verification is off.
  // alpn, when not empty, is offered in wire form.
  base::Error Handshake(const SSLCtxPtr& ctx, const std::string& server_name, bool verify, std::string_view alpn = {});

  // The facts of the last handshake.
  const prober::TLSState& TlsState() const { return tls_state_; }
  bool IsTls() const { return ssl_ != nullptr; }
  const std::string& LocalAddress() const { return local_; }
  const std::string& RemoteAddress() const { return remote_; }

 private:
  Conn() = default;
  // Waits until fd is ready for events or the deadline passes.
  base::Error Wait(short events, const char* op);
  base::Error OpError(const char* op, const std::string& why) const;
  base::Error Ended(const char* op) const;
  // errno of the last failed socket call under the TLS layers.
  int LowestErrno() const;
  std::optional<std::chrono::steady_clock::time_point> deadline_;

  struct Shared {
    std::mutex mu;
    int fd = -1;
    std::atomic<bool> cancelled{false};
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  int fd_ = -1;
  base::ContextPtr ctx_;
  base::CallbackHandle cancel_hook_;
  SSL* ssl_ = nullptr;                 // the outermost TLS layer
  std::vector<SSL*> lower_;            // the layers below it, innermost first
  const int* lowest_errno_ = nullptr;  // socket errno seen by the innermost layer
  short want_ = 0;                     // what the socket waits for when TLS would block
  prober::TLSState tls_state_;
  std::string local_, remote_;
};

}  // namespace engine::tcp
