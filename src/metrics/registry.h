// The registry: collectors register into it, Gather turns their current
// metrics into families sorted by name (metrics sorted by label values,
// labels sorted by name). Safe for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "metrics/collector.h"
#include "metrics/model.h"

namespace metrics {

// The error of registering a collector whose descriptors are already
// registered as one collector; existing is the registered one.
class AlreadyRegisteredError : public base::ErrorNode {
 public:
  AlreadyRegisteredError(CollectorPtr existing, CollectorPtr added)
      : existing(std::move(existing)), added(std::move(added)) {}
  std::string Text() const override { return "duplicate metrics collector registration attempted"; }
  CollectorPtr existing;
  CollectorPtr added;
};

class Registerer {
 public:
  virtual ~Registerer() = default;
  // Fails on invalid descriptors, a duplicate collector
  // (AlreadyRegisteredError), a descriptor whose name and constant labels
  // are registered already, or one whose help or label names differ from
  // an earlier descriptor of the same name.
  virtual base::Error Register(CollectorPtr collector) = 0;
  // Removes a registered (checked) collector; false when it was not found.
  virtual bool Unregister(const CollectorPtr& collector) = 0;

  // Registers each in turn; a failure is a programming error and aborts.
  template <typename... C>
  void MustRegister(const C&... collectors) {
    (MustRegisterOne(collectors), ...);
  }

 private:
  void MustRegisterOne(CollectorPtr collector);
};

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  // Replaces *out with the gathered families (reusing the storage of what
  // it held). A returned error may come with the families that could still
  // be gathered.
  virtual base::Error Gather(std::vector<model::MetricFamily>* out) = 0;
};

class Registry : public Registerer, public Gatherer {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  base::Error Register(CollectorPtr collector) override;
  bool Unregister(const CollectorPtr& collector) override;
  base::Error Gather(std::vector<model::MetricFamily>* out) override;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, CollectorPtr> collectors_by_id_;
  // Flat and sorted: a registry is often made, filled and gathered per
  // probe run, so registering must not allocate per descriptor.
  std::vector<uint64_t> desc_ids_;
  // Name -> dim hash, sorted by name; the names live in kept_descs_.
  std::vector<std::pair<std::string_view, uint64_t>> dim_hashes_by_name_;
  std::vector<DescPtr> kept_descs_;
  std::vector<CollectorPtr> unchecked_;
};

// Sorts families by name and their metrics by label values (then
// timestamp, absent last), dropping families without metrics.
void NormalizeFamilies(std::vector<model::MetricFamily>* families);

}  // namespace metrics
