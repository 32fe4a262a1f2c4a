/*
 * Turns enumeration values into text and JSON and back, mostly by lookup in tables built from the
 * protobuf descriptors. The public overloads are thin: the argument type picks the enumeration,
 * and a shared template does the work with that enumeration's table and error. Reading goes the
 * other way, from raw JSON through unquoting to a search by name, and the target is written only
 * on success. CheckType has no descriptor, so its names, range test and class mapping are kept by
 * hand here and must change together with the enum.
 */
#include "pb/watchmere/enums.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/strings.h"
#include "base/utf8.h"

namespace watchmere {

namespace {

// If several names share one number, the result is the one declared first, because EnumNames fills
// its table with emplace, which keeps the earlier entry.
template <typename E>
std::string NameOrDecimal(E v) {
  auto [name, found] = LookupValue(EnumNames<E>(), static_cast<int32_t>(v));
  return found ? name : std::to_string(static_cast<int32_t>(v));
}

// Like NameOrDecimal, but an unnamed 42 with type "Foo" gives "Foo(42)". The caller passes the
// type name as text, so it has to be kept in step with the enumeration.
template <typename E>
std::string NameOrTyped(E v, std::string_view type) {
  auto [name, found] = LookupValue(EnumNames<E>(), static_cast<int32_t>(v));
  if (found) return name;
  return std::string(type) + "(" + std::to_string(static_cast<int32_t>(v)) + ")";
}

template <typename E>
bool Named(E v) {
  return EnumNames<E>().count(static_cast<int32_t>(v)) != 0;
}

template <typename E>
base::Result<std::string> MarshalName(E v, const base::Error& invalid) {
  auto [name, found] = LookupValue(EnumNames<E>(), static_cast<int32_t>(v));
  if (!found) return invalid;
  // Protobuf enum names are plain identifiers, so nothing in them needs escaping.
  return "\"" + name + "\"";
}

// The cast is reached only with a number from the table or with the 0 that LookupString gives for
// empty input.
template <typename E>
base::Error UnmarshalName(std::string_view json, E* v, const base::Error& invalid) {
  auto [value, found] = LookupString(json, EnumValues<E>());
  if (!found) return invalid;
  *v = static_cast<E>(value);
  return {};
}

// Gives -1 for a character that is not a hex digit, which callers must test before converting to
// unsigned.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unquotes a double-quoted text with backslash escapes (\a \b \f \n \r \t \v
// \\ \" \xHH \ooo \uHHHH \UHHHHHHHH). False for anything that is not one
// complete quoted text.
bool Unquote(std::string_view s, std::string* out) {
  // The length test comes first because a lone quote would pass as both front and back.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  s = s.substr(1, s.size() - 2);
  out->clear();
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    // With the outer quotes removed, a bare quote here means the text ended early, as in "a"b".
    if (c == '"' || c == '\n') return false;
    if (c != '\\') {
      out->push_back(c);
      ++i;
      continue;
    }
    // A backslash at the very end had escaped the closing quote, so the text is incomplete.
    if (++i >= s.size()) return false;
    char e = s[i++];
    switch (e) {
      case 'a':
        out->push_back('\a');
        break;
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'v':
        out->push_back('\v');
        break;
      case '\\':
        out->push_back('\\');
        break;
      case '"':
        out->push_back('"');
        break;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        // Checked before the loop so that s[i + k] stays inside the text.
        if (i + n > s.size()) return false;
        uint32_t r = 0;
        for (size_t k = 0; k < n; ++k) {
          int d = HexDigit(s[i + k]);
          if (d < 0) return false;
          // Eight hex digits fill 32 bits exactly, so r cannot overflow.
          r = r * 16 + static_cast<uint32_t>(d);
        }
        i += n;
        if (e == 'x') {
          out->push_back(static_cast<char>(r));
        } else {
          // Surrogate halves and numbers beyond the Unicode range are not characters.
          if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
          base::AppendRune(out, r);
        }
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        // The first octal digit is already in e, so two more must follow.
        if (i + 2 > s.size()) return false;
        uint32_t r = static_cast<uint32_t>(e - '0');
        for (size_t k = 0; k < 2; ++k) {
          char d = s[i + k];
          if (d < '0' || d > '7') return false;
          r = r * 8 + static_cast<uint32_t>(d - '0');
        }
        // Three octal digits can reach 511, but the result must fit a byte: \101 goes 1, 8, 65 and
        // gives 'A', while \400 is 256 and fails.
        if (r > 255) return false;
        i += 2;
        out->push_back(static_cast<char>(r));
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

std::pair<std::string, bool> LookupValue(const std::map<int32_t, std::string>& names, int32_t value) {
  auto it = names.find(value);
  if (it == names.end()) return {std::string(), false};
  return {it->second, true};
}

std::pair<int32_t, bool> LookupString(std::string_view json,
                                      const std::map<std::string, int32_t, std::less<>>& values) {
  // These forms are compared as raw text before unquoting, and give 0 whether or not the table has
  // a name for 0. Surrounding spaces are not trimmed, so " null" is not matched here and then
  // fails in Unquote.
  if (json.empty() || json == "null" || json == "\"\"") return {0, true};
  std::string text;
  if (!Unquote(json, &text)) return {0, false};
  // The exact match is a tree search; only a miss pays for the scan that lowercases each name in
  // turn.
  if (auto it = values.find(text); it != values.end()) return {it->second, true};
  // No two names of one table differ only in letter case, so the first
  // case-insensitive match is the only one.
  std::string lower = base::AsciiLower(text);
  for (const auto& [name, value] : values) {
    if (base::AsciiLower(name) == lower) return {value, true};
  }
  return {0, false};
}

std::string String(StatusCode v) { return NameOrDecimal(v); }
std::string String(TenantStatus v) { return NameOrDecimal(v); }
std::string String(LabelMode v) { return NameOrDecimal(v); }
std::string String(CheckOperation v) { return NameOrDecimal(v); }
std::string String(HttpMethod v) { return NameOrDecimal(v); }
std::string String(DnsRecordType v) { return NameOrDecimal(v); }
std::string String(DnsProtocol v) { return NameOrDecimal(v); }
std::string String(IpVersion v) { return NameOrDecimal(v); }
std::string String(CompressionAlgorithm v) { return NameOrDecimal(v); }
std::string String(CheckClass v) { return NameOrDecimal(v); }

std::string String(MultiHttpEntryAssertionType v) { return NameOrTyped(v, "MultiHttpEntryAssertionType"); }
std::string String(MultiHttpEntryAssertionSubjectVariant v) {
  return NameOrTyped(v, "MultiHttpEntryAssertionSubjectVariant");
}
std::string String(MultiHttpEntryAssertionConditionVariant v) {
  return NameOrTyped(v, "MultiHttpEntryAssertionConditionVariant");
}
std::string String(MultiHttpEntryVariableType v) { return NameOrTyped(v, "MultiHttpEntryVariableType"); }

bool IsAMultiHttpEntryAssertionType(MultiHttpEntryAssertionType v) { return Named(v); }
bool IsAMultiHttpEntryAssertionSubjectVariant(MultiHttpEntryAssertionSubjectVariant v) { return Named(v); }
bool IsAMultiHttpEntryAssertionConditionVariant(MultiHttpEntryAssertionConditionVariant v) { return Named(v); }
bool IsAMultiHttpEntryVariableType(MultiHttpEntryVariableType v) { return Named(v); }

base::Result<std::string> MarshalJSON(HttpMethod v) { return MarshalName(v, kErrInvalidHttpMethodValue); }
base::Result<std::string> MarshalJSON(DnsRecordType v) { return MarshalName(v, kErrInvalidDnsRecordTypeValue); }
base::Result<std::string> MarshalJSON(DnsProtocol v) { return MarshalName(v, kErrInvalidDnsProtocolValue); }
base::Result<std::string> MarshalJSON(IpVersion v) { return MarshalName(v, kErrInvalidIpVersionValue); }
base::Result<std::string> MarshalJSON(CompressionAlgorithm v) {
  return MarshalName(v, kErrInvalidCompressionAlgorithmValue);
}

base::Error UnmarshalJSON(std::string_view json, HttpMethod* v) {
  return UnmarshalName(json, v, kErrInvalidHttpMethodString);
}
base::Error UnmarshalJSON(std::string_view json, DnsRecordType* v) {
  return UnmarshalName(json, v, kErrInvalidDnsRecordTypeString);
}
base::Error UnmarshalJSON(std::string_view json, DnsProtocol* v) {
  return UnmarshalName(json, v, kErrInvalidDnsProtocolString);
}
base::Error UnmarshalJSON(std::string_view json, IpVersion* v) {
  return UnmarshalName(json, v, kErrInvalidIpVersionString);
}
base::Error UnmarshalJSON(std::string_view json, CompressionAlgorithm* v) {
  return UnmarshalName(json, v, kErrInvalidCompressionAlgorithmString);
}

IpProtocol ToIpProtocol(IpVersion v) {
  switch (v) {
    // Any and V6 share a name, so callers must look at fallback to tell them apart.
    case Any:
      return {"ip6", true};
    case V4:
      return {"ip4", false};
    case V6:
      return {"ip6", false};
    default:
      return {"", false};
  }
}

// Uses the same table as MarshalJSON, so a method accepted here can also be marshalled.
base::Error Validate(HttpMethod v) {
  if (!Named(v)) return kErrInvalidHttpMethodValue;
  return {};
}

namespace {

// Indexed by the CheckType number, so the order must follow the enum: kCheckTypeGrpc is 7 and
// finds "grpc".
constexpr std::array<std::string_view, 9> kCheckTypeNames = {
    "dns", "http", "ping", "tcp", "traceroute", "scripted", "multihttp", "grpc", "browser",
};

}  // namespace

std::string String(CheckType t) {
  // The range test must precede the array access; 9 gives "CheckType(9)" instead of reading past
  // the end.
  if (!IsACheckType(t)) return "CheckType(" + std::to_string(static_cast<int32_t>(t)) + ")";
  return std::string(kCheckTypeNames[static_cast<size_t>(t)]);
}

// Relies on the values running without gaps from the first to the last; a type added after
// kCheckTypeBrowser needs this bound moved.
bool IsACheckType(CheckType t) { return t >= kCheckTypeDns && t <= kCheckTypeBrowser; }

CheckClass Class(CheckType t) {
  // With no default label, compilers that warn about unhandled enumerators can point out a new
  // type missing here.
  switch (t) {
    case kCheckTypeDns:
    case kCheckTypeHttp:
    case kCheckTypePing:
    case kCheckTypeTcp:
    case kCheckTypeTraceroute:
    case kCheckTypeGrpc:
      return PROTOCOL;
    case kCheckTypeScripted:
    case kCheckTypeMultiHttp:
      return SCRIPTED;
    case kCheckTypeBrowser:
      return BROWSER;
  }
  // A programming error: every check type is classified above.
  std::fputs("panic: unhandled check class\n", stderr);
  // Does not return, so no class has to be made up for an out-of-range value.
  std::abort();
}

}  // namespace watchmere
