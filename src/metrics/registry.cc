/*
 * Keeps a set of collectors that agree on metric names, help and labels, and turns their current
 * metrics into sorted families. Register lets a collector describe itself, then checks the
 * descriptors under the exclusive lock against two sorted vectors. Gather copies the collectors
 * and descriptor ids under the shared lock, releases it, and has each collector push its metrics
 * into a GatherSink, which groups and checks them one by one. Refused metrics become errors beside
 * the families that passed. NormalizeFamilies runs last, as it sets the order and drops families
 * left empty.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <string_view>

#include "base/format.h"
#include "metrics/hash.h"

namespace metrics {

void Registerer::MustRegisterOne(CollectorPtr collector) {
  if (auto err = Register(std::move(collector))) Panic(err.Text());
}

namespace {

// Needs ascending order; Register merges and Unregister erases in ways that keep desc_ids_ so.
bool HasID(const std::vector<uint64_t>& sorted, uint64_t id) {
  return std::binary_search(sorted.begin(), sorted.end(), id);
}

using NameHashes = std::vector<std::pair<std::string_view, uint64_t>>;

// lower_bound gives the first entry not less than name, so equality is tested apart. The pointer
// holds only until the vector changes.
const uint64_t* FindSorted(const NameHashes& sorted, std::string_view name) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                             [](const auto& entry, std::string_view n) { return entry.first < n; });
  return it != sorted.end() && it->first == name ? &it->second : nullptr;
}

}  // namespace

namespace {

// What one registration works in, kept per thread: registries are made
// and filled per probe run. Emptied after each use (it holds descriptors).
struct RegisterScratch {
  std::vector<DescPtr> descs;
  std::vector<uint64_t> new_ids;
  NameHashes new_dims;
  std::vector<const DescPtr*> new_dim_descs;  // whose names new_dims refers to
  bool in_use = false;
};

class ScratchLease {
 public:
  // Takes the thread's kept scratch unless a lease further up the same call stack has it; a nested
  // lease works in own_, leaving the outer one's descriptors alone.
  ScratchLease() {
    thread_local RegisterScratch kept;
    // A Describe that registers elsewhere gets its own.
    s_ = kept.in_use ? &own_ : &kept;
    s_->in_use = true;
  }
  // clear() keeps the capacity, which the next registration on this thread reuses. new_dims and
  // new_dim_descs refer into the descriptors, so they must not outlive descs.
  ~ScratchLease() {
    s_->descs.clear();
    s_->new_ids.clear();
    s_->new_dims.clear();
    s_->new_dim_descs.clear();
    s_->in_use = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  RegisterScratch* operator->() { return s_; }

 private:
  RegisterScratch own_;
  RegisterScratch* s_;
};

// Adds sorted values to a sorted vector.
template <typename T>
void MergeSorted(std::vector<T>* into, const std::vector<T>& sorted) {
  const size_t old_size = into->size();
  into->insert(into->end(), sorted.begin(), sorted.end());
  // Appending is enough when the new values start at or above the old last one: {2, 5} with {6, 7}
  // is done, while {2, 5} with {3, 7} needs the merge to give {2, 3, 5, 7}.
  if (old_size == 0 || sorted.empty() || !(sorted.front() < (*into)[old_size - 1])) return;
  std::inplace_merge(into->begin(), into->begin() + static_cast<std::ptrdiff_t>(old_size), into->end());
}

}  // namespace

base::Error Registry::Register(CollectorPtr collector) {
  if (!collector) return base::New("cannot register a null collector");
  ScratchLease scratch;
  std::vector<DescPtr>& descs = scratch->descs;
  // Runs before mu_ is taken: the mutex is not recursive, so a Describe that used this registry
  // under the lock would block on itself.
  collector->Describe(&descs);

  std::unique_lock lock(mu_);
  std::vector<uint64_t>& new_ids = scratch->new_ids;
  new_ids.reserve(descs.size());
  // Names first seen in this collector, in order; a small collector is
  // searched linearly, a large one through an index.
  NameHashes& new_dims = scratch->new_dims;
  std::vector<const DescPtr*>& new_dim_descs = scratch->new_dim_descs;
  std::unordered_map<std::string_view, uint64_t> new_dims_index;
  // At 32 descriptors the scan costs at most 0 + 1 + ... + 31 = 496 name comparisons; beyond that
  // the quadratic growth is worth a map.
  const bool indexed = descs.size() > 32;
  auto find_new = [&](std::string_view name) -> const uint64_t* {
    if (indexed) {
      auto it = new_dims_index.find(name);
      return it != new_dims_index.end() ? &it->second : nullptr;
    }
    for (const auto& [n, hash] : new_dims) {
      if (n == name) return &hash;
    }
    return nullptr;
  };
  // Held back, not returned at once: if all ids together match a registered collector, the caller
  // gets AlreadyRegisteredError with that collector, and this is known only after the loop.
  base::Error duplicate_desc_err;
  for (const auto& desc : descs) {
    if (desc->Err()) {
      return base::WrapText("descriptor " + desc->String() + " is invalid: " + desc->Err().Text(), desc->Err());
    }
    if (HasID(desc_ids_, desc->Id())) {
      duplicate_desc_err = base::New("descriptor " + desc->String() +
                                     " already exists with the same fully-qualified name and const label values");
    }
    new_ids.push_back(desc->Id());

    if (const uint64_t* known = FindSorted(dim_hashes_by_name_, desc->FqName())) {
      if (*known != desc->DimHash()) {
        return base::New("a previously registered descriptor with the same fully-qualified name as " + desc->String() +
                         " has different label names or a different help string");
      }
    } else if (const uint64_t* seen = find_new(desc->FqName())) {
      if (*seen != desc->DimHash()) {
        return base::New(
            "descriptors reported by collector have inconsistent label names or help strings for the same "
            "fully-qualified name, offending descriptor: " +
            desc->String());
      }
    } else {
      new_dims.emplace_back(desc->FqName(), desc->DimHash());
      if (indexed) new_dims_index.emplace(desc->FqName(), desc->DimHash());
      // The address stays good because descs does not grow after Describe.
      new_dim_descs.push_back(&desc);
    }
  }
  // A collector may describe one descriptor twice; it counts once.
  std::sort(new_ids.begin(), new_ids.end());
  new_ids.erase(std::unique(new_ids.begin(), new_ids.end()), new_ids.end());
  // XOR makes the id independent of the order of description: 5 and 3 give 6 either way round.
  // Repeats had to go first, as 5 ^ 5 ^ 3 would cancel to 3.
  uint64_t collector_id = 0;
  for (uint64_t id : new_ids) collector_id ^= id;
  // Without descriptors there is nothing to compare in advance, so the same collector can be added
  // here more than once, and Unregister does not find it.
  if (new_ids.empty()) {
    unchecked_.push_back(std::move(collector));
    return {};
  }
  if (auto it = collectors_by_id_.find(collector_id); it != collectors_by_id_.end()) {
    return base::Make<AlreadyRegisteredError>(it->second, collector);
  }
  // The collector as a whole is new but shares a descriptor with an earlier one. This is the last
  // refusal; the checked collectors and descriptor lists change only below it.
  if (duplicate_desc_err) return duplicate_desc_err;

  collectors_by_id_[collector_id] = std::move(collector);
  kept_descs_.reserve(kept_descs_.size() + new_dim_descs.size());
  // Keeps the descriptor alive after its collector is gone, since dim_hashes_by_name_ only views
  // the name inside it. One descriptor per new name is enough.
  for (const DescPtr* d : new_dim_descs) kept_descs_.push_back(*d);
  MergeSorted(&desc_ids_, new_ids);
  std::sort(new_dims.begin(), new_dims.end());
  MergeSorted(&dim_hashes_by_name_, new_dims);
  return {};
}

// Rebuilds the id as Register does, so another object with the same descriptors removes the
// registered one. A collector that describes nothing gives false.
bool Registry::Unregister(const CollectorPtr& collector) {
  if (!collector) return false;
  std::vector<DescPtr> descs;
  collector->Describe(&descs);
  std::vector<uint64_t> ids;
  ids.reserve(descs.size());
  for (const auto& desc : descs) ids.push_back(desc->Id());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  uint64_t collector_id = 0;
  for (uint64_t id : ids) collector_id ^= id;
  std::unique_lock lock(mu_);
  if (ids.empty() || !collectors_by_id_.count(collector_id)) return false;
  collectors_by_id_.erase(collector_id);
  std::erase_if(desc_ids_, [&](uint64_t id) { return std::binary_search(ids.begin(), ids.end(), id); });
  // Help and label names of a name stay fixed for the registry's life.
  return true;
}

namespace {

const char* TypeTitle(model::MetricType t) {
  switch (t) {
    case model::MetricType::kCounter:
      return "Counter";
    case model::MetricType::kGauge:
      return "Gauge";
    case model::MetricType::kSummary:
      return "Summary";
    case model::MetricType::kUntyped:
      return "Untyped";
    case model::MetricType::kHistogram:
      return "Histogram";
  }
  return "Unknown";
}

bool HasMember(const model::Metric& m, model::MetricType t) {
  switch (t) {
    case model::MetricType::kCounter:
      return m.counter.has_value();
    case model::MetricType::kGauge:
      return m.gauge.has_value();
    case model::MetricType::kSummary:
      return m.summary.has_value();
    case model::MetricType::kUntyped:
      return m.untyped.has_value();
    case model::MetricType::kHistogram:
      return m.histogram.has_value();
  }
  return false;
}

// The hashes of the series gathered so far: open addressing in one array,
// as a gather adds a hash per series and looks each up once.
class SeenHashes {
 public:
  // False when h was added before.
  bool Insert(uint64_t h) {
    // exchange returns the old flag, so the first zero hash gives true and later ones false.
    if (h == 0) return !std::exchange(has_zero_, true);  // 0 marks an empty slot
    // Keeps the table at most half full, so the probe below meets an empty slot and ends. The
    // first hash makes 64 slots; the 33rd finds 2 * 33 > 64 and doubles them.
    if (2 * (size_ + 1) > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    // Starts at the low bits and wraps by the mask: in 64 slots, 63 is followed by 0. Nothing is
    // removed, so an equal hash lies before the first empty slot.
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      if (slots_[i] == h) return false;
      if (slots_[i] == 0) {
        slots_[i] = h;
        ++size_;
        return true;
      }
    }
  }

 private:
  // The mask changes with the length, so each hash is placed anew; they are distinct, so no
  // equality test is needed.
  void Grow() {
    std::vector<uint64_t> old(std::max<size_t>(64, 2 * slots_.size()), 0);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (uint64_t h : old) {
      if (h == 0) continue;
      size_t i = h & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = h;
    }
  }

  std::vector<uint64_t> slots_;  // a power of two long
  size_t size_ = 0;
  bool has_zero_ = false;
};

// Collects the metrics of one gather, checking each as it arrives.
class GatherSink : public MetricSink {
 public:
  // Families in spare are storage to reuse (their texts' and metric lists'
  // capacity), never content.
  GatherSink(const std::vector<uint64_t>* registered, std::vector<model::MetricFamily> spare)
      : registered_(registered), spare_(std::move(spare)) {
    families_.reserve(spare_.size());
  }

  void SetChecked(bool checked) { checked_ = checked; }

  // A refused metric is recorded and the gather goes on.
  void Add(const Metric& metric) override {
    if (auto err = Process(metric)) errors_.push_back(err);
  }

  std::vector<model::MetricFamily> TakeFamilies() { return std::move(families_); }

  base::Error Errors() const {
    if (errors_.empty()) return {};
    if (errors_.size() == 1) return errors_[0];
    // Only the first error is wrapped as the cause; the others are present as text.
    std::string text = std::to_string(errors_.size()) + " error(s) occurred:";
    for (const auto& e : errors_) text += "\n* " + e.Text();
    return base::WrapText(text, errors_[0]);
  }

 private:
  base::Error Process(const Metric& metric) {
    const Desc& desc = metric.GetDesc();
    model::Metric m;
    if (auto err = metric.Write(&m)) {
      return base::WrapText("error collecting metric " + desc.String() + ": " + err.Text(), err);
    }
    auto by_name = [](const auto& a, const auto& b) { return a.name < b.name; };
    // The order matters twice below: equal names become neighbours for the duplicate check, and
    // the series hash does not depend on the order in which the labels were written.
    if (!std::is_sorted(m.labels.begin(), m.labels.end(), by_name)) {
      std::stable_sort(m.labels.begin(), m.labels.end(), by_name);
    }
    const std::string& name = desc.FqName();

    model::MetricFamily* family;
    // The first metric of a name fixes help and type for this gather; later ones have to match.
    if (model::MetricFamily* known = FindFamily(name)) {
      family = known;
      if (family->help != desc.Help()) {
        return base::New("collected metric " + name + " " + model::MetricString(m) + " has help " +
                         base::Quote(desc.Help()) + " but should have " + base::Quote(family->help));
      }
      if (!HasMember(m, family->type)) {
        return base::New("collected metric " + name + " " + model::MetricString(m) + " should be a " +
                         TypeTitle(family->type));
      }
    } else {
      model::MetricType type;
      if (m.gauge) {
        type = model::MetricType::kGauge;
      } else if (m.counter) {
        type = model::MetricType::kCounter;
      } else if (m.summary) {
        type = model::MetricType::kSummary;
      } else if (m.untyped) {
        type = model::MetricType::kUntyped;
      } else if (m.histogram) {
        type = model::MetricType::kHistogram;
      } else {
        return base::New("empty metric collected: " + model::MetricString(m));
      }
      // The 33rd family starts the index: the loop enters positions 0 to 31, then the new name
      // gets 32. From then on index_ keeps pace with families_ and the loop does nothing.
      if (!index_.empty() || families_.size() == kScanFamilies) {
        for (size_t i = index_.size(); i < families_.size(); ++i) index_.emplace(families_[i].name, i);
        index_.emplace(name, families_.size());
      }
      last_ = families_.size();
      if (spare_.empty()) {
        families_.push_back({name, desc.Help(), type, {}});
      } else {
        // Reused storage still holds an earlier gather's family, so each field is overwritten.
        model::MetricFamily& f = families_.emplace_back(std::move(spare_.back()));
        spare_.pop_back();
        f.name = name;
        f.help = desc.Help();
        f.type = type;
        f.metrics.clear();
      }
      // The family exists before its first metric has passed the label checks; if no metric
      // passes, it stays empty and NormalizeFamilies drops it.
      family = &families_.back();
    }

    // The metric's text form only for an error: gathering builds none.
    auto where = [&] { return "collected metric " + base::Quote(name) + " { " + model::MetricString(m) + "}"; };
    for (size_t i = 0; i < m.labels.size(); ++i) {
      const auto& lp = m.labels[i];
      if (i > 0 && lp.name == m.labels[i - 1].name)
        return base::New(where() + " has two or more labels with the same name: " + lp.name);
      if (!IsValidLabelName(lp.name) || lp.name.starts_with("__")) {
        return base::New(where() + " has a label with an invalid name: " + lp.name);
      }
      if (m.summary && lp.name == "quantile")
        return base::New(where() + " must not have an explicit \"quantile\" label");
      if (!IsValidUTF8(lp.value)) {
        return base::New(where() + " has a label named " + base::Quote(lp.name) +
                         " whose value is not utf8: " + base::Quote(lp.value));
      }
    }
    // A series is its name and sorted labels. Value and timestamp are left out, so a repeat with
    // another value is still a repeat.
    Hasher h;
    h.AddWithSeparator(name);
    for (const auto& lp : m.labels) {
      h.AddWithSeparator(lp.name);
      h.AddWithSeparator(lp.value);
    }
    if (!hashes_.Insert(h.Sum())) {
      return base::New(where() + " was collected before with the same name and label values");
    }
    // Looks among the ids of the whole registry, not just those of the collector at work.
    if (checked_ && !HasID(*registered_, desc.Id())) {
      return base::New("collected metric " + name + " " + model::MetricString(m) + " with unregistered descriptor " +
                       desc.String());
    }
    family->metrics.push_back(std::move(m));
    return {};
  }

  // The family of name: the last one found (a collector's metrics mostly
  // come by family), else by a scan of a few or through the index.
  model::MetricFamily* FindFamily(const std::string& name) {
    if (last_ < families_.size() && families_[last_].name == name) return &families_[last_];
    if (index_.empty()) {
      for (size_t i = 0; i < families_.size(); ++i) {
        if (families_[i].name == name) return &families_[last_ = i];
      }
      return nullptr;
    }
    auto it = index_.find(name);
    if (it == index_.end()) return nullptr;
    return &families_[last_ = it->second];
  }

  // Families up to this many are found by a scan; the index covers more.
  static constexpr size_t kScanFamilies = 32;

  const std::vector<uint64_t>* registered_;  // sorted
  bool checked_ = true;
  std::vector<model::MetricFamily> families_;
  std::vector<model::MetricFamily> spare_;
  // A position, not a pointer, as growth of families_ may move the families.
  size_t last_ = 0;
  std::unordered_map<std::string, size_t> index_;  // empty while a scan will do
  SeenHashes hashes_;
  std::vector<base::Error> errors_;
};

}  // namespace

base::Error Registry::Gather(std::vector<model::MetricFamily>* out) {
  std::vector<CollectorPtr> checked;
  std::vector<CollectorPtr> unchecked;
  std::vector<uint64_t> registered;
  {
    // One lock covers all three copies, so the ids fit the collectors. The copied pointers keep a
    // collector alive if it is unregistered meanwhile, and a slow Collect does not hold up
    // Register.
    std::shared_lock lock(mu_);
    checked.reserve(collectors_by_id_.size());
    for (const auto& [id, c] : collectors_by_id_) checked.push_back(c);
    unchecked = unchecked_;
    registered = desc_ids_;
  }
  GatherSink sink(&registered, std::move(*out));
  for (const auto& c : checked) c->Collect(sink);
  // Unchecked collectors come second, so on a clash of names the checked ones have already set
  // help and type.
  sink.SetChecked(false);
  for (const auto& c : unchecked) c->Collect(sink);
  *out = sink.TakeFamilies();
  NormalizeFamilies(out);
  return sink.Errors();
}

void NormalizeFamilies(std::vector<model::MetricFamily>* families) {
  std::erase_if(*families, [](const model::MetricFamily& f) { return f.metrics.empty(); });
  auto& fams = *families;
  auto by_name = [](const model::MetricFamily& a, const model::MetricFamily& b) { return a.name < b.name; };
  if (!std::is_sorted(fams.begin(), fams.end(), by_name)) {
    // Sorted by position, then each family moved once: families are large.
    std::vector<uint32_t> order(fams.size());
    // Names c, a, b end up as order 1, 2, 0: each entry is the old position of the family that
    // belongs there.
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return by_name(fams[a], fams[b]); });
    std::vector<model::MetricFamily> sorted;
    sorted.reserve(fams.size());
    for (uint32_t i : order) sorted.push_back(std::move(fams[i]));
    fams.swap(sorted);
  }
  // Fewer labels sort first, then values compare position by position; label names are not looked
  // at.
  auto by_labels = [](const model::Metric& a, const model::Metric& b) {
    if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
    for (size_t i = 0; i < a.labels.size(); ++i) {
      if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
    }
    // Equal label values: by timestamp, metrics without one last.
    if (a.timestamp_ms.has_value() != b.timestamp_ms.has_value()) return a.timestamp_ms.has_value();
    return a.timestamp_ms.value_or(0) < b.timestamp_ms.value_or(0);
  };
  for (auto& f : fams) {
    if (!std::is_sorted(f.metrics.begin(), f.metrics.end(), by_labels)) {
      // Metrics equal in label values and timestamp keep their order of arrival.
      std::stable_sort(f.metrics.begin(), f.metrics.end(), by_labels);
    }
  }
}

}  // namespace metrics
