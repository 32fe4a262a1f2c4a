/*
 * Checks TLS settings before they are used: an optional CA and an optional client certificate with
 * its key, given either as file paths or as PEM text. CheckFiles and CheckPem apply the same rules
 * in the same order and report the first problem found. Both count CA certificates with one helper
 * and try the client pair in a throwaway OpenSSL context, so nothing loaded here outlives the
 * check.
 */
#include "tls/material.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tls {

// Binary mode keeps the bytes as they are. An empty file yields an empty string, not an error:
// copying nothing sets the fail bit on ss, while only f is tested.
base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::New("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return base::New("read " + path + ": " + std::strerror(errno));
  return ss.str();
}

int CountCertificates(const std::string& data) {
  BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  if (!bio) return 0;
  int n = 0;
  // Stops at the first block that cannot be read, so certificates after a broken one are not
  // counted. Text without a certificate gives 0.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++n;
    X509_free(x);
  }
  BIO_free(bio);
  // Even a normal end of input leaves an error in OpenSSL's per-thread queue, where it could be
  // mistaken for the failure of a later call.
  ERR_clear_error();
  return n;
}

namespace {

// Why a certificate and key pair cannot be used, or empty.
std::string PairProblem(const std::string& cert_file, const std::string& key_file) {
  // Reading both files first gives a missing or unreadable one a message with its path and system
  // error.
  for (const std::string* f : {&cert_file, &key_file}) {
    if (auto data = ReadFile(*f); !data.Ok()) return data.Error().Text();
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return "cannot create a TLS context";
  std::string why;
  // Loads the leaf and any intermediates that follow it in the file.
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    why = "failed to find any PEM data in certificate input";
  } else if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    why = "failed to find any PEM data in key input";
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    why = "private key does not match public key";
  }
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return why.empty() ? why : "tls: " + why;
}

// The same for a pair held in memory.
std::string PemPairProblem(const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return "cannot create a TLS context";
  BIO* cert_bio = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
  BIO* key_bio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  // Reads only the first certificate, the one the key has to match.
  X509* leaf = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* pkey = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  std::string why;
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf) != 1) {
    why = "failed to find any PEM data in certificate input";
  } else if (!pkey) {
    why = "failed to find any PEM data in key input";
  } else if (SSL_CTX_use_PrivateKey(ctx, pkey) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    // Setting the key can already fail on a mismatch with the loaded certificate, so both calls
    // share this message.
    why = "private key does not match public key";
  }
  // The context keeps its own references, so these are released here in every case; the free
  // functions accept null.
  EVP_PKEY_free(pkey);
  X509_free(leaf);
  BIO_free(key_bio);
  BIO_free(cert_bio);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return why.empty() ? why : "tls: " + why;
}

}  // namespace

// An empty string means not specified, so three empty ones pass. Certificate and key must come
// together.
base::Error CheckPem(const std::string& ca, const std::string& cert, const std::string& key) {
  if (!ca.empty() && CountCertificates(ca) == 0) return base::New("unable to use specified CA cert");
  if (!cert.empty() && key.empty()) return base::New("client cert specified without client key");
  if (!key.empty() && cert.empty()) return base::New("client key specified without client cert");
  if (!cert.empty()) {
    if (std::string why = PemPairProblem(cert, key); !why.empty()) {
      return base::New("unable to use specified client cert & key: " + why);
    }
  }
  return {};
}

base::Error CheckFiles(const std::string& ca_file, const std::string& cert_file, const std::string& key_file) {
  if (!ca_file.empty()) {
    auto data = ReadFile(ca_file);
    if (!data.Ok()) return base::New("unable to load specified CA cert " + ca_file + ": " + data.Error().Text());
    // A readable file without a certificate is an error too, for instance an empty one.
    if (CountCertificates(*data) == 0) return base::New("unable to use specified CA cert " + ca_file);
  }
  if (!cert_file.empty() && key_file.empty()) {
    return base::New("client cert file \"" + cert_file + "\" specified without client key file");
  }
  if (!key_file.empty() && cert_file.empty()) {
    return base::New("client key file \"" + key_file + "\" specified without client cert file");
  }
  if (!cert_file.empty()) {
    if (std::string why = PairProblem(cert_file, key_file); !why.empty()) {
      return base::New("unable to use specified client cert (" + cert_file + ") & key (" + key_file + "): " + why);
    }
  }
  return {};
}

}  // namespace tls
