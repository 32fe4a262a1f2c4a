// Named entries (publisher factories) chosen at start-up by name.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace pusher {

// Returned by a failed Lookup. It keeps the requested name and the choices as data, so a caller
// can reach them through base::As without parsing the text.
class NotFoundError : public base::ErrorNode {
 public:
  NotFoundError(std::string requested, std::vector<std::string> accepted)
      : requested_(std::move(requested)), accepted_(std::move(accepted)) {}
  std::string Text() const override {
    return "`" + requested_ + "` not found. Must be one of " + base::FormatList(accepted_);
  }
  const std::string& Requested() const { return requested_; }
  // Every registered name, ascending.
  const std::vector<std::string>& Accepted() const { return accepted_; }

 private:
  std::string requested_;
  std::vector<std::string> accepted_;
};

class AlreadyRegisteredError : public base::ErrorNode {
 public:
  explicit AlreadyRegisteredError(std::string name) : name_(std::move(name)) {}
  std::string Text() const override { return "entry `" + name_ + "` already registered"; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

// Lookup hands out a copy of the entry, so Entry must be copyable.
template <typename Entry>
class Registry {
 public:
  // Keeps the first entry of a name.
  base::Error Register(const std::string& name, Entry entry) {
    // One lock spans the check and the insert, so of two threads registering the same name exactly
    // one succeeds.
    std::lock_guard<std::mutex> l(mu_);
    if (entries_.count(name)) return base::Make<AlreadyRegisteredError>(name);
    entries_.emplace(name, std::move(entry));
    return {};
  }

  // Registering a name twice is a programming error.
  void MustRegister(const std::string& name, Entry entry) {
    // An Error tests true when it holds a failure, so success falls through.
    if (auto err = Register(name, std::move(entry))) {
      std::cerr << "panic: " << err.Text() << std::endl;
      std::abort();
    }
  }

  base::Result<Entry> Lookup(const std::string& name) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = entries_.find(name);
    // The copy is made while the lock is still held.
    if (it != entries_.end()) return it->second;
    std::vector<std::string> names;
    // Names registered as v2, then v1 are listed as [v1 v2], which keeps the message independent
    // of registration order.
    for (const auto& [k, v] : entries_) names.push_back(k);  // std::map: ascending byte order
    return base::Make<NotFoundError>(name, std::move(names));
  }

 private:
  // Mutable because the const Lookup locks it too.
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace pusher
