/*
 * Keeps the children of a labelled metric family and finds or makes them by label values. Values
 * arrive by position or by name, are merged with the curried ones into one full list in
 * variable-label order, and that list is what gets looked up, so both ways lead to the same child.
 * The children sit in buckets keyed by a hash of the list, under a shared mutex. The New...Vec
 * functions at the end supply the factory that makes a child of the right type.
 */
#include "metrics/vec.h"

#include <mutex>

#include "base/format.h"
#include "metrics/hash.h"

namespace metrics {
namespace internal {

namespace {

// Equal lists hash alike, but different lists may collide, so the lookups below also compare the
// values themselves.
uint64_t HashValues(const std::vector<std::string>& values) {
  Hasher h;
  for (const auto& v : values) h.AddWithSeparator(v);
  return h.Sum();
}

}  // namespace

// Looks under a shared lock first, so that finding an existing child does not block other readers,
// and takes the exclusive lock only when the child is absent.
std::shared_ptr<Metric> VecCore::GetOrCreate(std::vector<std::string> full_values) {
  uint64_t h = HashValues(full_values);
  {
    std::shared_lock lock(mu_);
    auto it = children_.find(h);
    if (it != children_.end()) {
      for (const auto& [vals, m] : it->second)
        if (vals == full_values) return m;
    }
  }
  // The shared lock is gone by now, and another thread may have added the child in between.
  // Without the second search two children could exist for one label set, and updates would be
  // split between them.
  std::unique_lock lock(mu_);
  auto& bucket = children_[h];
  for (const auto& [vals, m] : bucket)
    if (vals == full_values) return m;
  // Runs with the lock held, so the factory must not call back into this vector. It also has to
  // run before full_values is moved into the bucket.
  auto m = make_(desc_, full_values);
  bucket.emplace_back(std::move(full_values), m);
  return m;
}

// Weaves curried and given values together by position. With the labels code, method, path, a
// curried method "GET" and the values "200" and "/", the result is "200", "GET", "/". The curry
// list must be sorted by index, as Curry returns it.
base::Result<std::vector<std::string>> VecCore::FullValues(const std::vector<CurriedLabel>& curry,
                                                           const std::vector<std::string>& values) const {
  const size_t n = desc_->VariableLabels().size();
  // This check keeps values[iv++] in range: the loop takes exactly n - curry.size() given values.
  if (auto err = ValidateLabelValues(values, n - curry.size())) return err;
  std::vector<std::string> full;
  full.reserve(n);
  size_t ic = 0, iv = 0;
  for (size_t i = 0; i < n; ++i) {
    if (ic < curry.size() && curry[ic].index == i) {
      full.push_back(curry[ic++].value);
    } else {
      full.push_back(values[iv++]);
    }
  }
  return full;
}

// Same result from named values. The loop looks up the descriptor's names and never walks the
// given ones, so it relies on the size check to notice strangers: with the right count, an unknown
// name means that an expected one is missing, and that is what gets reported.
base::Result<std::vector<std::string>> VecCore::FullValues(const std::vector<CurriedLabel>& curry,
                                                           const Labels& labels) const {
  const auto& names = desc_->VariableLabels();
  const size_t expected = names.size() - curry.size();
  if (labels.size() != expected) {
    return base::New("inconsistent label cardinality: expected " + std::to_string(expected) + " label values but got " +
                     std::to_string(labels.size()) + " in " + GoLabelsMap(labels));
  }
  for (const auto& [name, value] : labels) {
    if (!IsValidUTF8(value))
      return base::New("label " + name + ": value " + base::Quote(value) + " is not valid UTF-8");
  }
  std::vector<std::string> full;
  full.reserve(names.size());
  size_t ic = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    auto it = labels.find(names[i]);
    if (ic < curry.size() && curry[ic].index == i) {
      if (it != labels.end()) return base::New("label name " + base::Quote(names[i]) + " is already curried");
      full.push_back(curry[ic++].value);
    } else {
      if (it == labels.end()) return base::New("label name " + base::Quote(names[i]) + " missing in label map");
      full.push_back(it->second);
    }
  }
  return full;
}

base::Result<std::shared_ptr<Metric>> VecCore::GetWithValues(const std::vector<CurriedLabel>& curry,
                                                             const std::vector<std::string>& values) {
  auto full = FullValues(curry, values);
  if (!full) return full.Error();
  return GetOrCreate(std::move(*full));
}

base::Result<std::shared_ptr<Metric>> VecCore::GetWithLabels(const std::vector<CurriedLabel>& curry,
                                                             const Labels& labels) {
  auto full = FullValues(curry, labels);
  if (!full) return full.Error();
  return GetOrCreate(std::move(*full));
}

// Children with a colliding hash stay, since the values are compared too. Code still holding the
// removed child can go on using it, but it is no longer collected, and the next request for these
// values makes a new child.
bool VecCore::Delete(const std::vector<std::string>& full_values) {
  std::unique_lock lock(mu_);
  auto it = children_.find(HashValues(full_values));
  if (it == children_.end()) return false;
  auto& bucket = it->second;
  for (auto b = bucket.begin(); b != bucket.end(); ++b) {
    if (b->first != full_values) continue;
    bucket.erase(b);
    // Drops the empty bucket so that deleted label sets leave nothing behind in the map. The
    // reference bucket is invalid after this, hence the immediate return.
    if (bucket.empty()) children_.erase(it);
    return true;
  }
  return false;
}

bool VecCore::DeleteWithValues(const std::vector<CurriedLabel>& curry, const std::vector<std::string>& values) {
  auto full = FullValues(curry, values);
  // Values that do not fit the labels count as not found; the error text is dropped.
  return full.Ok() && Delete(*full);
}

bool VecCore::DeleteWithLabels(const std::vector<CurriedLabel>& curry, const Labels& labels) {
  auto full = FullValues(curry, labels);
  return full.Ok() && Delete(*full);
}

void VecCore::Reset() {
  std::unique_lock lock(mu_);
  children_.clear();
}

// Merges the labels already fixed with the new ones. Walking the names in descriptor order keeps
// the result sorted by index, which FullValues depends on. It reads only the descriptor, so no
// lock is needed.
base::Result<std::vector<CurriedLabel>> VecCore::Curry(const std::vector<CurriedLabel>& curry,
                                                       const Labels& labels) const {
  const auto& names = desc_->VariableLabels();
  std::vector<CurriedLabel> out;
  size_t ic = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    auto it = labels.find(names[i]);
    if (ic < curry.size() && curry[ic].index == i) {
      if (it != labels.end()) return base::New("label name " + base::Quote(names[i]) + " is already curried");
      out.push_back(curry[ic++]);
    } else if (it != labels.end()) {
      if (!IsValidUTF8(it->second)) return base::New("label value " + base::Quote(it->second) + " is not valid UTF-8");
      out.push_back({i, it->second});
    }
  }
  // Each old entry and each recognized label has added one entry to out, so the remainder is the
  // number of unrecognized names. With b curried among a, b, c and the new labels c and x, that is
  // 1 + 2 - 2 = 1.
  size_t unknown = curry.size() + labels.size() - out.size();
  if (unknown > 0) return base::New(std::to_string(unknown) + " unknown label(s) found during currying");
  return out;
}

