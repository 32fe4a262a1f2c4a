// Metric descriptors: the identity of a metric (fully-qualified name, help,
// constant labels, variable label names) that registries use to detect
// duplicate and inconsistent registrations.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "metrics/model.h"

namespace metrics {

using Labels = std::map<std::string, std::string>;

// The non-empty parts joined with "_"; empty when name is empty.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*
bool IsValidLabelName(std::string_view name);
bool IsValidUTF8(std::string_view s);

class Desc {
 public:
  const std::string& FqName() const { return fq_name_; }
  const std::string& Help() const { return help_; }
  // Sorted by name.
  const std::vector<model::LabelPair>& ConstLabelPairs() const { return const_label_pairs_; }
  const std::vector<std::string>& VariableLabels() const { return variable_labels_; }
  // Set when the descriptor is unusable (bad name, bad labels); a registry
  // refuses such a descriptor.
  const base::Error& Err() const { return err_; }
  // Hash of the name and constant label values: unique per registry.
  uint64_t Id() const { return id_; }
  // Hash of help and label names: equal for all descriptors of one name.
  uint64_t DimHash() const { return dim_hash_; }

  // Desc{fqName: "x", help: "h", constLabels: {a="b"}, variableLabels: {c,d}}
  std::string String() const;

 private:
  friend std::shared_ptr<const Desc> NewDesc(std::string, std::string, std::vector<std::string>, const Labels&);
  friend std::shared_ptr<const Desc> DescWithError(const std::shared_ptr<const Desc>&, base::Error);
  std::string fq_name_;
  std::string help_;
  std::vector<model::LabelPair> const_label_pairs_;
  std::vector<std::string> variable_labels_;
  base::Error err_;
  uint64_t id_ = 0;
  uint64_t dim_hash_ = 0;
};

using DescPtr = std::shared_ptr<const Desc>;

// Never fails outright: problems are recorded in err() and surface when
// the descriptor is registered or used for a constant metric.
DescPtr NewDesc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
                const Labels& const_labels);

// A copy of desc that is unusable because of err (unless desc already
// carries an error of its own).
DescPtr DescWithError(const DescPtr& desc, base::Error err);

// The descriptor's constant labels merged with the variable labels and
// their values, sorted by name. label_values must match variable_labels.
std::vector<model::LabelPair> MakeLabelPairs(const Desc& desc, const std::vector<std::string>& label_values);

// "inconsistent label cardinality: expected N label values but got M in
// []string{...}" or a UTF-8 complaint; empty when fine.
base::Error ValidateLabelValues(const std::vector<std::string>& values, size_t expected);

// Go's %#v of a string slice and of a label map, used in error texts.
std::string GoStringSlice(const std::vector<std::string>& values);
std::string GoLabelsMap(const Labels& labels);

// Ends the program on a programming error (a metric that cannot be
// registered or used as declared).
[[noreturn]] void Panic(const std::string& text);

}  // namespace metrics
