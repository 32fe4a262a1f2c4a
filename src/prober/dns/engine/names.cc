/*
 * Translates DNS record types and response codes between names and numbers, and renders each set
 * of names as one text. Record types come from a table built out of the message library on first
 * use, while response codes sit in a fixed array scanned from the front. Both texts are made from
 * a sorted map, so they list entries by name. Tables and texts are built once and never freed, so
 * references to them stay valid until the process ends.
 */
#include "prober/dns/engine/names.h"

#include <map>
#include <utility>

#include "prober/dns/engine/ldns_include.h"

namespace prober::dns::engine {

namespace {

using NameTable = std::map<std::string, uint16_t, std::less<>>;

std::string MapText(const NameTable& table) {
  std::string s = "map[";
  for (const auto& [name, value] : table) {
    // The opening "map[" is 4 characters, so a longer string already holds an entry: A:1 gets no
    // blank before it, A6:38 does.
    if (s.size() > 4) s += ' ';
    s += name;
    s += ':';
    s += std::to_string(value);
  }
  s += ']';
  return s;
}

// The library's lookup by name ignores case and also takes TYPEnnn; its
// descriptor table plus the query-only types are the names it knows.
const NameTable& Types() {
  static const NameTable* table = [] {
    auto* t = new NameTable();
    for (uint32_t i = 0; i <= 0xffff; ++i) {
      const ldns_rr_descriptor* d = ldns_rr_descript(static_cast<uint16_t>(i));
      // The number is compared because the library can hand back a descriptor that is not for i,
      // and its name must not be entered under i.
      if (d && d->_name && d->_type == i) t->emplace(d->_name, static_cast<uint16_t>(i));
    }
    t->emplace("IXFR", LDNS_RR_TYPE_IXFR);
    t->emplace("AXFR", LDNS_RR_TYPE_AXFR);
    t->emplace("MAILB", LDNS_RR_TYPE_MAILB);
    t->emplace("MAILA", LDNS_RR_TYPE_MAILA);
    t->emplace("ANY", LDNS_RR_TYPE_ANY);
    return t;
  }();
  return *table;
}

struct Rcode {
  const char* name;
  uint16_t code;
};

// In order of code; the first name of a code is the one shown for it.
constexpr Rcode kRcodes[] = {
    {"NOERROR", 0},    {"FORMERR", 1},   {"SERVFAIL", 2},   {"NXDOMAIN", 3}, {"NOTIMP", 4},   {"NOTIMPL", 4},
    {"REFUSED", 5},    {"YXDOMAIN", 6},  {"YXRRSET", 7},    {"NXRRSET", 8},  {"NOTAUTH", 9},  {"NOTZONE", 10},
    {"DSOTYPENI", 11}, {"BADSIG", 16},   {"BADKEY", 17},    {"BADTIME", 18}, {"BADMODE", 19}, {"BADNAME", 20},
    {"BADALG", 21},    {"BADTRUNC", 22}, {"BADCOOKIE", 23},
};

}  // namespace

std::optional<uint16_t> TypeByName(std::string_view name) {
  const auto& t = Types();
  auto it = t.find(name);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

const std::string& ExistingTypes() {
  static const std::string* text = new std::string(MapText(Types()));
  return *text;
}

std::optional<uint16_t> RcodeByName(std::string_view name) {
  for (const auto& r : kRcodes) {
    if (name == r.name) return r.code;
  }
  return std::nullopt;
}

std::string_view RcodeName(uint16_t code) {
  for (const auto& r : kRcodes) {
    if (r.code == code) return r.name;
  }
  return {};
}

const std::string& KnownRcodes() {
  static const std::string* text = [] {
    NameTable t;
    // NOTIMP and NOTIMPL are separate keys, so both are listed although they share code 4.
    for (const auto& r : kRcodes) t.emplace(r.name, r.code);
    return new std::string(MapText(t));
  }();
  return *text;
}

}  // namespace prober::dns::engine
