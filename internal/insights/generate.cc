/*
 * Runs an agent's command-line tool as a child process, feeds it a prompt on standard input and
 * turns what it prints into one text result. GenerateStream checks the agent name, finds the
 * executable and hands over to a runner for that agent. The runner starts a CliRun, whose two
 * helper threads write the prompt and collect standard error while the calling thread reads
 * standard output. Once reading ends, for whatever reason, the runner must drain the rest and call
 * Finish, which gives the exit status and error text. Decoders turn the tools' JSON into small
 * event structs, from which the runners and ParseClaudeOutput pick the answer.
 */
#include "internal/insights/generate.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "internal/base/oserror.h"
#include "internal/base/utf8.h"
#include "internal/proc/proc.h"

namespace tarnwick::insights {

namespace {

using Json = nlohmann::json;

// Reads a descriptor line by line (up to each line feed, the line feed
// dropped). A line longer than the limit is an error.
class LineReader {
 public:
  enum class Got { kLine, kEnd, kError };

  explicit LineReader(int fd) : fd_(fd) {}

  Got Next(std::string* line, size_t max) {
    for (;;) {
      // The search resumes at scanned_, so a long line arriving in many chunks is not searched
      // again from its start. With "ab" already searched and "c\nd" appended, the search starts at
      // 2, finds the feed at 3, returns "abc" and keeps "d".
      if (size_t nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        line->assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        // What is left after the erase has not been searched yet, so the next call must begin at
        // 0.
        scanned_ = 0;
        return Got::kLine;
      }
      scanned_ = buf_.size();
      // No feed was found, so the whole buffer is one unfinished line; stopping here keeps memory
      // bounded when a tool never ends its line.
      if (buf_.size() > max) {
        err_ = base::Errorf("line longer than {} bytes", max);
        return Got::kError;
      }
      // Input that ends without a line feed still yields its last piece as a line. The buffer is
      // then empty, so the following call reports kEnd.
      if (eof_) {
        if (buf_.empty()) return Got::kEnd;
        line->swap(buf_);
        buf_.clear();
        scanned_ = 0;
        return Got::kLine;
      }
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err_ = base::ErrnoStatus(errno);
        return Got::kError;
      }
      if (n == 0) {
        eof_ = true;
      } else {
        buf_.append(chunk, static_cast<size_t>(n));
      }
    }
  }
  // Holds the reason after Next has returned kError, and is not set by kEnd.
  const base::Status& error() const { return err_; }

 private:
  int fd_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
  base::Status err_;
};

// Reads until end of file or a read error and throws the data away. Callers use it after giving up
// on a stream, because a child that still writes would otherwise block on a full pipe and never
// exit.
void Discard(int fd) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

// Does nothing without a callback or for a blank line, so callers can pass on whatever they read
// unchecked. CliRun's standard-error thread calls this as well as the thread reading standard
// output, and no lock here keeps the two callbacks apart.
void EmitLog(const LogFunc& on_log, std::string_view stream, std::string_view line) {
  if (!on_log) return;
  std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.empty()) return;
  on_log(LogEvent{std::string(stream), std::string(trimmed)});
}

