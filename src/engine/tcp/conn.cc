/*
 * Dials a TCP connection and moves bytes over it, plain or through nested TLS sessions, within a
 * deadline and a context. The socket does not block: Read, Write and Handshake try their call and,
 * when it would block, let Wait poll before they try again. Handshake stacks a new SSL on the
 * current transport through a BIO whose Layer leads to the socket or to the session below. The
 * cancel callback reaches the socket through shared_ and shuts it down, which wakes a waiting
 * poll. NewTLSClientContext builds the context that Handshake takes.
 */
#include "engine/tcp/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/prober/tls_info.h"

namespace engine::tcp {
namespace {

// Go's wording for the conditions probe logs have always shown.
std::string ErrnoText(int err) {
  // Lowers the first letter: "Connection refused" becomes "connection refused".
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Reports the oldest queued error and drops the rest, so they are not blamed on a later call.
std::string SslErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unexpected EOF";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  // "error:0A000086:SSL routines::certificate verify failed" -> the reason.
  std::string s = buf;
  if (auto p = s.rfind(':'); p != std::string::npos) s = s.substr(p + 1);
  return s;
}

// A colon marks IPv6: "::1" becomes "[::1]", so that a port can follow without ambiguity.
std::string Bracket(const std::string& addr) { return addr.find(':') != std::string::npos ? "[" + addr + "]" : addr; }

// Handshake uses this to choose between checking an IP address and a host name. The buffer has
// room for the larger of the two forms.
bool IsIPLiteral(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Returns the length of the part in use, which bind and connect need. A mapped IPv4 address
// becomes a plain AF_INET one.
socklen_t ToSockaddr(const prober::IPAddr& ip, uint16_t port, sockaddr_storage* out) {
  std::memset(out, 0, sizeof *out);
  if (ip.Is4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(out);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::memcpy(&sa->sin_addr, ip.bytes.data() + 12, 4);
    return sizeof *sa;
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(out);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(port);
  std::memcpy(&sa->sin6_addr, ip.bytes.data(), 16);
  if (!ip.zone.empty()) {
    // A zone made of digits is an interface index, so "2" gives 2. For "eth0" strtoul stops at
    // once, *end is not NUL, and the name is looked up.
    char* end = nullptr;
    unsigned long idx = std::strtoul(ip.zone.c_str(), &end, 10);
    sa->sin6_scope_id = (end && *end == '\0') ? static_cast<uint32_t>(idx) : if_nametoindex(ip.zone.c_str());
  }
  return sizeof *sa;
}

// Handles the two families that ToSockaddr produces; whatever is not AF_INET is read as IPv6.
std::string SockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(sa->sin_port));
  }
  const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(sa->sin6_port));
}

// A decimal port or a service name.
base::Result<uint16_t> ParsePort(const std::string& port) {
  // The limit of five digits keeps stoul in range. "70000" gets in here but exceeds 65535 and ends
  // as an invalid port; "http" goes to the service table below.
  if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos) {
    unsigned long v = std::stoul(port);
    if (v <= 65535) return static_cast<uint16_t>(v);
  } else if (!port.empty()) {
    servent se;
    servent* res = nullptr;
    char buf[1024];
    if (getservbyname_r(port.c_str(), "tcp", &se, buf, sizeof buf, &res) == 0 && res) {
      // s_port is in network byte order.
      return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(res->s_port)));
    }
    return base::New("lookup tcp/" + port + ": unknown port");
  }
  return base::New("invalid port " + port);
}

std::string ReadWholeFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One layer of a connection as OpenSSL's BIO sees it: the socket itself or
// the TLS layer below (TLS from the start, then STARTTLS, nests one session
// in the other). Socket writes never raise SIGPIPE.
struct Layer {
  int fd = -1;
  // Borrowed: Conn owns the session. Null means that this layer talks to the socket.
  SSL* below = nullptr;
  short* want = nullptr;  // what the socket waits for when a call would block
  // Stays 0 while no socket call has failed hard, which is how the callers tell an end of input
  // from an error.
  int sys_errno = 0;
};

