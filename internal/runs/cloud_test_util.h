// Test doubles around the cloud runner: a token provider that hands out a
// new token per call and counts invalidations (optionally without
// Invalidate), a tool executor that records the arguments it got, and an
// Emitter that keeps what it was given.
#ifndef TARNWICK_INTERNAL_RUNS_CLOUD_TEST_UTIL_H_
#define TARNWICK_INTERNAL_RUNS_CLOUD_TEST_UTIL_H_

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/runs/cloud_runner.h"

namespace tarnwick::runs::testing {

class CountingTokens : public TokenProvider {
 public:
  explicit CountingTokens(bool can_invalidate = true) : can_invalidate_(can_invalidate) {}
  base::Result<std::string> Token(const base::Context&) override {
    if (!fail.ok()) return fail;
    return "tok-" + std::to_string(++calls);
  }
  bool CanInvalidate() const override { return can_invalidate_; }
  void Invalidate(const base::Context&) override { ++invalidations; }

  std::atomic<int> calls{0};
  std::atomic<int> invalidations{0};
  base::Status fail;  // set before the run: every Token fails with it

 private:
  const bool can_invalidate_;
};

class RecordingTools : public ToolExecutor {
 public:
  // Tools by name; each records its arguments before `fn` answers.
  void Add(const std::string& name, std::function<ToolResult(const base::Context&, std::string_view)> fn) {
    tools_[name] = std::move(fn);
  }
  ToolHandler Lookup(std::string_view name) override {
    auto it = tools_.find(std::string(name));
    if (it == tools_.end()) return ToolHandler();
    auto fn = it->second;
    return [this, name = std::string(name), fn](const base::Context& ctx, std::string_view args) {
      {
        std::lock_guard lock(mu_);
        calls_.emplace_back(name, std::string(args));
      }
      return fn(ctx, args);
    };
  }
  std::vector<std::pair<std::string, std::string>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::map<std::string, std::function<ToolResult(const base::Context&, std::string_view)>> tools_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

class RecordingEmitter : public Emitter {
 public:
  void Emit(std::string_view name, std::string data) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), std::move(data));
  }
  base::Status SetAgentSessionRef(std::string_view ref) override {
    std::lock_guard lock(mu_);
    refs_.emplace_back(ref);
    return ref_error;
  }
  std::vector<std::pair<std::string, std::string>> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Refs() {
    std::lock_guard lock(mu_);
    return refs_;
  }
  base::Status ref_error;

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> refs_;
};

}  // namespace tarnwick::runs::testing

#endif  // TARNWICK_INTERNAL_RUNS_CLOUD_TEST_UTIL_H_
