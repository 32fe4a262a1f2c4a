/*
 * Serves the profiling pages below "/debug/pprof/": an index, the command line, a CPU profile made
 * with gperftools, and symbol lookup. ServePprof takes the name after the prefix and picks the
 * handler; profile kinds this agent lacks get 501 and unknown names 404. A CPU profile goes
 * through a temporary file and blocks its request until the time is up or the request's context
 * ends. The profiler exists once per process, so a flag under a mutex admits one profile at a
 * time.
 */
#include "cmd/watchmere-agent/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "cmd/watchmere-agent/flags.h"

namespace wmagent {
namespace {

constexpr char kPrefix[] = "/debug/pprof/";

void ServeError(http::Response& res, int code, const std::string& text) {
  // Handlers may have set headers for a successful answer before they fail; clearing them first
  // keeps those out of the error response.
  res.headers.clear();
  http::WriteError(res, code, text + "\n");
  res.SetHeader("X-Go-Pprof", "1");
}

std::string QueryOf(const std::string& target) {
  size_t q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

// The first value of a query parameter, undecoded (numbers need no decoding).
std::string QueryParam(const std::string& query, const std::string& name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string kv = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = kv.find('=');
    // With no "=" eq is npos, so the whole piece is compared as the name and the value is empty.
    // The caller cannot tell a missing parameter from an empty one.
    if (kv.substr(0, eq) == name) return eq == std::string::npos ? "" : kv.substr(eq + 1);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return "";
}

void ServeIndex(http::Response& res) {
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.body =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/\n<br>\n"
      "<p>Available:</p>\n<ul>\n"
      "<li><a href=\"cmdline\">cmdline</a>: the command line of this program</li>\n"
      "<li><a href=\"profile\">profile</a>: CPU profile (gperftools format); add ?seconds=N (default 30)</li>\n"
      "<li><a href=\"symbol\">symbol</a>: symbol lookup for program counters</li>\n"
      "</ul>\n<p>Not supported by this agent: allocs, block, goroutine, heap, mutex, threadcreate, trace.</p>\n"
      "</body>\n</html>\n";
}

void ServeCmdline(http::Response& res) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string args = ss.str();
  // The kernel ends each argument with a NUL. Dropping the last one leaves NULs purely as
  // separators between arguments.
  if (!args.empty() && args.back() == '\0') args.pop_back();
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(args);
}

std::mutex g_cpu_profile_mu;
bool g_cpu_profile_running = false;

void ServeProfile(const http::Request& req, http::Response& res) {
  res.SetHeader("X-Content-Type-Options", "nosniff");
  auto sec = ParseInt(QueryParam(QueryOf(req.target), "seconds"));
  // A missing, unparsable, zero or negative value falls back to 30 seconds.
  int64_t seconds = sec.Ok() && *sec > 0 ? *sec : 30;
  {
    // The lock covers only the flag, not the sampling, so a second request is refused at once
    // instead of waiting for the first profile to end.
    std::lock_guard<std::mutex> l(g_cpu_profile_mu);
    if (g_cpu_profile_running) {
      ServeError(res, 500, "Could not enable CPU profiling: cpu profiling already in use");
      return;
    }
    g_cpu_profile_running = true;
  }
  // Declared only after the flag was taken: the refusal above must not clear a flag that belongs
  // to another request. From here on each return releases it.
  struct Done {
    ~Done() {
      std::lock_guard<std::mutex> l(g_cpu_profile_mu);
      g_cpu_profile_running = false;
    }
  } done;
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/wm-agent-cpu-XXXXXX";
  // mkstemp replaces the X's in path itself, so path holds the real file name afterwards. The
  // descriptor is closed because ProfilerStart opens the file by name.
  int fd = mkstemp(path.data());
  if (fd < 0) {
    ServeError(res, 500, "Could not enable CPU profiling: cannot create temporary file");
    return;
  }
  ::close(fd);
  // Locals are destroyed in reverse order, so the file is removed before done lets the next
  // profile begin.
  struct Remove {
    std::string path;
    ~Remove() { std::remove(path.c_str()); }
  } remove{path};
  if (!ProfilerStart(path.c_str())) {
    ServeError(res, 500, "Could not enable CPU profiling: the profiler could not start");
    return;
  }
  // The profile ends early when the agent stops.
  if (req.ctx) {
    req.ctx->WaitFor(std::chrono::seconds(seconds));
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
  // Stopping flushes the samples still buffered to the file, so it has to come before the read.
  ProfilerStop();
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  res.SetHeader("Content-Type", "application/octet-stream");
  res.SetHeader("Content-Disposition", "attachment; filename=\"profile\"");
  res.body = ss.str();
}

void ServeSymbol(const http::Request& req, http::Response& res) {
  std::string words;
  if (req.method == "POST") {
    // Addresses are short; a bounded read keeps a huge body from filling memory.
    constexpr size_t kMax = 1 << 20;
    if (auto err = req.read_body([&](const char* d, size_t n) {
          // Returning true beyond the limit drains the rest of the body without storing it.
          if (words.size() < kMax) words.append(d, std::min(n, kMax - words.size()));
          return true;
        })) {
      http::WriteError(res, 500, err.Text() + "\n");
      return;
    }
  } else {
    words = QueryOf(req.target);
  }
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = LookupSymbols(words);
}

}  // namespace

std::string LookupSymbols(const std::string& words) {
  // This first line is fixed and not a count of the results: it tells the pprof tool that symbol
  // lookup is available. Empty input therefore gives this line alone.
  std::string out = "num_symbols: 1\n";
  size_t start = 0;
  for (;;) {
    size_t plus = words.find('+', start);
    std::string word = words.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    auto pc = ParseInt(word);
    // Words that are no number, and the address 0, are passed over without a line of output.
    if (pc.Ok() && *pc != 0) {
      Dl_info info{};
      // dladdr can succeed by finding the containing object yet know no symbol near the address;
      // dli_sname is null then.
      if (dladdr(reinterpret_cast<void*>(static_cast<uintptr_t>(*pc)), &info) != 0 && info.dli_sname) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        // Names that are not mangled, such as those of C functions, fail to demangle and are used
        // as they are. The text is copied into name before the buffer from __cxa_demangle is
        // freed, and freeing null is harmless.
        std::string name = status == 0 && demangled ? demangled : info.dli_sname;
        std::free(demangled);
        char addr[32];
        std::snprintf(addr, sizeof addr, "%#llx", static_cast<unsigned long long>(*pc));
        out += std::string(addr) + " " + name + "\n";
      }
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return out;
}

void ServePprof(const http::Request& req, http::Response& res) {
  // sizeof counts the terminating NUL, so 13 characters are cut: "/debug/pprof/heap" gives "heap".
  // The path must start with the prefix, which Mux::Route checks; substr throws on a path shorter
  // than that.
  std::string name = req.path.substr(sizeof(kPrefix) - 1);
  if (name.empty()) {
    ServeIndex(res);
  } else if (name == "cmdline") {
    ServeCmdline(res);
  } else if (name == "profile") {
    ServeProfile(req, res);
  } else if (name == "symbol") {
    ServeSymbol(req, res);
  } else if (name == "trace") {
    ServeError(res, 501, "execution trace is not supported by this agent");
  } else if (name == "goroutine" || name == "heap" || name == "allocs" || name == "block" || name == "mutex" ||
             name == "threadcreate") {
    ServeError(res, 501, "profile " + base::Quote(name) + " is not supported by this agent");
  } else {
    ServeError(res, 404, "Unknown profile");
  }
}

}  // namespace wmagent