// Follows the BIO contract: a byte count, or -1 with the retry flag when the call would block, or
// -1 without it on failure. The flags are cleared first, since a stale one would make a hard
// failure look like a retry.
int LayerWrite(BIO* b, const char* data, int len) {
  auto* l = static_cast<Layer*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!l->below) {
    for (;;) {
      ssize_t n = send(l->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<int>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        *l->want = POLLOUT;
        BIO_set_retry_write(b);
        return -1;
      }
      l->sys_errno = errno;
      return -1;
    }
  }
  size_t n = 0;
  // Writes into the session below, which encrypts again and sends through its own Layer, down to
  // the socket.
  int rc = SSL_write_ex(l->below, data, static_cast<size_t>(len), &n);
  if (rc == 1) return static_cast<int>(n);
  int e = SSL_get_error(l->below, rc);
  // The session below may be waiting to read, yet the layer above just needs to hear "retry". The
  // real direction is in *want, set by the layer on the socket.
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    BIO_set_retry_write(b);
    return -1;
  }
  return -1;
}

// The counterpart of LayerWrite; here 0 means the end of input.
int LayerRead(BIO* b, char* out, int len) {
  auto* l = static_cast<Layer*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!l->below) {
    for (;;) {
      ssize_t n = recv(l->fd, out, static_cast<size_t>(len), 0);
      if (n >= 0) return static_cast<int>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        *l->want = POLLIN;
        BIO_set_retry_read(b);
        return -1;
      }
      l->sys_errno = errno;
      return -1;
    }
  }
  size_t n = 0;
  int rc = SSL_read_ex(l->below, out, static_cast<size_t>(len), &n);
  if (rc == 1) return static_cast<int>(n);
  int e = SSL_get_error(l->below, rc);
  // A close_notify in the session below is the end of input for the one above.
  if (e == SSL_ERROR_ZERO_RETURN) return 0;
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    BIO_set_retry_read(b);
    return -1;
  }
  return -1;
}

// OpenSSL flushes the BIO during a handshake and takes a failure as an error. Nothing is buffered
// here, so flushing reports success.
long LayerCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// Runs when SSL_free drops the BIO. It deletes the Layer but neither the session below nor the
// descriptor, which belong to Conn.
int LayerDestroy(BIO* b) {
  delete static_cast<Layer*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

const BIO_METHOD* LayerMethod() {
  // Built once, on first use, and then shared by all connections; static initialization makes that
  // work across threads.
  static const BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "wm-tcp-layer");
    BIO_meth_set_write(meth, LayerWrite);
    BIO_meth_set_read(meth, LayerRead);
    BIO_meth_set_ctrl(meth, LayerCtrl);
    BIO_meth_set_destroy(meth, LayerDestroy);
    return meth;
  }();
  return m;
}

}  // namespace

// The certificates of a PEM text; empty when it holds none.
std::vector<prober::X509Ptr> ParsePEMCertificates(const std::string& pem) {
  std::vector<prober::X509Ptr> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(cert, X509_free);
  BIO_free(bio);
  // The loop ends when a read fails, also at the plain end of the text, and that failure leaves an
  // entry in the error queue.
  ERR_clear_error();
  return out;
}

// Certificate and key must be given together. The CA file must hold at least one readable
// certificate, while the client pair is just read here; NewTLSClientContext finds out whether the
// two match.
base::Result<TLSMaterial> LoadTLSMaterial(const config::TLSConfig& cfg) {
  if (!cfg.cert_file.empty() && cfg.key_file.empty()) {
    return base::New("client cert file \"" + cfg.cert_file + "\" specified without client key file");
  }
  if (!cfg.key_file.empty() && cfg.cert_file.empty()) {
    return base::New("client key file \"" + cfg.key_file + "\" specified without client cert file");
  }
  TLSMaterial m;
  if (!cfg.ca_file.empty()) {
    bool ok = false;
    m.ca_pem = ReadWholeFile(cfg.ca_file, &ok);
    if (!ok) return base::New("unable to load specified CA cert " + cfg.ca_file + ": " + ErrnoText(errno));
    if (ParsePEMCertificates(m.ca_pem).empty()) return base::New("unable to use specified CA cert " + cfg.ca_file);
  }
  if (!cfg.cert_file.empty()) {
    bool cert_ok = false, key_ok = false;
    m.cert_pem = ReadWholeFile(cfg.cert_file, &cert_ok);
    m.key_pem = ReadWholeFile(cfg.key_file, &key_ok);
    if (!cert_ok || !key_ok) {
      return base::New("unable to use specified client cert (" + cfg.cert_file + ") & key (" + cfg.key_file +
                       "): " + ErrnoText(errno));
    }
  }
  return m;
}

