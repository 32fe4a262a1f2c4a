/*
 * Scans text for ${...} references with RE2, then either splices in secret values or rewrites the
 * text as a JavaScript expression. Resolver::Resolve goes from a cheap substring test to a full
 * scan, checks every name found, and only then asks the provider for values. ExpandVariablesToJS
 * quotes the literal pieces through JSEscape and joins them with lookups in vars. Both paths walk
 * the input by byte offset and do not scan their own output again.
 */
#include "prober/interpolation/interpolation.h"

#include <re2/re2.h>

#include <cstdio>

#include "base/utf8.h"

namespace prober::interpolation {

// The name part accepts anything up to the first closing brace, even nothing, so that a bad name
// is found and reported instead of passing through as plain text.
const char* const kSecretRegex = R"(\$\{secrets\.([^}]*)\})";
const char* const kSecretNameRegex = R"(^[a-z0-9]([a-z0-9\-\.]*[a-z0-9])?$)";
// The name allows no dot, so a ${secrets.x} reference is not mistaken for a variable.
const char* const kVariableRegex = R"(\$\{([a-zA-Z_][a-zA-Z0-9_]*)\})";

namespace {

// Chooses by pointer, not by text: callers must pass one of the three constants themselves, and
// any other pointer gets the variable pattern. Initialization of a static local is thread-safe, so
// concurrent first calls are fine.
const re2::RE2& Compiled(const char* pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  // Each pattern is compiled once, on first use, and never freed.
  if (pattern == kSecretRegex) {
    static const re2::RE2* re = new re2::RE2(kSecretRegex, opts);
    return *re;
  }
  if (pattern == kSecretNameRegex) {
    static const re2::RE2* re = new re2::RE2(kSecretNameRegex, opts);
    return *re;
  }
  static const re2::RE2* re = new re2::RE2(kVariableRegex, opts);
  return *re;
}

// Byte offsets into the scanned text, with end one past the closing brace; the name is a copy and
// does not depend on that text.
struct SecretMatch {
  size_t start;
  size_t end;
  std::string name;
};

std::vector<SecretMatch> FindSecrets(std::string_view value) {
  std::vector<SecretMatch> out;
  re2::StringPiece input(value.data(), value.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  const auto& re = Compiled(kSecretRegex);
  // The groups point into value, so subtracting its start gives offsets: "x ${secrets.a} y" yields
  // start 2, end 14. A match is at least 11 bytes long, so pos moves forward each time.
  while (pos <= value.size() && re.Match(input, pos, value.size(), re2::RE2::UNANCHORED, groups, 2)) {
    size_t start = groups[0].data() - value.data();
    size_t end = start + groups[0].size();
    out.push_back({start, end, std::string(groups[1].data(), groups[1].size())});
    pos = end;
  }
  return out;
}

// Rejects controls, non-ASCII spaces, invisible formatting characters, surrogates and private-use
// ranges. JSEscape asks only about characters from 0x80 up. U+2028 and U+2029, which JavaScript
// treats as line terminators, are among those rejected.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0xD800 && r <= 0xDFFF) || (r >= 0xE000 && r <= 0xF8FF)) return false;
  if ((r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF || r >= 0xF0000) return false;
  return true;
}

std::string JSQuote(std::string_view s) { return "'" + JSEscape(s) + "'"; }

}  // namespace

std::string JSEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "\\'";
          break;
        case '"':
          out += "\\\"";
          break;
        case '<':
          out += "\\u003C";
          break;
        case '>':
          out += "\\u003E";
          break;
        case '&':
          out += "\\u0026";
          break;
        case '=':
          out += "\\u003D";
          break;
        default:
          if (c < 0x20 || c == '`') {
            std::snprintf(buf, sizeof buf, "\\u00%02X", c);
            out += buf;
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t r;
    size_t n = base::DecodeRune(s, i, &r);
    if (n == 0) {  // not UTF-8: the byte goes through as it is
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (IsPrintable(r)) {
      out.append(s.substr(i, n));
    } else if (r > 0xFFFF) {
      // \uXXXXX would read as \uXXXX followed by a digit: the braced form
      // keeps the character.
      std::snprintf(buf, sizeof buf, "\\u{%X}", static_cast<unsigned>(r));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r));
      out += buf;
    }
    i += n;
  }
  return out;
}

