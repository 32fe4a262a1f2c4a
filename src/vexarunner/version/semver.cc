/*
 * Parses semantic versions and version constraints, and tests one against the other.
 * Constraint::Parse cuts its text at "||" into alternatives, Words cuts an alternative into words,
 * and ParsePartial with MakeTerm turns a word into a Term, a range with optional bounds. Operators
 * exist only while parsing: Check sees bounds and two flags. Versions and bounds are ordered by
 * Semver::Compare, reached through operator<. The helpers report bad input as nullopt or false,
 * and the two Parse functions turn that into an error quoting the whole text.
 */
#include "vexarunner/version/semver.h"
#include "base/strings.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace vexarunner::version {

namespace {

bool IsDigits(std::string_view s) {
  // all_of holds for an empty range, hence the separate test. The unsigned char parameter matters
  // because isdigit is undefined for negative values.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::optional<uint64_t> ParseNumber(std::string_view s) {
  // Nineteen digits reach at most 9999999999999999999, below the uint64_t limit of about 1.8e19,
  // so the sum below cannot wrap and adding 1 to a part for a range bound cannot either. Leading
  // zeros count towards the length.
  if (!IsDigits(s) || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-].
bool ValidIdentifiers(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches "a..b" and also a trailing dot: for "rc." start equals the size, and substr then
    // yields an empty view.
    if (id.empty()) return false;
    for (unsigned char c : id)
      if (!std::isalnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Returns at least one piece, an empty one for empty input, so an empty version core later fails
// in ParseNumber. The pieces are views into s and must not outlive its text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

int ComparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  // No prerelease means a release, which ranks above every prerelease of the same three numbers.
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  auto pa = Split(a, '.'), pb = Split(b, '.');
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    bool na = IsDigits(pa[i]), nb = IsDigits(pb[i]);
    if (na && nb) {
      // Numeric identifiers compare by value: by length first, then text.
      std::string_view x = pa[i], y = pb[i];
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      // With leading zeros gone, more digits means a larger number: "10" beats "9". Nothing is
      // converted, so identifiers too long for an integer still compare correctly.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (na != nb) {
      // A numeric identifier ranks below one with letters: 1.0.0-1 comes before 1.0.0-alpha.
      return na ? -1 : 1;
    } else if (int c = pa[i].compare(pb[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list wins: "rc" is below "rc.1".
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

// A version in a constraint: up to three parts, the first wildcard (or the
// first missing part) ending what is specified.
struct Partial {
  // Parts not specified are 0: "1.2.x" gives 1.2.0 with specified 2.
  Semver base;
  int specified = 0;  // numeric parts before the first wildcard or the end
};

bool IsWildcard(std::string_view s) { return s == "x" || s == "X" || s == "*"; }

std::optional<Partial> ParsePartial(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  std::string_view core = s, pre, build;
  // The build goes first because it may contain '-': in "1.0.0+a-b" the dash is no prerelease
  // mark. It is validated, then dropped, as it plays no part in ordering.
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    if (!ValidIdentifiers(build)) return std::nullopt;
  }
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (!ValidIdentifiers(pre)) return std::nullopt;
  }
  auto parts = Split(core, '.');
  if (parts.size() > 3) return std::nullopt;
  uint64_t nums[3] = {0, 0, 0};
  Partial p;
  bool wild = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (IsWildcard(parts[i])) {
      wild = true;
      continue;
    }
    auto n = ParseNumber(parts[i]);
    if (!n) return std::nullopt;
    if (wild) return std::nullopt;  // "1.x.3"
    nums[i] = *n;
    ++p.specified;
  }
  // A prerelease belongs to one full version, so "1.2-rc" and "1.2.x-rc" are refused.
  if (!pre.empty() && p.specified != 3) return std::nullopt;
  p.base = Semver(nums[0], nums[1], nums[2], std::string(pre));
  return p;
}

// The first version past everything the partial names (exclusive bound);
// unset for a bare wildcard.
Constraint::Bound PastPartial(const Partial& p) {
  const Semver& b = p.base;
  switch (p.specified) {
    case 0:
      return {};
    case 1:
      return {true, Semver(b.Major() + 1, 0, 0), false};
    case 2:
      return {true, Semver(b.Major(), b.Minor() + 1, 0), false};
    default:
      // With all three parts given, the version itself is the last one allowed, so this bound is
      // inclusive, while "1.2" ends just below 1.3.0.
      return {true, b, true};
  }
}

Constraint::Bound From(const Semver& v) { return {true, v, true}; }

// A term that nothing satisfies.
Constraint::Term Nothing() {
  // Both bounds stay unset, so the range holds everything and the negation rejects everything.
  Constraint::Term t;
  t.negate = true;
  return t;
}

std::optional<Constraint::Term> MakeTerm(std::string_view op, const Partial& p) {
  Constraint::Term t;
  t.allow_prerelease = !p.base.Prerelease().empty();
  const Semver& b = p.base;
  const int n = p.specified;
  if (op.empty() || op == "=" || op == "!=") {
    // "=1.2" becomes 1.2.0 up to but excluding 1.3.0, and "=1.2.3" has the same version as both
    // bounds. "!=" negates that whole range, so "!=1.2" also refuses 1.2.9.
    if (n > 0) t.lo = From(b);
    t.hi = PastPartial(p);
    t.negate = op == "!=";
  } else if (op == ">") {
    if (n == 0) return Nothing();
    t.lo = n == 3 ? Constraint::Bound{true, b, false} : PastPartial(p);
    // PastPartial gives an exclusive upper bound; used as a lower bound it must be inclusive, so
    // that ">1.2" accepts 1.3.0.
    if (n < 3) t.lo.inclusive = true;
  } else if (op == ">=" || op == "=>") {
    t.lo = From(b);
  } else if (op == "<") {
    if (n == 0) return Nothing();
    t.hi = {true, b, false};
  } else if (op == "<=" || op == "=<") {
    // "<=1.2" still admits 1.2.9, since the bound lies below 1.3.0 and not at 1.2.0.
    t.hi = PastPartial(p);
  } else if (op == "~" || op == "~>") {
    t.lo = From(b);
    if (n == 1) t.hi = {true, Semver(b.Major() + 1, 0, 0), false};
    if (n >= 2) t.hi = {true, Semver(b.Major(), b.Minor() + 1, 0), false};
  } else if (op == "^") {
    // Caret fixes the leftmost nonzero part: ^1.2.3 ends below 2.0.0, ^0.2.3 below 0.3.0 and
    // ^0.0.3 below 0.0.4. If the given parts are all zero, the last one given is fixed: ^0 ends
    // below 1.0.0 and ^0.0 below 0.1.0.
    t.lo = From(b);
    if (n == 0) {
      // "^*": any release.
    } else if (b.Major() > 0 || n == 1) {
      t.hi = {true, Semver(b.Major() + 1, 0, 0), false};
    } else if (b.Minor() > 0 || n == 2) {
      t.hi = {true, Semver(0, b.Minor() + 1, 0), false};
    } else {
      t.hi = {true, Semver(0, 0, b.Patch() + 1), false};
    }
  } else {
    return std::nullopt;
  }
  return t;
}

bool IsOperatorChar(char c) { return c == '=' || c == '!' || c == '<' || c == '>' || c == '~' || c == '^'; }

// The words of one alternative: split at blanks and commas, an operator
// standing alone joined with the version after it.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> raw;
  std::string cur;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
      if (!cur.empty()) raw.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it must be cleared before reuse.
      cur.clear();
      if (c == ',') raw.push_back(",");
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) raw.push_back(std::move(cur));
  std::vector<std::string> out;
  for (size_t i = 0; i < raw.size(); ++i) {
    const std::string& w = raw[i];
    if (w == ",") {
      out.push_back(w);
      continue;
    }
    bool op_only = std::all_of(w.begin(), w.end(), IsOperatorChar);
    // Makes ">= 1.2" the single word ">=1.2". Before a comma or at the end the operator stays
    // alone, and Constraint::Parse then fails on its empty version.
    if (op_only && i + 1 < raw.size() && raw[i + 1] != ",") {
      out.push_back(w + raw[i + 1]);
      ++i;
    } else {
      out.push_back(w);
    }
  }
  return out;
}

}  // namespace

base::Result<Semver> Semver::Parse(std::string_view text) {
  auto bad = [&] { return base::New("invalid semantic version: \"" + std::string(text) + "\""); };
  std::string_view s = text;
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  Semver v;
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    v.build_ = std::string(s.substr(plus + 1));
    s = s.substr(0, plus);
    if (!ValidIdentifiers(v.build_)) return bad();
  }
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    v.prerelease_ = std::string(s.substr(dash + 1));
    s = s.substr(0, dash);
    if (!ValidIdentifiers(v.prerelease_)) return bad();
  }
  auto parts = Split(s, '.');
  if (parts.size() > 3) return bad();
  uint64_t* fields[3] = {&v.major_, &v.minor_, &v.patch_};
  for (size_t i = 0; i < parts.size(); ++i) {
    auto n = ParseNumber(parts[i]);
    if (!n) return bad();
    *fields[i] = *n;
  }
  return v;
}