base::Result<SSLCtxPtr> NewTLSClientContext(const config::TLSConfig& cfg) {
  auto material = LoadTLSMaterial(cfg);
  if (!material.Ok()) return material.Error();
  SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return base::New("creating TLS context: " + SslErrorText());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A peer that closes without close_notify ends the input like any other
  // end of input.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Handshakes made with this context leave no sessions in its cache.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // A configured CA file takes the place of the system's store and is not added to it.
  if (!material->ca_pem.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    // The store takes its own reference, so the parsed certificates may go at the end of the loop.
    for (const auto& cert : ParsePEMCertificates(material->ca_pem)) X509_STORE_add_cert(store, cert.get());
    ERR_clear_error();
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    // Missing default paths are not fatal here, since a connection without verification does not
    // need them.
    ERR_clear_error();
  }
  if (!cfg.cert_file.empty()) {
    // The order matters: the key is checked against the certificate that was loaded before it.
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cfg.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), cfg.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
      return base::New("unable to use specified client cert (" + cfg.cert_file + ") & key (" + cfg.key_file +
                       "): " + SslErrorText());
    }
  }
  return ctx;
}

// Releases the cancel hook first, which waits for a running callback, then the TLS sessions, and
// closes the socket last.
Conn::~Conn() {
  cancel_hook_ = base::CallbackHandle();
  if (ssl_) {
    // The layers are freed outermost first; each layer's BIO holds the one below.
    SSL_free(ssl_);
  }
  // Goes from the newest session to the oldest, because each one's Layer still points to the one
  // before it.
  for (auto it = lower_.rbegin(); it != lower_.rend(); ++it) SSL_free(*it);
  // Closing and clearing fd under one lock keeps the callback from shutting down a descriptor
  // number that was already reused.
  std::lock_guard<std::mutex> l(shared_->mu);
  if (fd_ >= 0) close(fd_);
  shared_->fd = -1;
}

void Conn::SetDeadline(std::optional<base::MonoTime> deadline) { deadline_ = deadline; }

base::Error Conn::OpError(const char* op, const std::string& why) const {
  return base::New(std::string(op) + " tcp " + local_ + "->" + remote_ + ": " + why);
}

base::Error Conn::Ended(const char* op) const {
  auto err = ctx_->Err();
  // Without a context error the connection's own deadline is taken as the cause.
  bool timeout = !err || base::Is(err, base::DeadlineExceeded());
  return OpError(op, timeout ? "i/o timeout" : "operation was canceled");
}

