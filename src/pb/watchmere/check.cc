/*
 * Derives a check's type, class and configuration version, and gives generic access to its
 * settings member. Several members can be set at once, so the order of testing decides:
 * CheckTypeOf and GetValue go through the same nine members in different orders and may pick
 * different ones. Class relies on Type and Type on CheckTypeOf, so the first two abort for a check
 * without settings, while CheckTypeOf and GetValue report that case to the caller.
 */
#include "pb/watchmere/check.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace watchmere {

namespace {

[[noreturn]] void Panic(const char* text) {
  std::fprintf(stderr, "panic: %s\n", text);
  std::abort();
}

}  // namespace

// Reordering these tests changes results: with ping and dns both set this gives dns, while
// GetValue gives ping.
std::optional<CheckType> CheckTypeOf(const CheckSettings& s) {
  if (s.has_dns()) return kCheckTypeDns;
  if (s.has_http()) return kCheckTypeHttp;
  if (s.has_ping()) return kCheckTypePing;
  if (s.has_tcp()) return kCheckTypeTcp;
  if (s.has_traceroute()) return kCheckTypeTraceroute;
  if (s.has_scripted()) return kCheckTypeScripted;
  if (s.has_multihttp()) return kCheckTypeMultiHttp;
  if (s.has_grpc()) return kCheckTypeGrpc;
  if (s.has_browser()) return kCheckTypeBrowser;
  return std::nullopt;
}

CheckType Type(const Check& check) {
  auto t = CheckTypeOf(check.settings());
  if (!t) Panic("unhandled check type");
  return *t;
}

CheckType Type(const AdHocCheck& check) {
  auto t = CheckTypeOf(check.settings());
  if (!t) Panic("unhandled check type");
  return *t;
}

CheckClass Class(const Check& check) { return Class(Type(check)); }

std::string ConfigVersion(const Check& check) {
  double ns = check.modified() * 1e9;
  // Converting a NaN or an out-of-range double to an integer is undefined;
  // pin those to fixed versions instead.
  if (std::isnan(ns)) return "0";
  // 2^63 is exact as a double but INT64_MAX is not, so the bound is 2^63 itself with >=. The lower
  // end, -2^63, does fit, hence the strict < below.
  if (ns >= 9223372036854775808.0) return std::to_string(INT64_MAX);
  if (ns < -9223372036854775808.0) return std::to_string(INT64_MIN);
  return std::to_string(static_cast<int64_t>(ns));
}

const google::protobuf::Message* GetValue(const CheckSettings& s) {
  if (s.has_ping()) return &s.ping();
  if (s.has_http()) return &s.http();
  if (s.has_dns()) return &s.dns();
  if (s.has_tcp()) return &s.tcp();
  if (s.has_traceroute()) return &s.traceroute();
  if (s.has_scripted()) return &s.scripted();
  if (s.has_multihttp()) return &s.multihttp();
  if (s.has_grpc()) return &s.grpc();
  if (s.has_browser()) return &s.browser();
  return nullptr;
}

bool SetValue(CheckSettings* s, const google::protobuf::Message& value) {
  const auto* d = value.GetDescriptor();
  // Copy through the concrete type so the stored member is a real instance.
  auto store = [&](auto* member) {
    // CopyFrom clears the member first, so nothing of its earlier value remains.
    member->CopyFrom(value);
    return true;
  };
  // A mutable accessor marks its member as set, even for an empty value, so it is called only once
  // the type has matched.
  if (d == PingSettings::descriptor()) return store(s->mutable_ping());
  if (d == HttpSettings::descriptor()) return store(s->mutable_http());
  if (d == DnsSettings::descriptor()) return store(s->mutable_dns());
  if (d == TcpSettings::descriptor()) return store(s->mutable_tcp());
  if (d == TracerouteSettings::descriptor()) return store(s->mutable_traceroute());
  if (d == ScriptedSettings::descriptor()) return store(s->mutable_scripted());
  if (d == MultiHttpSettings::descriptor()) return store(s->mutable_multihttp());
  if (d == GrpcSettings::descriptor()) return store(s->mutable_grpc());
  if (d == BrowserSettings::descriptor()) return store(s->mutable_browser());
  return false;
}

}  // namespace watchmere
