/*
 * Builds and checks the descriptors that identify metrics, and renders them and their labels for
 * error texts. NewDesc stores its inputs and then checks, in order, the metric name, the constant
 * labels, the variable labels and duplicates between them. The first failure is recorded in the
 * descriptor and ends the work, so both hashes are still 0 and Err() has to be read before they
 * mean anything. MakeLabelPairs later joins a descriptor's constant labels with the values of one
 * particular metric.
 */
#include "metrics/desc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/format.h"
#include "base/utf8.h"
#include "metrics/hash.h"

namespace metrics {

// Empty parts are skipped before the separator is added, so ("a", "", "b") gives "a_b" with a
// single underscore. An empty name wins over the other parts, because a prefix alone would look
// like a real metric name.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out.push_back('_');
    out.append(part);
  }
  return out;
}

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Label names starting with "__" are reserved for internal use.
bool CheckLabelName(std::string_view name) { return IsValidLabelName(name) && !name.starts_with("__"); }

}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A digit is accepted anywhere but in first place: "a1" passes and "1a" fails. The colon is
    // the one difference from label names.
    if (IsAlpha(c) || c == ':' || (i > 0 && IsDigit(c))) continue;
    return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (IsAlpha(c) || (i > 0 && IsDigit(c))) continue;
    return false;
  }
  return true;
}

bool IsValidUTF8(std::string_view s) { return base::ValidUTF8(s); }

std::string GoStringSlice(const std::vector<std::string>& values) {
  std::string out = "[]string{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += base::Quote(values[i]);
  }
  return out + "}";
}

// Labels is an ordered map, so equal label sets give the same text however they were filled.
std::string GoLabelsMap(const Labels& labels) {
  std::string out = "metrics.Labels{";
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ", ";
    first = false;
    out += base::Quote(k) + ":" + base::Quote(v);
  }
  return out + "}";
}

base::Error ValidateLabelValues(const std::vector<std::string>& values, size_t expected) {
  // The count is checked first, so a wrong number of values is reported even when one of them is
  // also bad UTF-8.
  if (values.size() != expected) {
    return base::New("inconsistent label cardinality: expected " + std::to_string(expected) + " label values but got " +
                     std::to_string(values.size()) + " in " + GoStringSlice(values));
  }
  for (const auto& v : values) {
    if (!IsValidUTF8(v)) return base::New("label value " + base::Quote(v) + " is not valid UTF-8");
  }
  return {};
}

std::string Desc::String() const {
  std::string out = "Desc{fqName: " + base::Quote(fq_name_) + ", help: " + base::Quote(help_) + ", constLabels: {";
  for (size_t i = 0; i < const_label_pairs_.size(); ++i) {
    if (i) out += ",";
    out += const_label_pairs_[i].name + "=" + base::Quote(const_label_pairs_[i].value);
  }
  out += "}, variableLabels: {";
  for (size_t i = 0; i < variable_labels_.size(); ++i) {
    if (i) out += ",";
    out += variable_labels_[i];
  }
  return out + "}}";
}

DescPtr NewDesc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
                const Labels& const_labels) {
  auto d = std::make_shared<Desc>(Desc{});
  // The fields are filled before any check runs, so a descriptor that fails still shows its name,
  // help and labels in String().
  d->fq_name_ = std::move(fq_name);
  d->help_ = std::move(help);
  d->variable_labels_ = std::move(variable_labels);
  for (const auto& [k, v] : const_labels) d->const_label_pairs_.push_back({k, v});  // std::map: sorted

  const std::string& name = d->fq_name_;
  if (!IsValidMetricName(name)) {
    d->err_ = base::New(base::Quote(name) + " is not a valid metric name");
    return d;
  }
  // The metric name goes in first and so becomes part of the id, followed by the constant label
  // values.
  std::vector<std::string> values{name};
  std::vector<std::string> names;
  std::set<std::string> name_set;
  for (const auto& lp : d->const_label_pairs_) {
    if (!CheckLabelName(lp.name)) {
      d->err_ = base::New(base::Quote(lp.name) + " is not a valid label name for metric " + base::Quote(name));
      return d;
    }
    names.push_back(lp.name);
    name_set.insert(lp.name);
    values.push_back(lp.value);
  }
  // The expected count is the list's own size, so only the UTF-8 check can fail here.
  if (auto err = ValidateLabelValues(values, values.size())) {
    d->err_ = err;
    return d;
  }
  for (const auto& label : d->variable_labels_) {
    if (!CheckLabelName(label)) {
      d->err_ = base::New(base::Quote(label) + " is not a valid label name for metric " + base::Quote(name));
      return d;
    }
    // Prefixed so that a const label and a variable label of one name
    // make different dimensions.
    names.push_back("$" + label);
    name_set.insert(label);
  }
  // names has one entry per label given, while the set has one per distinct bare name. A label "a"
  // that is both constant and variable gives {"a", "$a"} against {"a"}, 2 against 1, and is
  // refused. A variable label listed twice is caught the same way.
  if (names.size() != name_set.size()) {
    d->err_ = base::New("duplicate label names in constant and variable labels for metric " + base::Quote(name));
    return d;
  }
  Hasher h;
  // The separator keeps neighbouring values apart, so "ab", "c" and "a", "bc" feed different bytes
  // to the hash. The order is stable because the constant labels come from a sorted map.
  for (const auto& v : values) h.AddWithSeparator(v);
  d->id_ = h.Sum();
  // Sorting makes the dimension hash independent of the order in which variable labels were
  // listed. Without it {"a", "b"} and {"b", "a"} would look like different dimensions.
  std::sort(names.begin(), names.end());
  Hasher dh;
  dh.AddWithSeparator(d->help_);
  for (const auto& n : names) dh.AddWithSeparator(n);
  d->dim_hash_ = dh.Sum();
  return d;
}

DescPtr DescWithError(const DescPtr& desc, base::Error err) {
  // The first error wins. Otherwise a copy is marked, because other holders of the shared
  // descriptor must not see it turn invalid.
  if (desc->Err()) return desc;
  auto d = std::make_shared<Desc>(*desc);
  d->err_ = std::move(err);
  return d;
}

std::vector<model::LabelPair> MakeLabelPairs(const Desc& desc, const std::vector<std::string>& label_values) {
  std::vector<model::LabelPair> pairs = desc.ConstLabelPairs();
  const auto& names = desc.VariableLabels();
  // Stops at the shorter list, so passing no values yields just the constant labels.
  for (size_t i = 0; i < names.size() && i < label_values.size(); ++i) pairs.push_back({names[i], label_values[i]});
  // The constant pairs are already sorted, but a variable name can belong anywhere among them, so
  // the whole list is sorted again.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return pairs;
}

void Panic(const std::string& text) {
  std::fprintf(stderr, "panic: %s\n", text.c_str());
  // abort does not have to flush stdio streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace metrics