// Returns without error once the socket is worth another try. Events such as POLLHUP or POLLERR
// count too: the caller's next socket call then reports the actual state.
base::Error Conn::Wait(short events, const char* op) {
  for (;;) {
    {
      // Read on each round. A cancel during poll shuts the socket down, so poll returns and the
      // caller's retry meets the closed socket.
      std::lock_guard<std::mutex> l(shared_->mu);
      if (shared_->cancelled) return Ended(op);
    }
    int timeout_ms = -1;
    if (deadline_) {
      auto left = *deadline_ - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return OpError(op, "i/o timeout");
      // Rounds up: with 0.4 ms left, rounding down would give 0 and the loop would spin until the
      // deadline.
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd p{fd_, events, 0};
    int rc = poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return OpError(op, ErrnoText(errno));
    if (rc == 0) continue;  // the deadline is checked at the top
    return {};
  }
}

// The Conn exists before the socket does, so after fd_ is set each failing return closes it
// through the destructor.
base::Result<std::unique_ptr<Conn>> Conn::Dial(const base::ContextPtr& ctx, const prober::IPAddr& ip,
                                               const std::string& port, const prober::IPAddr* local) {
  std::unique_ptr<Conn> c(new Conn());
  c->ctx_ = ctx;
  const std::string addr = Bracket(ip.String()) + ":" + port;
  auto fail = [&](const std::string& why) { return base::New("dial tcp " + addr + ": " + why); };
  auto p = ParsePort(port);
  if (!p.Ok()) return fail(p.Error().Text());
  // A socket has one family, so an IPv4 source cannot be bound for an IPv6 target.
  if (local && local->Is4() != ip.Is4()) return fail("mismatched local address type");
  if (auto e = ctx->Err()) {
    return fail(base::Is(e, base::DeadlineExceeded()) ? "i/o timeout" : "operation was canceled");
  }
  sockaddr_storage sa;
  socklen_t len = ToSockaddr(ip, *p, &sa);
  int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + ErrnoText(errno));
  c->fd_ = fd;
  c->shared_->fd = fd;
  c->remote_ = addr;
  if (local) {
    sockaddr_storage la;
    // Port 0 lets the kernel choose the source port.
    socklen_t llen = ToSockaddr(*local, 0, &la);
    if (bind(fd, reinterpret_cast<sockaddr*>(&la), llen) != 0) return fail("bind: " + ErrnoText(errno));
  }
  // Captures the shared state and not the Conn. It is registered after shared_->fd is set, so a
  // context that has just ended finds a socket to shut down.
  c->cancel_hook_ = ctx->OnCancel([shared = c->shared_] {
    std::lock_guard<std::mutex> l(shared->mu);
    shared->cancelled = true;
    if (shared->fd >= 0) shutdown(shared->fd, SHUT_RDWR);
  });
  c->SetDeadline(ctx->Deadline());
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    if (errno != EINPROGRESS) return fail("connect: " + ErrnoText(errno));
    if (auto e = c->Wait(POLLOUT, "dial")) {
      auto err = ctx->Err();
      bool cancelled = err && !base::Is(err, base::DeadlineExceeded());
      return fail(cancelled ? "operation was canceled" : "i/o timeout");
    }
    // A refused connection makes the socket writable as well, so only SO_ERROR tells whether the
    // connect succeeded.
    int soerr = 0;
    socklen_t slen = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &slen);
    if (soerr != 0) return fail("connect: " + ErrnoText(soerr));
  }
  // The context's deadline bounds just the dial; later calls have none until SetDeadline is
  // called. The cancel hook stays in place.
  c->deadline_.reset();
  sockaddr_storage mine;
  socklen_t mlen = sizeof mine;
  // Known only now, since the kernel picks the port and often the address. OpError puts it into
  // later messages.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mlen) == 0) c->local_ = SockaddrText(mine);
  return c;
}

// Returns as soon as some bytes are there, which may be fewer than n. A count of 0 means the end
// of input.
base::Result<size_t> Conn::Read(char* buf, size_t n) {
  for (;;) {
    if (ssl_) {
      size_t got = 0;
      // SSL_get_error also looks at the thread's error queue, so a leftover entry would turn a
      // plain wait into a failure.
      ERR_clear_error();
      int rc = SSL_read_ex(ssl_, buf, n, &got);
      if (rc == 1) return got;
      int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        // want_ need not be POLLIN: a TLS read may have to send first, and the layer on the socket
        // noted which event it needs.
        if (auto err = Wait(want_, "read")) return err;
        continue;
      }
      if (shared_->cancelled) return Ended("read");
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        // An empty queue means that the socket failed and not TLS. The errno was saved in the
        // lowest layer, since the global one may have changed on the way up.
        int se = LowestErrno();
        if (se == 0) return size_t{0};
        return OpError("read", ErrnoText(se));
      }
      return OpError("read", "tls: " + SslErrorText());
    }
    ssize_t r = recv(fd_, buf, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) {
      // A shutdown by the cancel callback also reads as 0, so the flag tells it from a close by
      // the peer.
      if (shared_->cancelled) return Ended("read");
      return size_t{0};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto err = Wait(POLLIN, "read")) return err;
      continue;
    }
    if (shared_->cancelled) return Ended("read");
    return OpError("read", ErrnoText(errno));
  }
}

