/*
 * Writes a Caddyfile, has Caddy validate it, runs Caddy as a child process and probes TCP ports
 * until they accept. startManagedCaddy drives the first part: it checks the settings, writes the
 * file, validates it, starts the child and watches it briefly. A waiter thread turns the end of
 * the child into one value in an ErrorSlot, which is the only channel between that thread and the
 * readers. Whoever takes the value empties the slot, so the start-up watch and a later
 * waitForLocalPort must not both expect to see the same exit.
 */
#include "cmd/tarnwick/proxy.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "cmd/tarnwick/serve_config.h"
#include "internal/base/fd.h"
#include "internal/base/gotext.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"

namespace tarnwick::cmd {

using base::Errorf;
using base::Status;

// ---- ErrorSlot ----------------------------------------------------------------

void ErrorSlot::Put(Status status) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The first result wins: a second Put before a reader has taken the value is dropped, and
    // needs no wake-up.
    if (value_.has_value()) return;
    value_ = std::move(status);
  }
  // Notifying after the lock is released lets a woken reader take the mutex at once.
  cv_.notify_all();
}

std::optional<Status> ErrorSlot::TryTake() {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<Status> v = std::move(value_);
  // A moved-from optional still counts as holding a value, so without the reset the next reader
  // would get an empty shell of this result.
  value_.reset();
  return v;
}

std::optional<Status> ErrorSlot::TakeFor(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate covers both a value put before the call, which returns at once, and a spurious
  // wake-up, which goes back to waiting. On a timeout value_ is empty and so is the result.
  cv_.wait_for(lock, timeout, [&] { return value_.has_value(); });
  std::optional<Status> v = std::move(value_);
  value_.reset();
  return v;
}

// ---- ManagedCaddy ----------------------------------------------------------------

ManagedCaddy::~ManagedCaddy() {
  Stop();
  // The kill comes first because the waiter sits in Wait until the process ends. A std::thread
  // that is still joinable when destroyed would terminate the program.
  if (waiter_.joinable()) waiter_.join();
}

void ManagedCaddy::Stop() {
  if (proc_ != nullptr) proc_->Kill();
}

// ---- Configuration ----------------------------------------------------------------

std::string buildManagedCaddyfile(const std::string& public_url, const std::string& bind_host,
                                  const std::string& backend, const std::string& tls_cert,
                                  const std::string& tls_key, const std::vector<std::string>& allowed_subnets) {
  std::string s;
  s += "{\n";
  s += "\tadmin off\n";
  s += "\tauto_https off\n";
  s += "}\n";
  s += "\n";
  s += public_url + " {\n";
  if (!bind_host.empty()) s += "\tbind " + bind_host + "\n";
  if (!allowed_subnets.empty()) {
    s += "\t@blocked not remote_ip";
    for (const std::string& subnet : allowed_subnets) s += " " + subnet;
    s += "\n";
    s += "\trespond @blocked \"Forbidden\" 403\n";
  }
  if (!tls_cert.empty() || !tls_key.empty()) {
    s += "\ttls " + base::Quote(tls_cert) + " " + base::Quote(tls_key) + "\n";
  }
  s += "\treverse_proxy " + backend + "\n";
  s += "}\n";
  return s;
}

base::Result<CaddyConfigFile> prepareManagedCaddyConfig(const std::string& mode, const std::string& backend,
                                                        const config::Config& cfg) {
  // The trimmed mode becomes a directory name, so " pg-serve " and "pg-serve" share one file while
  // "serve" has its own and neither mode overwrites the other's configuration.
  std::string trimmed(base::TrimSpace(mode));
  if (trimmed.empty()) return Errorf("managed caddy mode must not be empty");
  // The start-up check refuses these already; the file is never written
  // from values that would add Caddyfile syntax of their own.
  TW_RETURN_IF_ERROR(checkCaddyToken("public_url", cfg.public_url));
  TW_RETURN_IF_ERROR(checkCaddyToken("bind_host", cfg.proxy.bind_host));
  TW_RETURN_IF_ERROR(checkCaddyToken("backend", backend));
  for (const std::string& subnet : cfg.proxy.allowed_subnets) {
    TW_RETURN_IF_ERROR(checkCaddyToken("allowed_subnet", subnet));
  }
  // The certificate paths are written between quotes, unlike the bare words above, and so have a
  // check of their own.
  TW_RETURN_IF_ERROR(checkCaddyQuoted("tls_cert", cfg.proxy.tls_cert));
  TW_RETURN_IF_ERROR(checkCaddyQuoted("tls_key", cfg.proxy.tls_key));
  CaddyConfigFile out;
  out.path = base::JoinPath({cfg.data_dir, "managed-caddy", trimmed, "Caddyfile"});
  out.text = buildManagedCaddyfile(cfg.public_url, cfg.proxy.bind_host, backend, cfg.proxy.tls_cert,
                                   cfg.proxy.tls_key, cfg.proxy.allowed_subnets);
  return out;
}

