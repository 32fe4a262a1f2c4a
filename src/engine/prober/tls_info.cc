/*
 * Turns the outcome of a TLS handshake into plain facts and those into gauges. TLSStateOf copies
 * version, cipher and certificates out of a live SSL into a TLSState with its own certificate
 * references, so the getters work on that state without touching the connection. SetTLSMetrics
 * calls the getters and writes their results to a MetricSet. Without certificates the text facts
 * are empty and the expiries are kZeroTimeUnix, so the requested gauges are still set.
 */
#include "engine/prober/tls_info.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>

namespace engine::prober {
namespace {

// The date is broken down as UTC and put together again with timegm, so the local time zone has no
// part in it. On false *out is left unset, and the callers skip that certificate.
bool NotAfter(X509* cert, int64_t* out) {
  const ASN1_TIME* t = X509_get0_notAfter(cert);
  if (!t) return false;
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return false;
  *out = static_cast<int64_t>(timegm(&tm));
  return true;
}

// Clearing ASN1_STRFLGS_ESC_MSB keeps non-ASCII characters as UTF-8 bytes instead of backslash
// escapes.
std::string NameString(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The copy must be made before BIO_free, because data points into the BIO's own memory.
  std::string s(data, n > 0 ? n : 0);
  BIO_free(bio);
  return s;
}

// Joins the names with commas in certificate order. Other kinds of entry, such as IP addresses,
// are skipped, and a certificate without the extension gives "".
std::string DNSNames(X509* cert) {
  std::string out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != GEN_DNS) continue;
    // The length comes from the ASN.1 string, since its bytes need not end in NUL.
    const unsigned char* d = ASN1_STRING_get0_data(gn->d.dNSName);
    int len = ASN1_STRING_length(gn->d.dNSName);
    if (!out.empty()) out += ",";
    out.append(reinterpret_cast<const char*>(d), len);
  }
  GENERAL_NAMES_free(names);
  return out;
}

}  // namespace

// Takes the minimum over the certificates whose date can be read. The found flag marks "nothing
// yet", so 0 needs no special meaning as a time.
int64_t GetEarliestCertExpiry(const TLSState& state) {
  bool found = false;
  int64_t earliest = 0;
  for (const auto& cert : state.peer_certificates) {
    int64_t t;
    if (!NotAfter(cert.get(), &t)) continue;
    if (!found || t < earliest) earliest = t;
    found = true;
  }
  return found ? earliest : kZeroTimeUnix;
}

// The maximum over the chains of each chain's minimum. Chains expiring at {1000, 9000} and {5000,
// 9000} count as 1000 and 5000, so the result is 5000.
int64_t GetLastChainExpiry(const TLSState& state) {
  bool any = false;
  int64_t last = kZeroTimeUnix;
  for (const auto& chain : state.verified_chains) {
    bool found = false;
    int64_t earliest = 0;
    for (const auto& cert : chain) {
      int64_t t;
      if (!NotAfter(cert.get(), &t)) continue;
      if (!found || t < earliest) earliest = t;
      found = true;
    }
    // A chain with no readable date still takes part, as the zero time, and loses to a chain with
    // a later date.
    int64_t chain_expiry = found ? earliest : kZeroTimeUnix;
    if (!any || chain_expiry > last) last = chain_expiry;
    any = true;
  }
  return last;
}

// SHA-256 over the DER form of the first peer certificate, as 64 lowercase hex digits.
std::string GetFingerprint(const TLSState& state) {
  if (state.peer_certificates.empty()) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(state.peer_certificates[0].get(), EVP_sha256(), md, &n);
  std::string out;
  // Two hex digits and the closing NUL that snprintf writes.
  char buf[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

// Prints the big-endian magnitude with two digits per byte, so 0x0102 gives "0102" with its
// leading zero. A serial of zero has no bytes and gives "".
std::string GetSerialNumber(const TLSState& state) {
  if (state.peer_certificates.empty()) return "";
  const ASN1_INTEGER* serial = X509_get0_serialNumber(state.peer_certificates[0].get());
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (!bn) return "";
  std::vector<unsigned char> bytes(BN_num_bytes(bn));
  BN_bn2bin(bn, bytes.data());
  BN_free(bn);
  std::string out;
  char buf[3];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// Takes the protocol number as SSL_version reports it. 0x0300 (SSL 3.0) falls to "unknown".
std::string GetTlsVersion(int version) {
  switch (version) {
    case 0x0301:
      return "TLS 1.0";
    case 0x0302:
      return "TLS 1.1";
    case 0x0303:
      return "TLS 1.2";
    case 0x0304:
      return "TLS 1.3";
    default:
      return "unknown";
  }
}

std::string GetTlsCipher(const TLSState& state) {
  if (!state.cipher_name.empty()) return state.cipher_name;
  char buf[8];
  // Used when OpenSSL has no standard name: 0x00ff becomes "0x00FF", six characters and a NUL.
  std::snprintf(buf, sizeof buf, "0x%04X", state.cipher_id);
  return buf;
}

TLSState TLSStateOf(SSL* ssl, bool verified) {
  // The SSL getters below lend their certificates. Taking a reference for each lets the state
  // outlive ssl, and X509Ptr gives that reference back.
  auto own = [](X509* cert) {
    X509_up_ref(cert);
    return X509Ptr(cert, X509_free);
  };
  TLSState st;
  st.version = SSL_version(ssl);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) {
    st.cipher_id = SSL_CIPHER_get_protocol_id(c);
    if (const char* n = SSL_CIPHER_standard_name(c)) st.cipher_name = n;
  }
  // On the client side this chain starts with the leaf, which is why the getters read index 0.
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) st.peer_certificates.push_back(own(sk_X509_value(chain, i)));
  }
  // Both conditions count: the flag says that the caller asked for verification, the result that
  // it succeeded. OpenSSL also reports X509_V_OK when the peer sent no certificate, hence the test
  // for an empty chain below.
  if (verified && SSL_get_verify_result(ssl) == X509_V_OK) {
    if (STACK_OF(X509)* vchain = SSL_get0_verified_chain(ssl)) {
      std::vector<X509Ptr> v;
      for (int i = 0; i < sk_X509_num(vchain); ++i) v.push_back(own(sk_X509_value(vchain, i)));
      if (!v.empty()) st.verified_chains.push_back(std::move(v));
    }
  }
  return st;
}