// Loops until all of data is sent, and empty data succeeds without a call. After an error a first
// part may already have gone out.
base::Error Conn::Write(std::string_view data) {
  while (!data.empty()) {
    if (ssl_) {
      size_t put = 0;
      ERR_clear_error();
      // OpenSSL wants a retried write to repeat the same data. That holds here because data moves
      // on only after a success.
      int rc = SSL_write_ex(ssl_, data.data(), data.size(), &put);
      if (rc == 1) {
        data.remove_prefix(put);
        continue;
      }
      int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (auto err = Wait(want_, "write")) return err;
        continue;
      }
      if (shared_->cancelled) return Ended("write");
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return OpError("write", ErrnoText(LowestErrno()));
      return OpError("write", "tls: " + SslErrorText());
    }
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto err = Wait(POLLOUT, "write")) return err;
      continue;
    }
    if (shared_->cancelled) return Ended("write");
    return OpError("write", ErrnoText(errno));
  }
  return {};
}

// The errno kept by the layer that owns the socket, however many sessions are stacked on it; 0
// before the first handshake.
int Conn::LowestErrno() const { return lowest_errno_ ? *lowest_errno_ : 0; }

// Runs a client handshake over the current transport: the socket at first, the present session
// when called again. ssl_ changes only on success; on failure the new SSL is freed and the
// connection keeps the session it had.
base::Error Conn::Handshake(const SSLCtxPtr& ctx, const std::string& server_name, bool verify, std::string_view alpn) {
  SSL* ssl = SSL_new(ctx.get());
  if (!ssl) return base::New("tls: " + SslErrorText());
  auto* layer = new Layer();
  layer->fd = fd_;
  layer->below = ssl_;
  // All layers share this one field, so the layer that meets a blocked socket tells Wait what to
  // poll for.
  layer->want = &want_;
  BIO* bio = BIO_new(LayerMethod());
  BIO_set_data(bio, layer);
  BIO_set_init(bio, 1);
  // Reading and writing use the same BIO, whose single reference passes to ssl. From here on
  // SSL_free(ssl) also deletes layer.
  SSL_set_bio(ssl, bio, bio);
  const bool is_ip = IsIPLiteral(server_name);
  // The server name extension carries host names, not IP addresses.
  if (!is_ip && !server_name.empty()) SSL_set_tlsext_host_name(ssl, server_name.c_str());
  if (verify) {
    // With no name to compare, a certificate for any host would do, so this is refused before a
    // byte is sent.
    if (server_name.empty()) {
      SSL_free(ssl);
      return base::New("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
    }
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str());
    } else {
      // A '*' must stand for a whole label: "*.example.com" can match, "w*.example.com" cannot.
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, server_name.c_str());
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  }
  if (!alpn.empty()) {
    // alpn must already be in wire form, each protocol preceded by its length in one byte: "h2" is
    // the byte 2, then h and 2.
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size()));
  }
  SSL_set_connect_state(ssl);
  for (;;) {
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl);
    if (rc == 1) break;
    int e = SSL_get_error(ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto err = Wait(want_, "read")) {
        SSL_free(ssl);
        return err;
      }
      continue;
    }
    std::string why;
    // Read before SSL_free, like everything else that the message needs from ssl or layer.
    long vr = SSL_get_verify_result(ssl);
    if (shared_->cancelled) {
      SSL_free(ssl);
      return Ended("read");
    }
    // Comes before the general TLS text because it names what is wrong with the certificate, such
    // as an expired one.
    if (verify && vr != X509_V_OK) {
      why = "tls: failed to verify certificate: x509: " + std::string(X509_verify_cert_error_string(vr));
      ERR_clear_error();
    } else if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      // In a first handshake lowest_errno_ is not set yet, so this layer's own value is used; a
      // nested one asks the layer on the socket.
      int se = layer->below ? LowestErrno() : layer->sys_errno;
      why = se ? ErrnoText(se) : "EOF";
    } else {
      why = "tls: " + SslErrorText();
    }
    SSL_free(ssl);
    return base::New(why);
  }
  // The old session stays alive as the transport of the new one, until the destructor frees it.
  if (ssl_) lower_.push_back(ssl_);
  ssl_ = ssl;
  // Set by the first handshake alone, whose layer sits on the socket. The pointer stays good
  // because that session lives as long as the Conn.
  if (!lowest_errno_) lowest_errno_ = &layer->sys_errno;
  tls_state_ = prober::TLSStateOf(ssl, verify);
  return {};
}

}  // namespace engine::tcp