// Looks only for the opening, so an unclosed reference also counts; Resolve copes with that when
// the full scan finds nothing.
bool HasSecretRef(std::string_view text) { return text.find("${secrets.") != std::string_view::npos; }

bool IsValidSecretName(std::string_view name) {
  // The pattern sets no upper length, so the limit is enforced here.
  if (name.empty() || name.size() > 253) return false;
  return re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), Compiled(kSecretNameRegex));
}

Resolver::Resolver(SecretProvider* secret_provider, GlobalID tenant_id, base::Logger logger)
    : secret_provider_(secret_provider), tenant_id_(tenant_id), logger_(std::move(logger)) {}

base::Result<std::string> Resolver::ResolveSecret(const base::ContextPtr& ctx, const std::string& name) const {
  // Logs the name and the tenant but not the value.
  logger_.Debug("resolving secret from PXV", {{"secretName", name}, {"tenantId", tenant_id_}});
  auto v = secret_provider_->GetSecretValue(ctx, tenant_id_, name);
  if (!v.Ok()) return base::WrapText("failed to get secret '" + name + "' from PXV: " + v.Error().Text(), v.Error());
  return v;
}

base::Result<std::string> Resolver::Resolve(const base::ContextPtr& ctx, const std::string& value) const {
  if (!HasSecretRef(value)) return value;
  auto matches = FindSecrets(value);
  // A separate pass before any fetch, so one bad name late in the text stops the provider from
  // being called for the good ones before it.
  for (const auto& m : matches) {
    if (!IsValidSecretName(m.name)) {
      return base::New("invalid secret name '" + m.name + "': must follow Kubernetes DNS subdomain naming convention");
    }
  }
  if (matches.empty()) return value;
  if (matches.size() == 1 && matches[0].start == 0 && matches[0].end == value.size()) {
    return ResolveSecret(ctx, matches[0].name);
  }
  std::string out;
  size_t last = 0;
  // Copies the text between references and appends each value as it is, so a secret that itself
  // contains ${...} is not expanded. The first failed fetch discards what was built so far.
  for (const auto& m : matches) {
    out.append(value, last, m.start - last);
    auto v = ResolveSecret(ctx, m.name);
    if (!v.Ok()) return v.Error();
    out += *v;
    last = m.end;
  }
  out.append(value, last, std::string::npos);
  return out;
}

std::vector<std::string> FindVariableRefs(std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  const auto& re = Compiled(kVariableRegex);
  size_t pos = 0;
  // Asking for one group returns the whole match, braces included.
  while (pos <= text.size() && re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    out.emplace_back(m.data(), m.size());
    pos = (m.data() - text.data()) + m.size();
  }
  return out;
}

std::string ExpandVariablesToJS(std::string_view text) {
  // Without this an empty text would give an empty string, which is not an expression.
  if (text.empty()) return "''";
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  const auto& re = Compiled(kVariableRegex);
  size_t last = 0;
  while (last <= text.size() && re.Match(input, last, text.size(), re2::RE2::UNANCHORED, groups, 2)) {
    size_t start = groups[0].data() - text.data();
    if (!out.empty()) out += "+";
    // Adjacent references leave no gap, so no empty literal is written between them. For "hello
    // ${name}!" start is 6, which gives 'hello '+vars['name']; last becomes 13 and the tail adds
    // +'!'. The name needs no escaping, since the pattern limits it to letters, digits and
    // underscores.
    if (start > last) out += JSQuote(text.substr(last, start - last)) + "+";
    out += "vars['" + std::string(groups[1].data(), groups[1].size()) + "']";
    last = start + groups[0].size();
  }
  if (last < text.size()) {
    if (!out.empty()) out += "+";
    out += JSQuote(text.substr(last));
  }
  return out;
}

}  // namespace prober::interpolation