std::string Semver::String() const {
  std::string s = std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_);
  if (!prerelease_.empty()) s += "-" + prerelease_;
  if (!build_.empty()) s += "+" + build_;
  return s;
}

int Semver::Compare(const Semver& o) const {
  if (major_ != o.major_) return major_ < o.major_ ? -1 : 1;
  if (minor_ != o.minor_) return minor_ < o.minor_ ? -1 : 1;
  if (patch_ != o.patch_) return patch_ < o.patch_ ? -1 : 1;
  return ComparePrerelease(prerelease_, o.prerelease_);
}

base::Result<Constraint> Constraint::Parse(std::string_view text) {
  auto bad = [&] { return base::New("improper constraint: " + std::string(text)); };
  Constraint c;
  std::string_view rest = text;
  while (true) {
    size_t bar = rest.find("||");
    std::string_view alt = base::TrimAsciiSpace(rest.substr(0, bar));
    if (alt.empty()) return bad();
    std::vector<Term> terms;
    auto words = Words(alt);
    bool need_term = true;  // a comma must sit between two terms
    for (size_t i = 0; i < words.size(); ++i) {
      if (words[i] == ",") {
        if (need_term) return bad();
        need_term = true;
        continue;
      }
      // "A - B": an inclusive range.
      if (i + 2 < words.size() && words[i + 1] == "-") {
        auto lo = ParsePartial(words[i]);
        auto hi = ParsePartial(words[i + 2]);
        if (!lo || !hi) return bad();
        Term t;
        t.allow_prerelease = !lo->base.Prerelease().empty() || !hi->base.Prerelease().empty();
        t.lo = From(lo->base);
        // "1.2 - 1.4" runs from 1.2.0 to below 1.5.0; a full upper version is itself included.
        t.hi = PastPartial(*hi);
        terms.push_back(t);
        i += 2;
        need_term = false;
        continue;
      }
      std::string_view w = words[i];
      size_t op_len = 0;
      while (op_len < w.size() && IsOperatorChar(w[op_len])) ++op_len;
      auto p = ParsePartial(w.substr(op_len));
      if (!p) return bad();
      auto t = MakeTerm(w.substr(0, op_len), *p);
      if (!t) return bad();
      terms.push_back(*t);
      need_term = false;
    }
    // Refuses a trailing comma. It also ensures that no stored alternative is empty, which Check
    // would take as matching every version.
    if (need_term) return bad();
    c.alternatives_.push_back(std::move(terms));
    if (bar == std::string_view::npos) break;
    rest = rest.substr(bar + 2);
  }
  return c;
}

bool Constraint::Check(const Semver& v) const {
  for (const auto& terms : alternatives_) {
    bool all = std::all_of(terms.begin(), terms.end(), [&](const Term& t) {
      // Tested before the negation, so "!=1.2.3" does not let 2.0.0-rc in. Each term decides for
      // itself: ">=1.0.0-rc <2" refuses 1.5.0-rc because of its second term.
      if (!v.Prerelease().empty() && !t.allow_prerelease) return false;
      bool in = true;
      if (t.lo.set) in = in && (t.lo.inclusive ? !(v < t.lo.v) : t.lo.v < v);
      if (t.hi.set) in = in && (t.hi.inclusive ? !(t.hi.v < v) : v < t.hi.v);
      return t.negate ? !in : in;
    });
    if (all) return true;
  }
  return false;
}

}  // namespace vexarunner::version