// Writes the prompt and closes the pipe, giving up once `stop` is set (the
// child has ended but something it left behind holds the pipe without
// reading). SIGPIPE is held back on this thread, so that a tool that exits
// without reading its input gives EPIPE here instead of ending the program.
void WritePrompt(base::UniqueFd in, std::string prompt, std::shared_ptr<std::atomic<bool>> stop) {
  // This set serves twice: to block the signal now and to collect a pending one after a failed
  // write.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  std::string_view rest = prompt;
  while (!rest.empty() && !stop->load()) {
    ssize_t n = ::write(in.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // The pipe is full because the child has not read yet. The wait is cut off after 50 ms so that
    // the loop looks at `stop` again even when nobody ever drains the pipe.
    if (n < 0 && errno == EAGAIN) {
      pollfd p{in.get(), POLLOUT, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    if (n < 0) {
      if (errno == EPIPE) {
        // The failed write left a SIGPIPE pending on this thread. A zero timeout makes
        // sigtimedwait take it without waiting, and the loop ends once none is left.
        const timespec zero{};
        while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
        }
      }
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Closing the pipe is what tells the tool that the prompt is complete; a tool that reads its
  // input to the end would wait forever without it.
  in.reset();
}

// One run of an agent's tool: the child, the prompt writer and the reader
// of standard error. Every way out joins both threads and reaps the child.
class CliRun {
 public:
  static base::Result<std::unique_ptr<CliRun>> Start(const base::Context& ctx, const std::string& path,
                                                     std::string_view agent, std::string_view prompt,
                                                     const LogFunc& on_log) {
    // The prompt is not among the arguments; it travels through the input pipe, so its size is not
    // bound by the limits on an argument list.
    std::vector<std::string> argv = {path};
    for (std::string& a : internal::AgentArgs(agent)) argv.push_back(std::move(a));
    proc::Options options;
    const char* tmp = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset and gives "/tmp".
    options.dir = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    // The program's own secrets stay with it: its settings, PostgreSQL and
    // telemetry variables, the S3 credentials and endpoints of session
    // sources, and GitHub tokens. What the agent itself signs in with (its
    // own API key variables, an AWS profile or region) is passed on.
    options.drop_env_prefixes = {"TARNWICK_", "PG", "POSTHOG_", "TIGRIS_"};
    options.drop_env_names = {
        "GH_TOKEN",          "GITHUB_TOKEN",    "AWS_ACCESS_KEY_ID",  "AWS_SECRET_ACCESS_KEY",
        "AWS_SESSION_TOKEN", "AWS_S3_ENDPOINT", "AWS_ENDPOINT_URL_S3"};
    options.env = {"CLAUDE_NO_SOUND=1"};
    base::Result<proc::PipedChild> piped = proc::StartPiped(argv, options);
    if (!piped.ok()) return base::Wrapf(piped.status(), "start {}", agent);
    auto run = std::unique_ptr<CliRun>(new CliRun(ctx, std::move(piped).value(), on_log));
    // The prompt is written on its own thread because the pipes hold only a limited amount. With a
    // long prompt, this side could block on writing while the child blocks on output that nobody
    // reads. The thread gets its own string, since the caller's view may not outlive it.
    run->writer_ =
        std::thread(WritePrompt, std::move(run->piped_.in), std::string(prompt), run->stop_writer_);
    run->stderr_reader_ = std::thread([r = run.get()] { r->CollectStderr(); });
    return run;
  }

  // Covers a run that is dropped before Finish was called, such as when an exception passes
  // through a runner. The kill comes first, since Finish would otherwise wait for the tool to end
  // by itself.
  ~CliRun() {
    if (!waited_) {
      piped_.child->Kill();
      (void)Finish();
    }
  }

  int out() const { return piped_.out.get(); }
  void DiscardOut() { Discard(out()); }

  // Takes the standard-error text, then waits for the child.
  struct End {
    std::string stderr_text;
    base::Status exit;
  };
  // May run only once, because the future gives up its value on the first get; waited_ keeps the
  // destructor from calling it again. Standard output should be read to its end or discarded
  // before, or the child may block on writing and this wait would not return.
  End Finish() {
    End end;
    // Blocks until CollectStderr has seen the end of standard error and handed over the text.
    end.stderr_text = stderr_text_.get();
    if (stderr_reader_.joinable()) stderr_reader_.join();
    end.exit = piped_.child->Wait();
    waited_ = true;
    // The kill callback stays registered until the child has been waited for, so cancelling the
    // context can still end a tool that hangs during the two waits above.
    ctx_.RemoveCallback(kill_cb_);
    // Set only after the child is gone: until then the tool may still be reading its prompt.
    // Without it, the join below could hang on a writer whose pipe is held open by a leftover
    // process.
    stop_writer_->store(true);
    if (writer_.joinable()) writer_.join();
    return end;
  }

 private:
  CliRun(const base::Context& ctx, proc::PipedChild piped, const LogFunc& on_log)
      : ctx_(ctx), piped_(std::move(piped)), on_log_(on_log) {
    stderr_text_ = stderr_slot_.get_future();
    std::shared_ptr<proc::Child> child = piped_.child;
    // The callback captures its own share of the child rather than this object, so the child it
    // kills stays alive for as long as the callback does.
    kill_cb_ = ctx_.AddCallback([child] { child->Kill(); });
  }

  // Body of the standard-error thread. It logs each non-blank line as it comes and keeps the
  // beginning of the text for error messages. It must reach set_value at the end, since Finish
  // waits for that.
  void CollectStderr() {
    LineReader reader(piped_.err.get());
    std::string kept, line;
    for (;;) {
      LineReader::Got got = reader.Next(&line, kMaxStreamLine);
      if (got == LineReader::Got::kEnd) break;
      if (got == LineReader::Got::kError) {
        EmitLog(on_log_, "stderr", fmt::format("read stderr: {}", reader.error().message()));
        // Keeps the pipe flowing after a read failure such as an overlong line, so that the tool
        // can go on to finish.
        Discard(piped_.err.get());
        break;
      }
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      if (line.empty()) continue;
      EmitLog(on_log_, "stderr", line);
      if (kept.size() < kMaxStderrKept) {
        if (!kept.empty()) kept += '\n';
        // Cuts the line so that the kept text never exceeds the limit, feeds included. With a
        // limit of 10, 4 bytes kept and a line of 8, the feed makes 5 and 5 bytes of the line are
        // added. If the feed itself fills the last place, the count is 0.
        kept.append(line, 0, kMaxStderrKept - std::min(kept.size(), kMaxStderrKept));
      }
    }
    piped_.err.reset();
    stderr_slot_.set_value(std::move(kept));
  }

  base::Context ctx_;
  proc::PipedChild piped_;
  LogFunc on_log_;
  uint64_t kill_cb_ = 0;
  std::promise<std::string> stderr_slot_;
  std::future<std::string> stderr_text_;
  // Shared with the writer thread, which gets its own pointer to the flag.
  std::shared_ptr<std::atomic<bool>> stop_writer_ = std::make_shared<std::atomic<bool>>(false);
  std::thread writer_;
  std::thread stderr_reader_;
  bool waited_ = false;
};

// ---- JSON records of the tools' output ----

// A text field: absent or null gives "", another type fails the record.
bool TextField(const Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  // `out` is left untouched here, so callers pass a string that is still empty.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// An object field: absent or null is fine, another non-object fails.
bool ObjectField(const Json& obj, const char* key, const Json** out) {
  // The pointer handed back points into `obj` and is valid only as long as that document lives and
  // is not changed.
  auto it = obj.find(key);
  *out = nullptr;
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  *out = &*it;
  return true;
}

// Parses without exceptions; malformed text, or anything but blanks after the first value, gives
// nullopt. A valid JSON null is a value and not a failure.
std::optional<Json> ParseJson(std::string_view text) {
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

struct ClaudeEvent {
  std::string type, result, model;
  std::vector<std::string> usage_keys;
};

// A null decodes to an empty event, which callers pass over for lack of a result, while any other
// non-object or a field of the wrong type gives nullopt. The difference matters for arrays, where
// one nullopt rejects the whole array.
std::optional<ClaudeEvent> DecodeClaudeEvent(const Json& v) {
  if (v.is_null()) return ClaudeEvent{};
  if (!v.is_object()) return std::nullopt;
  ClaudeEvent e;
  const Json* usage = nullptr;
  if (!TextField(v, "type", &e.type) || !TextField(v, "result", &e.result) ||
      !TextField(v, "model", &e.model) || !ObjectField(v, "modelUsage", &usage)) {
    return std::nullopt;
  }
  if (usage != nullptr) {
    // Only the names of the usage entries are kept; PickModel falls back on them when the event
    // names no model.
    for (auto it = usage->begin(); it != usage->end(); ++it) e.usage_keys.push_back(it.key());
  }
  return e;
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

internal::ClaudeReport ReportOf(const ClaudeEvent& e) {
  return {true, e.result, internal::PickModel(e.model, e.usage_keys)};
}

struct CodexEvent {
  std::string type, message, error_message, item_id, item_type, item_text;
};

// Flattens the nested "error" and "item" objects into one struct. A wrong type in any field read
// here rejects the line, and ReadStream then skips it instead of failing the run.
std::optional<CodexEvent> DecodeCodexEvent(std::string_view line) {
  std::optional<Json> v = ParseJson(line);
  if (!v) return std::nullopt;
  if (v->is_null()) return CodexEvent{};
  if (!v->is_object()) return std::nullopt;
  CodexEvent e;
  const Json *err = nullptr, *item = nullptr;
  if (!TextField(*v, "type", &e.type) || !TextField(*v, "message", &e.message) ||
      !ObjectField(*v, "error", &err) || !ObjectField(*v, "item", &item)) {
    return std::nullopt;
  }
  if (err != nullptr && !TextField(*err, "message", &e.error_message)) return std::nullopt;
  if (item != nullptr && (!TextField(*item, "id", &e.item_id) || !TextField(*item, "type", &e.item_type) ||
                          !TextField(*item, "text", &e.item_text))) {
    return std::nullopt;
  }
  return e;
}

struct StreamMessage {
  std::string type, status, role, result, error_message;
  // Content is kept as JSON text because it may be a string or an array of blocks; ExtractContent
  // sorts that out later. Empty means that the field was absent, while a null is stored as "null".
  std::string content_raw, message_content_raw;
};

std::optional<StreamMessage> DecodeStreamMessage(std::string_view line) {
  std::optional<Json> v = ParseJson(line);
  if (!v) return std::nullopt;
  if (v->is_null()) return StreamMessage{};
  if (!v->is_object()) return std::nullopt;
  StreamMessage m;
  const Json *err = nullptr, *message = nullptr;
  if (!TextField(*v, "type", &m.type) || !TextField(*v, "status", &m.status) ||
      !TextField(*v, "role", &m.role) || !TextField(*v, "result", &m.result) ||
      !ObjectField(*v, "error", &err) || !ObjectField(*v, "message", &message)) {
    return std::nullopt;
  }
  if (err != nullptr && !TextField(*err, "message", &m.error_message)) return std::nullopt;
  if (auto it = v->find("content"); it != v->end()) m.content_raw = it->dump();
  if (message != nullptr) {
    if (auto it = message->find("content"); it != message->end()) m.message_content_raw = it->dump();
  }
  return m;
}

// Reads the tool's JSON lines: each trimmed line is logged, blank and
// undecodable lines are skipped, and `handle` sees the rest; it returns an
// error to stop reading.
template <typename Decode, typename Handle>
base::Status ReadStream(int fd, const LogFunc& on_log, Decode decode, Handle handle) {
  LineReader reader(fd);
  std::string line;
  for (;;) {
    LineReader::Got got = reader.Next(&line, kMaxStreamLine);
    if (got == LineReader::Got::kEnd) return base::Status::OK();
    if (got == LineReader::Got::kError) return base::Status::Wrap(reader.error(), "read stream");
    // This view points into `line` and must not be used after the next call of Next, which
    // overwrites it.
    std::string_view trimmed = base::TrimSpace(line);
    EmitLog(on_log, "stdout", trimmed);
    if (trimmed.empty()) continue;
    auto event = decode(trimmed);
    if (!event) continue;
    TW_RETURN_IF_ERROR(handle(*event));
  }
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\n';
    out += parts[i];
  }
  return out;
}

// ---- Runners ----

base::Result<Result> GenerateClaude(const base::Context& ctx, const std::string& path,
                                    std::string_view prompt, const LogFunc& on_log) {
  TW_ASSIGN_OR_RETURN(std::unique_ptr<CliRun> run, CliRun::Start(ctx, path, "claude", prompt, on_log));
  std::string output;
  base::Status read_err;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(run->out(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_err = base::ErrnoStatus(errno);
      break;
    }
    if (n == 0) break;
    // Checked before appending, so `output` never grows past the limit; the chunk that would cross
    // it is dropped whole.
    if (output.size() + static_cast<size_t>(n) > kMaxClaudeOutput) {
      read_err = base::Errorf("output larger than {} bytes", kMaxClaudeOutput);
      break;
    }
    output.append(chunk, static_cast<size_t>(n));
  }
  // Must come before Finish: a child stuck on a full output pipe would not close standard error or
  // exit, and Finish would wait on it.
  if (!read_err.ok()) run->DiscardOut();
  CliRun::End end = run->Finish();
  // A read failure wins over the exit status, because the output is incomplete and must not be
  // parsed as an answer.
  if (!read_err.ok()) return base::Status::Wrap(read_err, "read claude stdout");
  EmitLog(on_log, "stdout", internal::TruncateLogLine(output));
  // Cancellation is reported only if the tool also failed. A tool that ended well before the kill
  // took effect still has its output used.
  if (!end.exit.ok() && ctx.Done()) return base::Status::Wrap(ctx.Err(), "claude CLI cancelled");
  internal::ClaudeReport report = internal::ParseClaudeOutput(output);
  // A failed exit alone does not discard an answer: if the output holds a usable report, it is
  // returned. The exit status only decides which error is given when there is none.
  if (!report.found) {
    if (!end.exit.ok()) {
      return base::Status::WrapWithText(
          end.exit, "claude CLI failed: " + end.exit.message() + "\nstderr: " + end.stderr_text);
    }
    return base::Status::Error("claude returned empty result\nraw: " + output);
  }
  return Result{std::move(report.content), "claude", std::move(report.model)};
}

// The end of a Codex or Gemini run: exit and parse failures in one text.
base::Status StreamEnd(std::string_view label, const CliRun::End& end, const base::Status& parse) {
  // The exit failure is the main error and the parse failure is added to it, as in "codex failed:
  // ... (parse: ...)". A parse failure after a clean exit still fails the run.
  if (!end.exit.ok()) {
    std::string text = std::string(label) + " failed: " + end.exit.message();
    if (!parse.ok()) text += " (parse: " + parse.message() + ")";
    return base::Status::WrapWithText(end.exit, text + "\nstderr: " + end.stderr_text);
  }
  if (!parse.ok()) {
    return base::Status::WrapWithText(parse, "parse " + std::string(label) + " stream: " + parse.message() +
                                                 "\nstderr: " + end.stderr_text);
  }
  return base::Status::OK();
}

base::Result<Result> GenerateCodex(const base::Context& ctx, const std::string& path, std::string_view prompt,
                                   const LogFunc& on_log) {
  TW_ASSIGN_OR_RETURN(std::unique_ptr<CliRun> run, CliRun::Start(ctx, path, "codex", prompt, on_log));
  std::vector<std::string> texts;
  // Remembers where each item's text stands, so that a later event for the same item replaces it
  // in place. Updates "x" for a, "y" for b and then "z" for a give texts {"z", "y"}, joined as
  // "z\ny".
  std::vector<std::pair<std::string, size_t>> places;  // item id -> index in texts
  base::Status parse = ReadStream(run->out(), on_log, DecodeCodexEvent, [&](const CodexEvent& e) {
    if (e.type == "turn.failed") {
      // Takes the nested error message first, then the top-level one, then a fixed text, so the
      // error is never without a reason.
      std::string msg = !e.error_message.empty() ? e.error_message
                        : !e.message.empty()     ? e.message
                                                 : "codex stream error";
      return base::Status::Error("codex: " + msg);
    }
    if ((e.type == "item.completed" || e.type == "item.updated") && e.item_type == "agent_message" &&
        !e.item_text.empty()) {
      // Without an id there is nothing to match a later event against, so each such text is added
      // as a new one.
      if (e.item_id.empty()) {
        texts.push_back(e.item_text);
      } else {
        auto it =
            std::find_if(places.begin(), places.end(), [&](const auto& p) { return p.first == e.item_id; });
        if (it != places.end()) {
          texts[it->second] = e.item_text;
        } else {
          places.emplace_back(e.item_id, texts.size());
          texts.push_back(e.item_text);
        }
      }
    }
    return base::Status::OK();
  });
  if (!parse.ok()) run->DiscardOut();
  CliRun::End end = run->Finish();
  TW_RETURN_IF_ERROR(StreamEnd("codex", end, parse));
  return Result{Join(texts), "codex", ""};
}

base::Result<Result> GenerateGemini(const base::Context& ctx, const std::string& path,
                                    std::string_view prompt, const LogFunc& on_log) {
  TW_ASSIGN_OR_RETURN(std::unique_ptr<CliRun> run, CliRun::Start(ctx, path, "gemini", prompt, on_log));
  std::vector<std::string> texts;
  // Stays unset until a "result" event brings a non-empty text. That text then replaces the
  // collected messages, and the last one wins if there are several.
  std::optional<std::string> result;
  base::Status parse = ReadStream(run->out(), on_log, DecodeStreamMessage, [&](const StreamMessage& m) {
    // Returning an error stops the reading at once; messages collected so far are not returned.
    if (m.type == "error" || (m.type == "result" && m.status == "error")) {
      return base::Status::Error("stream: " +
                                 (m.error_message.empty() ? std::string("stream error") : m.error_message));
    }
    if (m.type == "message" && (m.role == "assistant" || m.role == "model")) {
      // The two message shapes differ in where the content sits: at the top level for "message",
      // inside the "message" object for "assistant". Empty texts are left out so that Join adds no
      // blank lines for them.
      if (std::string t = internal::ExtractContent(m.content_raw); !t.empty()) texts.push_back(std::move(t));
    } else if (m.type == "assistant") {
      if (std::string t = internal::ExtractContent(m.message_content_raw); !t.empty())
        texts.push_back(std::move(t));
    } else if (m.type == "result" && !m.result.empty()) {
      result = m.result;
    }
    return base::Status::OK();
  });
  if (!parse.ok()) run->DiscardOut();
  CliRun::End end = run->Finish();
  TW_RETURN_IF_ERROR(StreamEnd("gemini", end, parse));
  return Result{result ? *result : Join(texts), "gemini", ""};
}

}  // namespace

bool SupportedAgent(std::string_view agent) {
  return std::find(kSupportedAgents.begin(), kSupportedAgents.end(), agent) != kSupportedAgents.end();
}

// Blocks until the tool has ended. The agent name doubles as the name of the executable to look
// up, so it is checked against the supported list first.
base::Result<Result> GenerateStream(const base::Context& ctx, std::string_view agent, std::string_view prompt,
                                    const LogFunc& on_log) {
  if (!SupportedAgent(agent)) return base::Errorf("unsupported agent: {}", agent);
  base::Result<std::string> path = proc::LookPath(agent);
  if (!path.ok()) return base::Wrapf(path.status(), "{} CLI not found", agent);
  if (agent == "codex") return GenerateCodex(ctx, *path, prompt, on_log);
  if (agent == "gemini") return GenerateGemini(ctx, *path, prompt, on_log);
  // Every supported name other than the two above ends here. A new agent needs its own branch both
  // here and in AgentArgs, which has the same fallback.
  return GenerateClaude(ctx, *path, prompt, on_log);
}

namespace internal {

// The output flags must match the decoder of each runner: "--json" for DecodeCodexEvent,
// "stream-json" for DecodeStreamMessage and "json" for ParseClaudeOutput. The final "-" for codex
// makes it read the prompt from standard input.
std::vector<std::string> AgentArgs(std::string_view agent) {
  if (agent == "codex") {
    return {"exec", "--json", "--sandbox", "read-only", "--skip-git-repo-check", "--ephemeral", "-"};
  }
  if (agent == "gemini") return {"--output-format", "stream-json", "--skip-trust", "--approval-mode", "plan"};
  return {"-p", "--output-format", "json", "--no-session-persistence", "--tools", ""};
}

// The limit covers the text kept, not the note added after it. With a limit of 4, "abcdefghij"
// becomes "abcd... [truncated 6 bytes]".
std::string TruncateLogLine(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(text.substr(0, max)) + fmt::format("... [truncated {} bytes]", text.size() - max);
}

// Without a named model, the smallest key in byte order is taken, so the choice does not depend on
// the order of the keys: {"b", "a"} gives "a".
std::string PickModel(std::string_view model, const std::vector<std::string>& usage_keys) {
  if (!model.empty()) return std::string(model);
  if (usage_keys.empty()) return "";
  return *std::min_element(usage_keys.begin(), usage_keys.end());
}

// Tries three layouts in turn and returns the first report with a non-blank result, or one with
// `found` unset. The first attempt does not look at the event type; the other two accept only
// "result" events, since they choose among several.
ClaudeReport ParseClaudeOutput(std::string_view output) {
  // One result object.
  if (std::optional<Json> whole = ParseJson(output)) {
    if (std::optional<ClaudeEvent> e = DecodeClaudeEvent(*whole); e && !Blank(e->result)) return ReportOf(*e);
  }
  // JSON lines: the first result event with a result.
  size_t start = 0;
  // `start` may equal the size, when the output ends with a line feed. The last piece is then
  // empty, no further feed is found and the loop breaks.
  while (start <= output.size()) {
    size_t nl = output.find('\n', start);
    std::string_view piece =
        base::TrimSpace(output.substr(start, nl == std::string_view::npos ? output.npos : nl - start));
    if (!piece.empty()) {
      if (std::optional<Json> v = ParseJson(piece)) {
        std::optional<ClaudeEvent> e = DecodeClaudeEvent(*v);
        if (e && e->type == "result" && !Blank(e->result)) return ReportOf(*e);
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // A JSON array of events.
  if (base::TrimSpace(output).starts_with("[")) {
    std::optional<Json> arr = ParseJson(output);
    if (arr && arr->is_array()) {
      // All elements are decoded before one is chosen, so a bad element after a good result still
      // rejects the array: [{"type":"result","result":"x"}, 5] gives no report.
      std::vector<ClaudeEvent> events;
      for (const Json& v : *arr) {
        std::optional<ClaudeEvent> e = DecodeClaudeEvent(v);
        if (!e) return {};  // the array as a whole does not decode
        events.push_back(std::move(*e));
      }
      for (const ClaudeEvent& e : events) {
        if (e.type == "result" && !Blank(e.result)) return ReportOf(e);
      }
    }
  }
  return {};
}

// Returns a JSON string as it is and joins the texts of an array of blocks without a separator.
// [{"text":"a"}, null, {"text":"b"}] gives "ab". Empty, malformed or other input gives "".
std::string ExtractContent(std::string_view raw_json) {
  if (raw_json.empty()) return "";
  std::optional<Json> v = ParseJson(raw_json);
  if (!v) return "";
  if (v->is_string()) return v->get<std::string>();
  if (!v->is_array()) return "";
  std::string out;
  for (const Json& block : *v) {
    if (block.is_null()) continue;
    // One malformed block drops the text gathered so far as well, so the caller gets all of the
    // content or none.
    if (!block.is_object()) return "";
    std::string type, text;
    if (!TextField(block, "type", &type) || !TextField(block, "text", &text)) return "";
    out += text;
  }
  return out;
}

}  // namespace internal

}  // namespace tarnwick::insights
