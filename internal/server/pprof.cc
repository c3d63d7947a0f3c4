// The profiler endpoints under /debug/pprof/, for callers on this machine.
//
// What a C++ process can honestly give in a format the pprof tool reads:
//  - profile: a CPU profile from gperftools' sampling profiler (its binary
//    profile format, which pprof reads directly);
//  - heap and allocs: tcmalloc's sampled heap profile, when tcmalloc is the
//    process's allocator (run with LD_PRELOAD=libtcmalloc.so.4 and
//    TCMALLOC_SAMPLE_PARAMETER=524288); otherwise 501 saying so;
//  - symbol: address-to-name lookup for pprof's symbolisation;
//  - cmdline: the command line.
// Goroutine, thread-creation, block and mutex profiles and execution traces
// describe the Go runtime and have no counterpart here: 501 with a text.
#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/malloc_extension.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/base/dynlib.h"
#include "internal/base/fd.h"
#include "internal/base/oserror.h"
#include "internal/server/server.h"

namespace tarnwick::server {

namespace {

constexpr char kLoopbackOnly[] = "pprof is only available from loopback clients";

void ServeError(ResponseWriter& w, int status, std::string_view text) {
  w.header().Del("Content-Disposition");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

void SetBinaryHeaders(ResponseWriter& w, std::string_view name) {
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Content-Type", "application/octet-stream");
  w.header().Set("Content-Disposition", "attachment; filename=\"" + std::string(name) + "\"");
}

// gperftools' CPU profiler, opened on the first profile asked for: every
// other command and request runs without it loaded.
struct CpuProfiler {
  int (*start)(const char* path) = nullptr;
  void (*stop)() = nullptr;
};

const base::Result<CpuProfiler>& LoadCpuProfiler() {
  static const base::Result<CpuProfiler> loaded = []() -> base::Result<CpuProfiler> {
    TW_ASSIGN_OR_RETURN(auto lib, base::DynamicLibrary::Open(TARNWICK_PROFILER_SONAME));
    CpuProfiler p;
    TW_RETURN_IF_ERROR(lib.Bind("ProfilerStart", &p.start));
    TW_RETURN_IF_ERROR(lib.Bind("ProfilerStop", &p.stop));
    return p;
  }();
  return loaded;
}

// tcmalloc's MallocExtension, when tcmalloc is loaded (linked or preloaded).
MallocExtension* Tcmalloc() {
  using Instance = MallocExtension* (*)();
  void* sym = dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv");
  return sym != nullptr ? reinterpret_cast<Instance>(sym)() : nullptr;
}

// The virtual call needs no symbol of tcmalloc's; the sanitiser's type check
// would (tcmalloc's type information is only there when tcmalloc is).
__attribute__((no_sanitize("vptr"))) std::string HeapSample(MallocExtension* ext) {
  std::string sample;
  ext->GetHeapSample(&sample);
  return sample;
}

std::mutex cpu_profile_mu;  // one CPU profile at a time

void HandleIndex(ResponseWriter& w, const Request& r) {
  if (r.path() != "/debug/pprof/") {
    ServeError(w, 404, "Unknown profile");
    return;
  }
  bool heap = Tcmalloc() != nullptr;
  std::string page =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/\n<br>\n"
      "<p>Profiles of this process, in formats the pprof tool reads:</p>\n<ul>\n"
      "<li><a href=\"profile?seconds=30\">profile</a>: CPU profile (gperftools); "
      "<code>seconds</code> sets the duration, 30 by default and 60 at most</li>\n";
  if (heap) {
    page += "<li><a href=\"heap\">heap</a>: sampled heap profile (tcmalloc)</li>\n";
  } else {
    page +=
        "<li>heap: not available; start with LD_PRELOAD=libtcmalloc.so.4 and "
        "TCMALLOC_SAMPLE_PARAMETER=524288</li>\n";
  }
  page +=
      "<li><a href=\"symbol\">symbol</a>: address to function name lookup</li>\n"
      "<li><a href=\"cmdline\">cmdline</a>: the command line</li>\n</ul>\n"
      "<p>goroutine, threadcreate, block, mutex and trace have no counterpart in this native build.</p>\n"
      "</body>\n</html>\n";
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(page);
}

void HandleCmdline(ResponseWriter& w, const Request&) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string args = ss.str();
  if (!args.empty() && args.back() == '\0') args.pop_back();
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write(args);
}

// The longest CPU profile one request may take.
constexpr int64_t kMaxProfileSeconds = 60;

void HandleProfile(ResponseWriter& w, const Request& r) {
  int64_t seconds = 0;
  {
    std::string text = r.Query("seconds");
    char* end = nullptr;
    errno = 0;
    seconds = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || end == nullptr || *end != '\0' || seconds <= 0) seconds = 30;
    if (errno == ERANGE || seconds > kMaxProfileSeconds) seconds = kMaxProfileSeconds;
  }
  // One profile at a time; a second request is refused at once instead of
  // waiting for the profiler.
  std::unique_lock<std::mutex> lock(cpu_profile_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    ServeError(w, 409, "Could not enable CPU profiling: cpu profiling already in use");
    return;
  }
  const auto& profiler = LoadCpuProfiler();
  if (!profiler.ok()) {
    ServeError(w, 500, "Could not enable CPU profiling: " + profiler.status().message());
    return;
  }
  char path[] = "/tmp/tarnwick-cpu-XXXXXX";
  if (base::UniqueFd fd(mkstemp(path)); !fd.valid()) {
    ServeError(w, 500, std::string("Could not enable CPU profiling: ") + base::CErrnoText(errno));
    return;
  }
  if (profiler->start(path) == 0) {
    unlink(path);
    ServeError(w, 500, "Could not enable CPU profiling: cpu profiling already in use");
    return;
  }
  // Ends early, with what was sampled so far, when the client goes away.
  r.context().WaitFor(std::chrono::seconds(seconds));
  profiler->stop();
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  unlink(path);
  SetBinaryHeaders(w, "profile");
  w.WriteHeader(200);
  w.Write(ss.str());
}

void HandleSymbol(ResponseWriter& w, const Request& r) {
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  std::string out = "num_symbols: 1\n";
  std::string_view input =
      r.method() == "POST" ? std::string_view(r.body()) : std::string_view(r.raw_query());
  while (true) {
    size_t plus = input.find('+');
    std::string word(input.substr(0, plus));
    char* end = nullptr;
    uint64_t pc = word.empty() ? 0 : std::strtoull(word.c_str(), &end, 0);
    if (end == nullptr || *end != '\0') pc = 0;
    Dl_info info{};
    if (pc != 0 && dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      char addr[32];
      std::snprintf(addr, sizeof(addr), "%#llx", static_cast<unsigned long long>(pc));
      out += addr;
      out += ' ';
      out += status == 0 && demangled != nullptr ? demangled : info.dli_sname;
      out += '\n';
      std::free(demangled);
    }
    if (plus == std::string_view::npos) break;
    input = input.substr(plus + 1);
  }
  w.WriteHeader(200);
  w.Write(out);
}

void HandleTrace(ResponseWriter& w, const Request&) {
  ServeError(w, 501,
             "execution traces are not available: this native build has no execution tracer; "
             "use /debug/pprof/profile for a CPU profile");
}

void HandleNamed(ResponseWriter& w, const Request& r) {
  std::string name = r.PathValue("name");
  if (name == "heap" || name == "allocs") {
    MallocExtension* ext = Tcmalloc();
    if (ext == nullptr) {
      ServeError(w, 501,
                 "heap profiles need tcmalloc as the allocator: start tarnwick with "
                 "LD_PRELOAD=libtcmalloc.so.4 and TCMALLOC_SAMPLE_PARAMETER=524288");
      return;
    }
    std::string sample = HeapSample(ext);
    SetBinaryHeaders(w, "profile");
    w.WriteHeader(200);
    w.Write(sample);
    return;
  }
  if (name == "goroutine" || name == "threadcreate" || name == "block" || name == "mutex") {
    ServeError(w, 501,
               "profile \"" + name +
                   "\" describes the Go runtime and has no counterpart in this native build; "
                   "available: profile, heap (with tcmalloc), symbol, cmdline");
    return;
  }
  ServeError(w, 404, "Unknown profile");
}

}  // namespace

void Server::registerPprofRoutes() {
  auto loopback_only = [this](void (*handler)(ResponseWriter&, const Request&)) {
    return [this, handler](ResponseWriter& w, const Request& r) {
      if (!IsLocalhostRequest(r)) {
        Error(w, kLoopbackOnly, 403);
        return;
      }
      handler(w, r);
    };
  };
  Handle("GET /debug/pprof/", Limit::kNone, loopback_only(HandleIndex));
  Handle("GET /debug/pprof/cmdline", Limit::kNone, loopback_only(HandleCmdline));
  Handle("GET /debug/pprof/profile", Limit::kNone, loopback_only(HandleProfile));
  Handle("GET /debug/pprof/symbol", Limit::kNone, loopback_only(HandleSymbol));
  Handle("POST /debug/pprof/symbol", Limit::kNone, loopback_only(HandleSymbol));
  Handle("GET /debug/pprof/trace", Limit::kNone, loopback_only(HandleTrace));
  Handle("GET /debug/pprof/{name}", Limit::kNone, loopback_only(HandleNamed));
}

}  // namespace tarnwick::server
