// The runner binaries installed side by side: found in a directory (or one
// given binary), asked for their versions once, kept highest version first,
// and chosen per run by a check's version constraint.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "vexarunner/version/semver.h"

namespace vexarunner::version {

// "no compatible vexa version found"
const base::Error& ErrUnsatisfiable();
// "invalid constraint"
const base::Error& ErrInvalidConstraint();

struct Entry {
  std::string path;
  Semver version;
};

class Repository {
 public:
  // root: the directory scanned for binaries (may be empty when override is
  // set). override: one binary used instead of the scan; a name without a
  // leading "/" is looked up like a command name. No binary runs yet.
  static base::Result<std::shared_ptr<Repository>> New(const std::string& root, const std::string& override,
                                                       base::Logger logger = base::Logger());

  // The highest entry whose version satisfies the constraint.
  base::Result<Entry> Resolve(const std::string& constraint);
  // Every entry, highest version first.
  base::Result<std::vector<Entry>> Entries();

  const std::string& Root() const { return root_; }
  // The path found for the override, or empty.
  const std::string& OverridePath() const { return override_; }

  Repository(std::string root, std::string override, base::Logger logger)
      : root_(std::move(root)), override_(std::move(override)), logger_(std::move(logger)) {}

 private:
  // Queries the binaries when no entry is known yet (or when forced); the
  // caller holds mu_.
  base::Error ScanLocked(bool force);
  base::Result<std::vector<std::string>> Binaries() const;

  const std::string root_;
  const std::string override_;
  const base::Logger logger_;
  std::mutex mu_;
  std::vector<Entry> entries_;
};

// Asks one binary for its version: "version --json" with an environment of
// exactly VEXA_AUTO_EXTENSION_RESOLUTION=false, within 1 s. Returns the
// reply's "version" member.
base::Result<std::string> RunVexaVersion(const std::string& path);

// Looks a command name up the way a shell does: a name holding a slash is
// taken as it is, relative to the working directory; others are searched in
// PATH for an executable file.
base::Result<std::string> LookPath(const std::string& name);

}  // namespace vexarunner::version
