/*
 * Finds runner binaries, asks each for its version and picks the highest one that meets a
 * constraint. New only checks the paths; the first Resolve or Entries call triggers the scan, in
 * which Binaries lists candidates and RunVexaVersion starts each as a child process. The sorted
 * result stays in entries_, guarded by mu_, and later calls answer from it without starting a
 * process. While the list is empty, each call scans again.
 */
#include "vexarunner/version/repository.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/subprocess.h"

namespace vexarunner::version {

namespace {

using namespace std::chrono_literals;

base::Error Errno(int err) { return base::New(::strerror(err)); }

// "stat PATH: reason", as a file-system error reads.
base::Error StatError(const std::string& path, int err) { return base::New("stat " + path + ": " + ::strerror(err)); }

// The lambda owns a copy of the entries, so writing the field does not depend on the caller's list
// or on its lock.
base::LogField VersionsField(const std::vector<Entry>& entries) {
  return base::LogField("versions", base::LogObject{[entries](base::JsonWriter& w) {
                          w.BeginArray();
                          for (const auto& e : entries)
                            w.BeginObject().Member("path", e.path).Member("version", e.version.String()).EndObject();
                          w.EndArray();
                        }});
}

}  // namespace

const base::Error& ErrUnsatisfiable() {
  static const base::Error kE = base::New("no compatible vexa version found");
  return kE;
}

const base::Error& ErrInvalidConstraint() {
  static const base::Error kE = base::New("invalid constraint");
  return kE;
}

base::Result<std::string> LookPath(const std::string& name) {
  // An empty error means the file can be used. One execute bit of any class is enough here, which
  // is looser than the owner bit New asks for.
  auto executable_file = [](const std::string& p) -> base::Error {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return Errno(errno);
    if (S_ISDIR(st.st_mode)) return base::New("is a directory");
    if ((st.st_mode & 0111) == 0) return base::New("permission denied");
    return base::Error();
  };
  if (name.find('/') != std::string::npos) {
    if (auto err = executable_file(name)) return err;
    return name;
  }
  const char* path_env = std::getenv("PATH");
  std::string path = path_env ? path_env : "";
  size_t start = 0;
  // The bound is <= so that an empty last element still gets its turn. With PATH "/a:" the first
  // pass tries "/a" and sets start to 3, the text's length; the second pass yields an empty
  // element, which stands for the working directory. An unset PATH likewise gives one pass over
  // ".".
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    // Why a candidate was refused is dropped, and the search goes on to the next directory.
    if (!executable_file(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return base::New("exec: \"" + name + "\": executable file not found in $PATH");
}

base::Result<std::shared_ptr<Repository>> Repository::New(const std::string& root, const std::string& override,
                                                          base::Logger logger) {
  if (root.empty() && override.empty()) return base::New("either root or override should be provided");
  // A given root must be a directory even if the override means it will not be listed.
  if (!root.empty()) {
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) return base::Wrap("could not stat repository root", StatError(root, errno));
    if (!S_ISDIR(st.st_mode)) return base::New("repository root is not a directory");
  }
  std::string found = override;
  if (!override.empty()) {
    // A name such as "bin/vexa" also goes through LookPath, which returns it unchanged, so the
    // stored path can be relative to the working directory.
    if (override[0] != '/') {
      auto p = LookPath(override);
      if (!p.Ok()) return base::Wrap("resolving " + base::Quote(override) + " using PATH", p.Error());
      found = *p;
    }
    struct stat st;
    if (::stat(found.c_str(), &st) != 0)
      return base::Wrap("could not stat repository override", StatError(found, errno));
    // This tests the owner's execute bit, so a file with mode 0655 passes LookPath but is refused
    // here.
    if (S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
      return base::New("repository override should be a single executable file");
  }
  return std::make_shared<Repository>(root, found, std::move(logger));
}

base::Result<std::vector<std::string>> Repository::Binaries() const {
  // The override skips the directory listing and its name filter, so its file name need not
  // contain "vexa".
  if (!override_.empty()) {
    logger_.Warn("Overriding vexa binary autoselection", {{"vexa", override_}});
    return std::vector<std::string>{override_};
  }
  DIR* dir = ::opendir(root_.c_str());
  if (!dir) return base::Wrap("reading vexa repository root", base::New("open " + root_ + ": " + ::strerror(errno)));
  std::vector<std::string> names;
  while (dirent* de = ::readdir(dir)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(dir);
  // readdir gives no fixed order. Sorting makes the warnings repeatable and settles which of two
  // equal versions comes first.
  std::sort(names.begin(), names.end());

  std::vector<std::string> out;
  for (const auto& name : names) {
    std::string path = root_ + "/" + name;
    struct stat st;
    // One entry that cannot be examined, such as a dangling link, fails the whole listing, whereas
    // a binary that merely gives no version is skipped later.
    if (::stat(path.c_str(), &st) != 0) return base::Wrap("reading file info", StatError(path, errno));
    if (S_ISDIR(st.st_mode)) {
      logger_.Warn("Foreign directory found inside vexa repository root", {{"root", root_}, {"directory", path}});
      continue;
    }
    if ((st.st_mode & 0111) == 0) {
      logger_.Warn("Found non-executable file inside vexa repository root", {{"root", root_}, {"path", path}});
      continue;
    }
    // The text may stand anywhere in the name but must be lower case: "my-vexa-2" passes, "Vexa"
    // does not.
    if (name.find("vexa") == std::string::npos) {
      logger_.Warn("Foreign binary found inside vexa repository root", {{"root", root_}, {"path", path}});
      continue;
    }
    out.push_back(std::move(path));
  }
  return out;
}

base::Error Repository::ScanLocked(bool force) {
  // An empty list counts as not scanned, so binaries installed after a fruitless scan are picked
  // up by the next call.
  if (!entries_.empty() && !force) return base::Error();
  auto binaries = Binaries();
  if (!binaries.Ok()) return binaries.Error();

  // A binary that cannot tell its version is left out with a warning; the
  // others stay usable. Only when none answered does the scan fail, so the
  // next call tries again.
  std::vector<Entry> found;
  base::Error first_failure;
  for (const auto& path : *binaries) {
    base::Error err;
    auto text = RunVexaVersion(path);
    if (!text.Ok()) {
      err = base::Wrap("finding version for " + base::Quote(path), text.Error());
    } else if (auto v = Semver::Parse(*text); !v.Ok()) {
      err =
          base::Wrap("version " + base::Quote(*text) + " returned by " + base::Quote(path) + " is invalid", v.Error());
    } else {
      found.push_back(Entry{path, *v});
      continue;
    }
    logger_.Warn("skipping vexa binary", {{"path", path}, {"error", err}});
    if (!first_failure) first_failure = err;
  }
  // A root without candidates is no failure: the list stays empty, and Resolve then reports
  // ErrUnsatisfiable.
  if (found.empty() && first_failure) return first_failure;
  // The swapped operands sort in descending order, so 2.1.3 comes before 1.2.0. Equal versions
  // keep their path order because the sort is stable.
  std::stable_sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return b.version < a.version; });
  // Assigned only after a successful scan, so a failed one leaves the earlier list in place.
  entries_ = std::move(found);
  logger_.Debug("vexa version scan complete", {{"root", root_}, VersionsField(entries_)});
  return base::Error();
}

base::Result<Entry> Repository::Resolve(const std::string& constraint) {
  // Held during the scan too, so concurrent first callers wait for one scan instead of each
  // starting the binaries.
  std::lock_guard<std::mutex> l(mu_);
  // The scan comes before parsing, so when it fails, its error is reported even for a malformed
  // constraint.
  if (auto err = ScanLocked(false)) return base::Wrap("scanning for binaries", err);
  auto c = Constraint::Parse(constraint);
  if (!c.Ok()) {
    // Both the parser's complaint and the sentinel stay reachable.
    return base::WrapText("invalid version constraint " + base::Quote(constraint) + ": " + c.Error().Text() + "\n" +
                              ErrInvalidConstraint().Text(),
                          ErrInvalidConstraint());
  }
  // The list runs from highest to lowest, so the first match is the answer.
  for (const auto& e : entries_) {
    if (c->Check(e.version)) return e;
    logger_.Debug("vexa binary does not match constraint",
                  {{"binary", e.path}, {"version", e.version.String()}, {"constraint", constraint}});
  }
  return ErrUnsatisfiable();
}

base::Result<std::vector<Entry>> Repository::Entries() {
  std::lock_guard<std::mutex> l(mu_);
  if (auto err = ScanLocked(false)) return base::Wrap("scanning for binaries", err);
  return entries_;
}

base::Result<std::string> RunVexaVersion(const std::string& path) {
  base::SubprocessOptions o;
  o.path = path;
  o.args = {"version", "--json"};
  o.env = {"VEXA_AUTO_EXTENSION_RESOLUTION=false"};
  o.output_limit = 64 * 1024;
  o.wait_delay = 1s;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 1s);
  base::ScopedCancel end(cancel);
  auto r = base::RunSubprocess(ctx, o);
  base::Error err = r.err;
  // The time limit is what ended the child, whatever status it left.
  if (ctx->Err() && (!err || base::As<base::ExitError>(err))) err = ctx->Err();
  // The child's stderr joins the text, so the warning for a skipped binary shows what it printed,
  // while err stays the wrapped cause.
  if (err) return base::WrapText("running vexa: " + err.Text() + "\n" + r.stderr_text, err);
  // With exceptions off, malformed input gives a discarded value, which has to be tested before
  // any other use.
  nlohmann::json j = nlohmann::json::parse(r.stdout_text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Wrap("parsing json", base::New("invalid JSON in version reply"));
  if (!j.is_object()) return base::Wrap("parsing json", base::New("version reply is not an object"));
  auto it = j.find("version");
  // A missing or null version becomes an empty text, which Semver::Parse rejects, so ScanLocked
  // skips that binary.
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Wrap("parsing json", base::New("\"version\" is not a text"));
  return it->get<std::string>();
}

}  // namespace vexarunner::version