// Works in two steps for each gauge: find or register the family, then set its value. Looking it
// up first lets a second handshake of the same probe reuse the family.
void SetTLSMetrics(const TLSState& state, MetricSet& metrics, std::initializer_list<TLSGauge> gauges) {
  for (TLSGauge g : gauges) {
    GaugeFamily* f = nullptr;
    std::string_view name;
    switch (g) {
      case TLSGauge::kEarliestCertExpiry:
        name = "probe_ssl_earliest_cert_expiry";
        if (!(f = metrics.Find(name))) f = &metrics.Register(name, "Returns last SSL chain expiry in unixtime");
        break;
      case TLSGauge::kVersion:
        name = "probe_tls_version_info";
        if (!(f = metrics.Find(name))) {
          f = &metrics.Register(name, "Returns the TLS version used or NaN when unknown", {"version"});
        }
        break;
      case TLSGauge::kCipher:
        name = "probe_tls_cipher_info";
        if (!(f = metrics.Find(name))) {
          f = &metrics.Register(name, "Returns the TLS cipher negotiated during handshake", {"cipher"});
        }
        break;
      case TLSGauge::kLastChainExpiry:
        name = "probe_ssl_last_chain_expiry_timestamp_seconds";
        if (!(f = metrics.Find(name))) f = &metrics.Register(name, "Returns last SSL chain expiry in timestamp");
        break;
      case TLSGauge::kLastChainInfo:
        name = "probe_ssl_last_chain_info";
        if (!(f = metrics.Find(name))) {
          f = &metrics.Register(name, "Contains SSL leaf certificate information",
                                {"fingerprint_sha256", "subject", "issuer", "subjectalternative", "serialnumber"});
        }
        break;
    }
    // A later handshake's series replace the earlier one's.
    if (!f->label_names.empty()) f->samples.clear();
    // A gauge without labels overwrites sample 0 and relies on registration having created it. A
    // labelled one has just been emptied, so With leaves exactly one series, that of this
    // handshake.
    switch (g) {
      case TLSGauge::kEarliestCertExpiry:
        f->samples.at(0).value = static_cast<double>(GetEarliestCertExpiry(state));
        break;
      case TLSGauge::kVersion:
        metrics.With(name, {GetTlsVersion(state.version)}) = 1;
        break;
      case TLSGauge::kCipher:
        metrics.With(name, {GetTlsCipher(state)}) = 1;
        break;
      case TLSGauge::kLastChainExpiry:
        f->samples.at(0).value = static_cast<double>(GetLastChainExpiry(state));
        break;
      case TLSGauge::kLastChainInfo: {
        // Without a peer certificate all five labels are empty and the series is still set to 1.
        std::string subject, issuer, sans;
        if (!state.peer_certificates.empty()) {
          X509* leaf = state.peer_certificates[0].get();
          subject = NameString(X509_get_subject_name(leaf));
          issuer = NameString(X509_get_issuer_name(leaf));
          sans = DNSNames(leaf);
        }
        metrics.With(name, {GetFingerprint(state), subject, issuer, sans, GetSerialNumber(state)}) = 1;
        break;
      }
    }
  }
}

void SetTLSMetrics(const TLSState& state, MetricSet& metrics) {
  SetTLSMetrics(state, metrics,
                {TLSGauge::kEarliestCertExpiry, TLSGauge::kVersion, TLSGauge::kCipher, TLSGauge::kLastChainExpiry,
                 TLSGauge::kLastChainInfo});
}

}  // namespace engine::prober
