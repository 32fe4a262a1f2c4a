#include "prober/dns/engine/text.h"

#include <cstdint>

namespace prober::dns::engine {

namespace {

ldns_buffer* ScratchBuffer() {
  thread_local struct Holder {
    ldns_buffer* buf = ldns_buffer_new(4096);
    ~Holder() { ldns_buffer_free(buf); }
  } holder;
  ldns_buffer_clear(holder.buf);
  return holder.buf;
}

bool Append(ldns_buffer* buf, ldns_status st, std::string* out) {
  if (st != LDNS_STATUS_OK) return false;
  out->append(reinterpret_cast<const char*>(ldns_buffer_begin(buf)), ldns_buffer_position(buf));
  return true;
}

// The library's own text of the whole record.
std::string LibraryText(const ldns_rr* rr) {
  ldns_buffer* buf = ScratchBuffer();
  std::string s;
  if (!Append(buf, ldns_rr2buffer_str(buf, rr), &s)) return "<unprintable record>";
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Types whose text is the plain join of the owner, TTL, class, type and data
// fields. The library adds comments to some others (DNSSEC keys), so those
// are left to it whole.
bool PlainType(ldns_rr_type t) {
  switch (t) {
    case LDNS_RR_TYPE_A:
    case LDNS_RR_TYPE_AAAA:
    case LDNS_RR_TYPE_NS:
    case LDNS_RR_TYPE_CNAME:
    case LDNS_RR_TYPE_PTR:
    case LDNS_RR_TYPE_MX:
    case LDNS_RR_TYPE_SOA:
    case LDNS_RR_TYPE_TXT:
    case LDNS_RR_TYPE_SRV:
      return true;
    default:
      return false;
  }
}

}  // namespace

void AppendNameText(const ldns_rdf* name, std::string* out) {
  const uint8_t* d = ldns_rdf_data(name);
  size_t n = ldns_rdf_size(name);
  if (n <= 1) {
    out->push_back('.');
    return;
  }
  size_t pos = 0;
  while (pos < n && d[pos] != 0) {
    size_t len = d[pos++];
    for (size_t i = 0; i < len && pos < n; ++i, ++pos) {
      unsigned char c = d[pos];
      if (c == '.' || c == ';' || c == '(' || c == ')' || c == '\\') {
        out->push_back('\\');
        out->push_back(static_cast<char>(c));
      } else if (c < 0x21 || c > 0x7e) {
        char esc[4] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                       static_cast<char>('0' + c % 10)};
        out->append(esc, 4);
      } else {
        out->push_back(static_cast<char>(c));
      }
    }
    out->push_back('.');
  }
}

// The library prints names one byte at a time through printf, which makes
// it the bulk of a probe's own CPU; names are written here and the other
// fields by the library.
std::string RRText(const ldns_rr* rr) {
  ldns_rr_type type = ldns_rr_get_type(rr);
  const ldns_rr_descriptor* desc = ldns_rr_descript(type);
  const ldns_lookup_table* klass = ldns_lookup_by_id(ldns_rr_classes, ldns_rr_get_class(rr));
  if (!PlainType(type) || !desc || !desc->_name || !klass || !ldns_rr_owner(rr) ||
      ldns_rdf_size(ldns_rr_owner(rr)) > LDNS_MAX_DOMAINLEN) {
    return LibraryText(rr);
  }
  std::string s;
  s.reserve(96);
  AppendNameText(ldns_rr_owner(rr), &s);
  if (!ldns_rr_is_question(rr)) {
    s.push_back('\t');
    s += std::to_string(ldns_rr_ttl(rr));
  }
  s.push_back('\t');
  s += klass->name;
  s.push_back('\t');
  s += desc->_name;
  size_t count = ldns_rr_rd_count(rr);
  if (count == 0) return ldns_rr_is_question(rr) ? s : LibraryText(rr);
  s.push_back('\t');
  for (size_t i = 0; i < count; ++i) {
    if (i) s.push_back(' ');
    const ldns_rdf* f = ldns_rr_rdf(rr, i);
    if (f && ldns_rdf_get_type(f) == LDNS_RDF_TYPE_DNAME && ldns_rdf_size(f) <= LDNS_MAX_DOMAINLEN) {
      AppendNameText(f, &s);
      continue;
    }
    ldns_buffer* buf = ScratchBuffer();
    if (!f || !Append(buf, ldns_rdf2buffer_str(buf, f), &s)) return LibraryText(rr);
  }
  return s;
}

}  // namespace prober::dns::engine
