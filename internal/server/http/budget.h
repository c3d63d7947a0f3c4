// MemoryBudget: the bound on the memory that the replies and request bodies
// in flight hold, across every connection of a listener; MemoryAccount: what
// one request holds of it.
//
// Each request has an account. What the request holds for its reply and
// its body (the reply buffered before it goes out, a compressor's state, a
// body read into memory, a source a handler loaded to answer from) is
// charged to its account while it is held, and given back when it is freed
// or, at the latest, when the request ends (Close).
//
// Every account may hold its share (the limit divided by the most accounts
// open at once) whatever the others hold. Past its share, a charge is
// granted while the budget has room. When it has none, the accounts over
// their share whose clients have stalled them (a reply that has waited for
// its client to read, or a body for its client to send, for at least the
// budget's stall time) are evicted, the one stalled longest first: its
// connection is aborted, so that its request ends and gives its memory
// back. A request that is working (loading, computing, sending to a client
// that reads) is never evicted: a charge waits for it to finish instead. A
// charge that finds no other account over its share is granted (one reply
// larger than the whole budget still goes out); otherwise it waits for
// room up to the budget's wait, and is refused when none comes. So the memory held
// stays within the limit and one request's excess, whatever the clients
// do.
//
// Memory given back is not given back to the system by the C library:
// the short-lived allocations of a load (rows, decoded records) leave holes
// between the ones its reply keeps, and each thread's arena keeps what it
// freed, so that the process's size follows the most ever held rather than
// what is held now. Every time an eighth of the limit (4 MiB at least) has
// been given back, the budget hands the free memory back to the system
// (the budget's trim; one at a time, on the thread that gave back the
// last bytes, with no lock held): the free pages inside every arena, a
// lighter pass than base::ReturnFreedMemory, which also brings down the
// arenas' free tops and is for the end of a large pass only.
//
// Thread safety: every method of both classes may be called from any
// thread. An account's eviction callback runs on the thread of the charge
// that evicts it, with no lock of the budget held.
#ifndef TARNWICK_INTERNAL_SERVER_HTTP_BUDGET_H_
#define TARNWICK_INTERNAL_SERVER_HTTP_BUDGET_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace tarnwick::server {

class MemoryAccount;

class MemoryBudget {
 public:
  // How long the client of a request has kept it waiting now (its reply
  // for the client to read, its body for the client to send); zero while
  // it is not waiting on its client. Any thread, quick, no locks.
  using StalledFunc = std::function<std::chrono::nanoseconds()>;

  // `limit` bytes in all, for at most `max_accounts` accounts open at once
  // (each one's share is limit / max_accounts); an account whose client
  // has stalled it for `stall` may be evicted; a charge waits up to `wait`
  // for room. `trim` hands free memory back to the system (none: the C
  // library's malloc_trim where there is one).
  MemoryBudget(size_t limit, size_t max_accounts, std::chrono::nanoseconds stall,
               std::chrono::nanoseconds wait, std::function<void()> trim = nullptr);
  ~MemoryBudget();
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // A new account. `evict` ends the request that the account belongs to
  // (aborts its connection); it may run after the request has ended, and
  // must then do nothing. `stalled` (none: never) tells whether it may be
  // evicted.
  std::shared_ptr<MemoryAccount> Open(std::function<void()> evict, StalledFunc stalled);

  // The bytes charged now, over every account.
  size_t held() const;
  // How many bytes given back start a trim.
  size_t trim_step() const;
  size_t limit() const;
  size_t share() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

class MemoryAccount {
 public:
  ~MemoryAccount();
  MemoryAccount(const MemoryAccount&) = delete;
  MemoryAccount& operator=(const MemoryAccount&) = delete;

  // Charges `n` more bytes: at once when they fit (see the top of the
  // file), else after evicting stalled others and waiting up to the
  // budget's wait for room. False, with nothing charged, when refused: no
  // room came, the account was evicted meanwhile, or it is closed.
  [[nodiscard]] bool Charge(size_t n);
  // Charges `n` only when they fit now (within the share, or within the
  // budget's room); never waits, and evicts only for a charge within the
  // share (as every such charge does when the budget is over its limit).
  [[nodiscard]] bool TryCharge(size_t n);
  // Charges `n` that are held already, whatever the budget holds; when it
  // is over its limit, stalled others over their share are evicted
  // (without waiting for them). Nothing on a closed account.
  void Force(size_t n);
  // Gives back `n` bytes (at most what the account holds).
  void Release(size_t n);
  // Releases everything and ends the account: later charges are refused
  // and releases ignored, and it is never evicted.
  void Close();

  size_t held() const;
  bool evicted() const { return evicted_.load(); }

 private:
  friend class MemoryBudget;
  friend struct MemoryBudget::Core;
  enum class Mode { kWait, kTry, kForce };

  MemoryAccount(std::shared_ptr<MemoryBudget::Core> core, std::function<void()> evict,
                MemoryBudget::StalledFunc stalled);
  bool Add(size_t n, Mode mode);
  // Adds `n`, already counted in the budget's total, to what the account
  // holds; false (and the total given back) when it was closed meanwhile.
  bool Commit(int64_t n);

  // Constant after construction.
  const std::shared_ptr<MemoryBudget::Core> core_;
  const MemoryBudget::StalledFunc stalled_;

  mutable std::mutex mu_;
  int64_t held_ = 0;             // guarded by mu_
  bool closed_ = false;          // guarded by mu_
  std::function<void()> evict_;  // guarded by mu_; empty once closed

  std::atomic<bool> evicted_{false};
  std::atomic<bool> listed_{false};  // in the budget's list of accounts over their share
  // What the budget's list knows of held_; guarded by the budget's lock.
  int64_t listed_held_ = 0;
};

// A hold on memory that a reply's source takes (a loaded session, a page):
// charged to the writer's account as it grows, given back as it shrinks
// and when the hold goes. Without an account (a writer that is no
// connection's) every charge is granted. Used by one thread at a time.
class MemoryHold {
 public:
  explicit MemoryHold(std::shared_ptr<MemoryAccount> account) : account_(std::move(account)) {}
  ~MemoryHold() { Set(0); }
  MemoryHold(const MemoryHold&) = delete;
  MemoryHold& operator=(const MemoryHold&) = delete;

  // Makes the hold `n` bytes, waiting for room when it grows
  // (MemoryAccount::Charge). False, with the hold as it was, when refused.
  [[nodiscard]] bool Resize(size_t n);
  void Set(size_t n);  // the same, never refused (a shrink, or memory held already)
  size_t size() const { return held_; }

 private:
  std::shared_ptr<MemoryAccount> account_;
  size_t held_ = 0;
};

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_HTTP_BUDGET_H_