namespace {

// mkdir -p with `mode` for the directories it makes.
Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  // An existing directory is accepted as it is, with its permissions unchanged; this also ends the
  // recursion.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::OK();
    return Status::Wrap(base::ErrnoStatus(ENOTDIR), "mkdir " + dir);
  }
  std::string parent = base::DirName(dir);
  // At the top of a path the parent is the path itself, and recursing there would not end.
  if (parent != dir) TW_RETURN_IF_ERROR(MkdirAll(parent, mode));
  // Another process may have made the directory since the stat above, so EEXIST counts as success.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Status::Wrap(base::ErrnoStatus(errno), "mkdir " + dir);
  }
  return Status::OK();
}

Status WriteFile0600(const std::string& path, const std::string& text) {
  base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file.valid()) return Status::Wrap(base::ErrnoStatus(errno), "open " + path);
  // An earlier file may have had wider permissions.
  ::fchmod(file.get(), 0600);
  size_t done = 0;
  // write may take only part of the text or be interrupted by a signal; the loop goes on from the
  // first byte not yet written.
  while (done < text.size()) {
    ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Wrap(base::ErrnoStatus(errno), "write " + path);
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides whether the file
  // counts as written.
  if (int err = file.Close(); err != 0) return Status::Wrap(base::ErrnoStatus(err), "close " + path);
  return Status::OK();
}

}  // namespace

base::Result<std::unique_ptr<ManagedCaddy>> startManagedCaddy(const base::Context& ctx, const std::string& mode,
                                                             const config::Config& cfg) {
  std::string backend = joinHostPort(cfg.host, cfg.port);
  TW_ASSIGN_OR_RETURN(CaddyConfigFile file, prepareManagedCaddyConfig(mode, backend, cfg));
  if (Status st = MkdirAll(base::DirName(file.path), 0700); !st.ok()) {
    return Status::Wrap(st, "creating managed caddy dir");
  }
  if (Status st = WriteFile0600(file.path, file.text); !st.ok()) {
    return Status::Wrap(st, "writing managed caddy config");
  }
  // The program was looked up by the start-up check; look again so that
  // exec gets a path.
  base::Result<std::string> bin = lookPath(cfg.proxy.bin);
  // When the lookup fails, the configured name is used as it stands, and the validation run below
  // reports the failure.
  std::string program = bin.ok() ? *bin : cfg.proxy.bin;

  std::string output;
  Status valid =
      proc::Run(ctx, {program, "validate", "--config", file.path, "--adapter", "caddyfile"}, &output);
  if (!valid.ok()) {
    std::string trimmed(base::TrimSpace(output));
    // Caddy's own explanation is added when there is one. Exit status 1 with the output "Error:
    // bad directive" gives "validating managed caddy config: exit status 1: Error: bad directive".
    if (!trimmed.empty()) {
      return Status::WrapWithText(valid, fmt::format("validating managed caddy config: {}: {}",
                                                     valid.message(), trimmed));
    }
    return Status::Wrap(valid, "validating managed caddy config");
  }

  // The proxy's output goes to standard error; standard output carries only
  // this program's console lines.
  proc::Options options;
  options.stdout_fd = 2;
  options.stderr_fd = 2;
  base::Result<std::shared_ptr<proc::Child>> child =
      proc::Child::Start({program, "run", "--config", file.path, "--adapter", "caddyfile"}, options);
  if (!child.ok()) return Status::Wrap(child.status(), "starting managed caddy");
  std::unique_ptr<ManagedCaddy> caddy(new ManagedCaddy());
  caddy->proc_ = std::move(child).value();
  caddy->pid_ = caddy->proc_->pid();
  // The thread holds its own references to the child and the slot and never touches the
  // ManagedCaddy object, so it can finish its Put whatever happens to that object's owner.
  caddy->waiter_ = std::thread([proc = caddy->proc_, exit = caddy->exit_] { exit->Put(proc->Wait()); });

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  for (;;) {
    if (ctx.Done()) {
      caddy->Stop();
      return ctx.Err();
    }
    // The slot is read before the deadline is tested, so an exit during the last pause is still
    // noticed. A clean exit is a failure too, since the proxy is meant to keep running.
    if (std::optional<Status> ended = caddy->exit().TryTake(); ended.has_value()) {
      caddy->Stop();
      if (!ended->ok()) return Status::Wrap(*ended, "managed caddy exited immediately");
      return Errorf("managed caddy exited immediately");
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // The pause is cut to the time left: at 296 ms it lasts 4 ms instead of 10.
    ctx.WaitFor(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(10)));
  }
  return caddy;
}

