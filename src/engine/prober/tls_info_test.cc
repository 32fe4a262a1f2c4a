/*
 * Checks the getters on hand-built TLSState values, without a connection. The certificates carry
 * just a serial and an end date, which is all that these getters read.
 */
#include "engine/prober/tls_info.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

namespace engine::prober {
namespace {

// not_after_offset is in seconds from now.
X509Ptr CertWith(long serial, long not_after_offset) {
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notAfter(x), not_after_offset);
  return X509Ptr(x, X509_free);
}

TEST(TLSInfo, Names) {
  EXPECT_EQ(GetTlsVersion(0x0300), "unknown");
  EXPECT_EQ(GetTlsVersion(0x0301), "TLS 1.0");
  EXPECT_EQ(GetTlsVersion(0x0304), "TLS 1.3");
  TLSState st;
  // A small id shows the zero padding to four digits.
  st.cipher_id = 0x00ff;
  EXPECT_EQ(GetTlsCipher(st), "0x00FF");
  st.cipher_name = "TLS_AES_128_GCM_SHA256";
  EXPECT_EQ(GetTlsCipher(st), "TLS_AES_128_GCM_SHA256");
}

TEST(TLSInfo, SerialNumbers) {
  TLSState st;
  st.peer_certificates = {CertWith(0x0102, 0)};
  EXPECT_EQ(GetSerialNumber(st), "0102");
  // Zero has no magnitude bytes, so its text is empty, not "00".
  st.peer_certificates = {CertWith(0, 0)};
  EXPECT_EQ(GetSerialNumber(st), "");
}

TEST(TLSInfo, Expiries) {
  TLSState st;
  EXPECT_EQ(GetEarliestCertExpiry(st), kZeroTimeUnix);
  EXPECT_EQ(GetLastChainExpiry(st), kZeroTimeUnix);
  auto soon = CertWith(1, 1000), later = CertWith(2, 5000), latest = CertWith(3, 9000);
  st.peer_certificates = {later, soon, latest};
  // The clock is read after the certificates were made, so the checks below allow two seconds of
  // drift.
  int64_t now = time(nullptr);
  EXPECT_NEAR(GetEarliestCertExpiry(st), now + 1000, 2);
  // Each chain counts by its earliest certificate; the latest chain wins.
  st.verified_chains = {{soon, latest}, {later, latest}};
  EXPECT_NEAR(GetLastChainExpiry(st), now + 5000, 2);
}

}  // namespace
}  // namespace engine::prober
