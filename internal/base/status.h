// Errors as values.
//
// A Status is either OK or an error: a message plus an optional cause, forming a
// chain the way "context: %w" wrapping does. Errors are immutable and cheap to
// copy (one shared pointer); any number of threads may read or copy the same
// Status without synchronisation.
//
// Identity: a sentinel error (NewSentinel) is compared by identity through the
// whole chain with Is(), so "loading: session excluded" still Is(kErrSessionExcluded).
// Typed errors carry an ErrorDetail subclass, found anywhere in the chain with As<T>().
//
// Kind: an error may carry a Code (LevelDB's NotFound, Corruption, IOError, ...)
// and the native code of its source (errno, SQLite's extended result code, a
// PostgreSQL SQLSTATE). Wrapping keeps both, so the outermost error answers
// code() for the whole chain. Callers decide on the code, a sentinel or a
// detail, never on message(), which is for people.
//
// Result<T> holds a value or a non-OK Status, never "OK without a value".
#ifndef TARNWICK_INTERNAL_BASE_STATUS_H_
#define TARNWICK_INTERNAL_BASE_STATUS_H_

#include <fmt/core.h>

#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnwick::base {

// Extra, typed information attached to an error (errors.As in spirit).
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class [[nodiscard]] Status {
 public:
  // The kind of an error.
  enum class Code : uint8_t {
    kOk = 0,
    // An error made without a kind; told apart, where it matters, by identity
    // (Is) or by its detail (As).
    kUnknown,
    kNotFound,
    kCorruption,
    kNotSupported,
    kInvalidArgument,
    kIOError,
    // The request clashes with what is stored (a duplicate key, a state that
    // moved on since the caller read it).
    kConflict,
    // A write refused for lack of space (a full disk or quota).
    kNoSpace,
    // The resource is taken (a lock held, a session already running).
    kBusy,
    // The caller gave up: its context was cancelled.
    kCancelled,
    // The caller's deadline passed.
    kDeadlineExceeded,
  };

  // Where an error's native code comes from.
  enum class Origin : uint8_t {
    kNone = 0,
    kErrno,     // an errno value
    kSqlite,    // SQLite's extended result code
    kPostgres,  // a SQLSTATE, packed six bits a character (postgres::SqlStateOf reads it)
  };

  // OK.
  Status() = default;

  static Status OK() { return Status(); }

  // A new error with no cause, of kind kUnknown.
  static Status Error(std::string message, std::shared_ptr<const ErrorDetail> detail = nullptr);
  // A new error with no cause, of kind `code`.
  // REQUIRES: code != Code::kOk.
  static Status Error(Code code, std::string message, std::shared_ptr<const ErrorDetail> detail = nullptr);
  // A new error with no cause, of kind `code`, carrying `native` from `origin`.
  // REQUIRES: code != Code::kOk.
  static Status Native(Code code, Origin origin, int native, std::string message,
                       std::shared_ptr<const ErrorDetail> detail = nullptr);

  static Status NotFound(std::string message) { return Error(Code::kNotFound, std::move(message)); }
  static Status Corruption(std::string message) { return Error(Code::kCorruption, std::move(message)); }
  static Status NotSupported(std::string message) { return Error(Code::kNotSupported, std::move(message)); }
  static Status InvalidArgument(std::string message) {
    return Error(Code::kInvalidArgument, std::move(message));
  }
  static Status IOError(std::string message) { return Error(Code::kIOError, std::move(message)); }

  // A new error whose message is "context: <cause message>", with cause as its
  // cause. Wrapping an OK status gives OK (nothing to wrap).
  static Status Wrap(const Status& cause, std::string_view context);

  // Like Wrap, but the caller gives the whole message text (for forms where the
  // cause is not simply appended after ": "). Both keep the cause's code and
  // native code. Unlike Wrap, an OK cause gives an error of kind kUnknown.
  static Status WrapWithText(const Status& cause, std::string text,
                             std::shared_ptr<const ErrorDetail> detail = nullptr);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const = delete;  // use ok(): avoids "if (status)" mistakes

  // Full message, "" when OK.
  const std::string& message() const;
  // Same as message(); named for call sites that print errors the way %v would.
  const std::string& ToString() const { return message(); }

  // The wrapped cause, or OK when there is none.
  Status cause() const;

  // The kind of this error, as given where the chain began (kOk when OK).
  Code code() const { return node_ ? node_->code : Code::kOk; }
  // The source of native_code(); kNone when there is none.
  Origin origin() const { return node_ ? node_->origin : Origin::kNone; }
  // The source's own code (errno, SQLite extended result code, packed
  // SQLSTATE); 0 when there is none.
  int native_code() const { return node_ ? node_->native : 0; }

  bool IsNotFound() const { return code() == Code::kNotFound; }
  bool IsCorruption() const { return code() == Code::kCorruption; }
  bool IsNotSupported() const { return code() == Code::kNotSupported; }
  bool IsInvalidArgument() const { return code() == Code::kInvalidArgument; }
  bool IsIOError() const { return code() == Code::kIOError; }
  bool IsConflict() const { return code() == Code::kConflict; }
  bool IsNoSpace() const { return code() == Code::kNoSpace; }
  bool IsBusy() const { return code() == Code::kBusy; }
  bool IsCancelled() const { return code() == Code::kCancelled; }
  bool IsDeadlineExceeded() const { return code() == Code::kDeadlineExceeded; }

  // True when this error or any cause in its chain is `target` (by identity).
  // An OK target matches only an OK status.
  bool Is(const Status& target) const;

  // The first detail of type T in the chain, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (auto* d = dynamic_cast<const T*>(n->detail.get())) return d;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const ErrorDetail> detail;
    // Copied from the cause when wrapping, so that reading them never walks.
    Code code = Code::kUnknown;
    Origin origin = Origin::kNone;
    int native = 0;
  };
  explicit Status(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// A fixed error compared by identity (errors.New at package scope). Create
// each one once, at namespace scope, and compare with Status::Is.
inline Status NewSentinel(std::string message) { return Status::Error(std::move(message)); }
// A sentinel of kind `code`: told apart by identity, and by kind where a
// caller only asks what sort of failure it was (a route choosing a status).
inline Status NewSentinel(Status::Code code, std::string message) {
  return Status::Error(code, std::move(message));
}

// fmt-formatted constructors: Errorf("open {}: no such file", path).
template <typename... Args>
Status Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Status::Error(fmt::format(f, std::forward<Args>(args)...));
}