// Copies the pointers under the lock and calls the sink after releasing it, so a slow sink does
// not hold up the making of children. The copies keep a child alive if it is deleted meanwhile.
// The order is that of the hash map, so sorting is left to the receiver.
void VecCore::Collect(MetricSink& sink) const {
  std::vector<std::shared_ptr<Metric>> snapshot;
  {
    std::shared_lock lock(mu_);
    for (const auto& [h, bucket] : children_)
      for (const auto& [vals, m] : bucket) snapshot.push_back(m);
  }
  for (const auto& m : snapshot) sink.Add(*m);
}

}  // namespace internal

namespace {

// Wraps make, which takes finished label pairs, into the factory form that takes raw values. make
// must return an M, because Vec<M> casts the children back to M without a check. The new vector
// starts with nothing curried.
template <typename M, typename Make>
std::shared_ptr<Vec<M>> MakeVec(DescPtr desc, Make make) {
  auto core = std::make_shared<internal::VecCore>(
      std::move(desc), [make](const DescPtr& d, const std::vector<std::string>& values) -> std::shared_ptr<Metric> {
        return make(d, MakeLabelPairs(*d, values));
      });
  return std::make_shared<Vec<M>>(std::move(core), std::vector<internal::CurriedLabel>{});
}

}  // namespace

std::shared_ptr<CounterVec> NewCounterVec(const CounterOpts& opts, std::vector<std::string> label_names) {
  return MakeVec<Counter>(DescFromOpts(opts, std::move(label_names)), [](const DescPtr& d, auto labels) {
    return std::make_shared<Counter>(d, std::move(labels));
  });
}

std::shared_ptr<GaugeVec> NewGaugeVec(const GaugeOpts& opts, std::vector<std::string> label_names) {
  return MakeVec<Gauge>(DescFromOpts(opts, std::move(label_names)),
                        [](const DescPtr& d, auto labels) { return std::make_shared<Gauge>(d, std::move(labels)); });
}

// The text form uses the label quantile for ranks, so a user label of that name would clash with
// it.
std::shared_ptr<SummaryVec> NewSummaryVec(const SummaryOpts& opts, std::vector<std::string> label_names) {
  return MakeVec<Summary>(
      internal::ForbidLabel(DescFromOpts(opts, std::move(label_names)), "quantile", "summaries"),
      [](const DescPtr& d, auto labels) { return std::make_shared<Summary>(d, std::move(labels)); });
}

std::shared_ptr<HistogramVec> NewHistogramVec(const HistogramOpts& opts, std::vector<std::string> label_names) {
  // Checked once when the vector is made, not at the first child. The factory captures the bounds
  // by value and gives the same ones to each child.
  auto bounds = internal::CheckedBuckets(opts.buckets);
  return MakeVec<Histogram>(
      internal::ForbidLabel(DescFromOpts(opts, std::move(label_names)), "le", "histograms"),
      [bounds](const DescPtr& d, auto labels) { return std::make_shared<Histogram>(d, std::move(labels), bounds); });
}

}  // namespace metrics
