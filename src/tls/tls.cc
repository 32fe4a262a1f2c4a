/*
 * Converts a check's TLS settings into the client's form, either through files or in memory.
 * WMtoProm passes each non-empty blob to NewDataProvider, which ties the removal of a new file to
 * the context, writes the data and returns the path that goes into the result. Those paths are
 * usable only while the context lives. WMtoPromInMemory writes nothing and instead attaches the
 * PEM text together with the outcome of CheckPem.
 */
#include "tls/tls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "tls/material.h"

namespace tls {
namespace {

std::string TempDir() {
  const char* d = std::getenv("TMPDIR");
  return d && *d ? d : "/tmp";
}

base::Error Errno(const std::string& op, const std::string& path, int err) {
  return base::New(op + " " + path + ": " + std::strerror(err));
}

// Holds the cancellation hook of one file until it has fired.
struct Removal {
  // Guards both fields below, because the hook can run before the code that registers it has
  // stored the handle.
  std::mutex mu;
  base::CallbackHandle handle;
  bool done = false;
};

}  // namespace

base::Result<std::string> NewDataProvider(const base::ContextPtr& ctx, const base::Logger& logger,
                                          const std::string& basename, const std::string& data) {
  std::string tmpl = TempDir() + "/" + basename + ".XXXXXX";
  // mkstemp overwrites the six X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());  // O_EXCL, mode 0600
  if (fd < 0) {
    auto err = Errno("open", tmpl, errno);
    logger.Error("creating temporary file", {{"error", err}, {"basename", basename}});
    return base::Wrap("creating temporary file", err);
  }
  std::string path(buf.data());
  fchmod(fd, 0600);

  // Removal is armed before writing so a failed write leaves nothing behind
  // once the context ends.
  auto removal = std::make_shared<Removal>();
  auto remove_file = [removal, path, logger] {
    // The handle is moved out under the lock but destroyed when the lambda returns, after mu has
    // been released.
    base::CallbackHandle h;
    {
      std::lock_guard<std::mutex> l(removal->mu);
      if (removal->done) return;
      removal->done = true;
      h = std::move(removal->handle);
    }
    // A file that is already gone counts as removed.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      logger.Error("removing temporary file", {{"error", Errno("remove", path, errno)}, {"filename", path}});
    }
  };
  {
    auto handle = ctx->OnCancel(remove_file);
    std::lock_guard<std::mutex> l(removal->mu);
    // If the context had already ended, the hook has run and found no handle to take; the new one
    // is then dropped with this block instead of being stored.
    if (!removal->done) removal->handle = std::move(handle);
  }

  size_t written = 0;
  // A write may take only part of the data: if 4 of 10 bytes go out, the next call asks for 6 from
  // offset 4. Empty data skips the loop and leaves an empty file.
  while (written < data.size()) {
    ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = Errno("write", path, errno);
      logger.Error("writing temporary file",
                   {{"error", err}, {"filename", path}, {"bytes", written}, {"data", data.size()}});
      close(fd);
      return base::WrapText("writing temporary file for " + basename + ": " + err.Text(), err);
    }
    written += static_cast<size_t>(n);
  }
  if (close(fd) != 0) {
    logger.Error("closing temporary file", {{"error", Errno("close", path, errno)}, {"filename", path}});
  }
  return path;
}

base::Result<engine::config::TLSConfig> WMtoProm(const base::ContextPtr& ctx, const base::Logger& logger,
                                                 const watchmere::TLSConfig& settings) {
  engine::config::TLSConfig out;
  out.insecure_skip_verify = settings.insecureskipverify();
  out.server_name = settings.servername();
  // The members refer into settings and out, so a path assigned in the loop lands directly in the
  // result.
  struct Blob {
    const std::string& data;
    const char* basename;
    std::string* path;
  } blobs[] = {{settings.cacert(), "ca_cert", &out.ca_file},
               {settings.clientcert(), "client_cert", &out.cert_file},
               {settings.clientkey(), "client_key", &out.key_file}};
  for (const auto& b : blobs) {
    if (b.data.empty()) continue;
    auto path = NewDataProvider(ctx, logger, b.basename, b.data);
    // Files already written for earlier blobs stay until ctx ends.
    if (!path.Ok()) return path.Error();
    *b.path = *path;
  }
  return out;
}

engine::config::TLSConfig WMtoPromInMemory(const watchmere::TLSConfig& settings) {
  engine::config::TLSConfig out;
  out.insecure_skip_verify = settings.insecureskipverify();
  out.server_name = settings.servername();
  if (settings.cacert().empty() && settings.clientcert().empty() && settings.clientkey().empty()) return out;
  auto pem = std::make_shared<engine::config::PemMaterial>();
  pem->ca = settings.cacert();
  pem->cert = settings.clientcert();
  pem->key = settings.clientkey();
  pem->problem = CheckPem(pem->ca, pem->cert, pem->key);
  out.pem = std::move(pem);
  return out;
}

}  // namespace tls