// Errorf(Status::Code::kNotFound, "task {} not found", id): the same, of kind `code`.
template <typename... Args>
Status Errorf(Status::Code code, fmt::format_string<Args...> f, Args&&... args) {
  return Status::Error(code, fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf(cause, "open {}", path) -> "open /x: <cause>".
template <typename... Args>
Status Wrapf(const Status& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Status::Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Status error) : v_(std::in_place_index<1>, std::move(error)) {  // NOLINT
    assert(!std::get<1>(v_).ok() && "Result built from an OK status");
    if (std::get<1>(v_).ok()) v_.template emplace<1>(Status::Error("internal: Result built from OK status"));
  }
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, Status> &&
                                                    !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  // OK when a value is held.
  Status status() const { return ok() ? Status::OK() : std::get<1>(v_); }

  // REQUIRES: ok().
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace tarnwick::base

#define TW_STATUS_CONCAT_INNER_(a, b) a##b
#define TW_STATUS_CONCAT_(a, b) TW_STATUS_CONCAT_INNER_(a, b)

// Returns the status of `expr` (a Status or a Result) when it is an error.
#define TW_RETURN_IF_ERROR(expr)                                          \
  do {                                                                    \
    auto&& tw_status_or_result_ = (expr);                                 \
    if (!tw_status_or_result_.ok()) return ::tarnwick::base::detail::StatusOf(tw_status_or_result_); \
  } while (0)

// TW_ASSIGN_OR_RETURN(auto x, MakeX());  or  TW_ASSIGN_OR_RETURN(x, MakeX());
#define TW_ASSIGN_OR_RETURN(lhs, expr) \
  TW_ASSIGN_OR_RETURN_IMPL_(TW_STATUS_CONCAT_(tw_result_, __LINE__), lhs, expr)
#define TW_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return tmp.status();             \
  lhs = std::move(tmp).value()

namespace tarnwick::base::detail {
inline Status StatusOf(const Status& s) { return s; }
template <typename T>
Status StatusOf(const Result<T>& r) { return r.status(); }
}  // namespace tarnwick::base::detail

#endif  // TARNWICK_INTERNAL_BASE_STATUS_H_
