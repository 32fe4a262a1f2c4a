// Presentation texts of records and names, as the message library writes
// them (master-file form, no final newline).
#pragma once

#include <string>

#include "prober/dns/engine/ldns_include.h"

namespace prober::dns::engine {

// A domain name: labels joined by dots with the final dot, the root as ".";
// '.', ';', '(', ')' and '\' escaped with a backslash, other bytes outside
// the printable ASCII range as \DDD.
void AppendNameText(const ldns_rdf* name, std::string* out);

// A record: owner, TTL, class, type and data fields, tab-separated, the data
// fields separated by blanks. A question record has no TTL.
std::string RRText(const ldns_rr* rr);

}  // namespace prober::dns::engine