// ---- waitForLocalPort ----------------------------------------------------------------

namespace {

// One TCP connection attempt, given up after `timeout`; errors in the form
// "dial tcp <addr>: connect: connection refused".
Status DialOnce(const std::string& host, int port, std::chrono::milliseconds timeout) {
  std::string addr = joinHostPort(host, port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Errorf("dial tcp {}: lookup {}: {}", addr, host, ::gai_strerror(rc));
  }
  // This is the answer if the address list turns out empty; otherwise each failed address replaces
  // it.
  Status last = Errorf("dial tcp {}: no address", addr);
  // One deadline covers all addresses of the host, so a timeout on one of them ends the whole
  // attempt.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    base::UniqueFd sock(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!sock.valid()) {
      last = Status::Wrap(base::ErrnoStatus(errno), fmt::format("dial tcp {}: socket", addr));
      continue;
    }
    const int fd = sock.get();
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    // On a non-blocking socket, EINPROGRESS means that the connection is still being made.
    if (rc != 0 && err == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      // A negative timeout would make poll wait without end, so a spent deadline counts as a
      // timeout without calling it.
      int pr = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (pr <= 0) {
        freeaddrinfo(res);
        return Errorf("dial tcp {}: i/o timeout", addr);
      }
      // The socket becomes writable on failure as well as on success. SO_ERROR tells them apart
      // and replaces EINPROGRESS in err, with 0 for a connection made.
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    sock.reset();
    if (err == 0) {
      freeaddrinfo(res);
      return Status::OK();
    }
    last = Status::Wrap(base::ErrnoStatus(err), fmt::format("dial tcp {}: connect", addr));
  }
  freeaddrinfo(res);
  return last;
}

}  // namespace

base::Status waitForLocalPort(const base::Context& ctx, const std::string& host, int port,
                              std::chrono::nanoseconds limit, ErrorSlot* exit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string dial_host = host;
  // The wildcard addresses are for listening, so the probe dials the loopback address of the same
  // family.
  if (host.empty() || host == "0.0.0.0") {
    dial_host = "127.0.0.1";
  } else if (host == "::") {
    dial_host = "::1";
  }
  std::string addr = joinHostPort(dial_host, port);
  // The exit slot and the context, looked at without waiting.
  auto ended = [&](Status* out) {
    if (exit != nullptr) {
      if (std::optional<Status> v = exit->TryTake(); v.has_value()) {
        // A cancelled context outranks the service's own result, since the service often ends
        // because of that cancellation.
        if (ctx.Done()) {
          *out = ctx.Err();
        } else if (!v->ok()) {
          *out = *v;
        } else {
          *out = Errorf("service exited before becoming ready on {}", addr);
        }
        return true;
      }
    }
    if (ctx.Done()) {
      *out = ctx.Err();
      return true;
    }
    return false;
  };
  Status last;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // `last` is set only by a failed dial. With a limit of zero no dial is made, and the timeout
      // text is returned.
      if (!last.ok()) return last;
      return Errorf("timed out waiting for {}", addr);
    }
    if (ctx.Done()) return ctx.Err();
    Status out;
    if (ended(&out)) return out;
    Status dial = DialOnce(dial_host, port, std::chrono::milliseconds(200));
    if (dial.ok()) return Status::OK();
    last = dial;
    // Pause 50 ms, ending early when the service ends or ctx is done.
    auto pause_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    // Short steps of 10 ms let an exit or a cancellation end the pause without waiting for the
    // next dial.
    while (std::chrono::steady_clock::now() < pause_end) {
      if (ended(&out)) return out;
      ctx.WaitFor(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace tarnwick::cmd
