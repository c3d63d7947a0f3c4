// NOTES ON THE DESIGN
//  1. The total is one atomic count, so that a charge within the budget's
//     room, or within the account's share, takes no lock of the budget:
//     most requests never hold more than their share and never meet the
//     lock. Only the accounts over their share are listed (`over`, under
//     the budget's lock) with what they hold, since only they are ever
//     evicted; an account joins the list when a charge takes it past its
//     share and leaves it when it falls back within it or closes. A
//     charge is counted in the total only once it is granted: one that
//     waits for room (MakeRoom) holds nothing meanwhile, and asks for the
//     evictions its own bytes need.
//  2. Lock order: an account's own lock is never held while the budget's
//     is taken; the budget's may be held while an account's is taken (to
//     copy its eviction callback, to see that it is closed). No lock is
//     held while an eviction callback runs: it aborts a connection, which
//     runs that request's cancellation callbacks.
//  3. Invariants (checked in debug builds under the budget's lock,
//     AssertInvariants): every listed account is marked listed, is open
//     (Close unlists it under the budget's lock, and a charge racing with
//     Close never lists it again) and was listed holding more than its
//     share. The total is only ever lowered by what was charged.
//  4. Who is stalled is asked of the account's owner (the connection: how
//     long its current wait on the client has lasted) only when victims
//     are chosen, so that the paths that send and receive do no
//     book-keeping for it. A charge that waits looks again every
//     kRecheck, since a request may stall while it waits.
//  5. Trimming (GaveBack) counts the bytes given back since the last trim
//     began; whoever takes the count past the trim step trims, unless a
//     trim is going on already (the count then waits for the next). It
//     runs after the account's and the budget's locks are let go: it walks
//     every arena of the C library and may take milliseconds.
#include "internal/server/http/budget.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <set>
#include <vector>

#include "internal/base/check.h"

namespace tarnwick::server {

namespace {

int64_t Signed(size_t n) {
  return static_cast<int64_t>(
      std::min<size_t>(n, static_cast<size_t>(std::numeric_limits<int64_t>::max() / 4)));
}

// Hands the free memory of every arena back to the system.
void TrimFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

struct MemoryBudget::Core {
  Core(size_t limit_bytes, size_t max_accounts, std::chrono::nanoseconds stall_time,
       std::chrono::nanoseconds wait_time, std::function<void()> trim_func)
      : limit(Signed(limit_bytes)),
        share(Signed(limit_bytes / std::max<size_t>(max_accounts, 1))),
        stall(stall_time),
        wait(wait_time),
        trim_step(std::max<int64_t>(limit / 8, int64_t{4} << 20)),
        trim(trim_func ? std::move(trim_func) : TrimFreeMemory) {}

  // `n` bytes were given back (and taken off the total). Trims once a
  // step's worth has been given back since the last trim began; while one
  // goes on no other starts, and what is given back meanwhile counts
  // toward the next.
  // REQUIRES: no lock held.
  void GaveBack(int64_t n) {
    if (given_back.fetch_add(n) + n < trim_step) return;
    if (trimming.exchange(true)) return;
    given_back.store(0);
    trim();
    trimming.store(false);
  }

  // How often a waiting charge looks again for stalled requests to evict.
  static constexpr std::chrono::milliseconds kRecheck{50};

  // Lists or unlists `a` by what it holds now (`held`).
  void Note(MemoryAccount* a, int64_t held) {
    std::lock_guard<std::mutex> lock(mu);
    NoteLocked(a, held);
    if (waiters > 0) cv.notify_all();
  }
  // REQUIRES: mu held.
  void NoteLocked(MemoryAccount* a, int64_t held) {
    if (held > share) {
      // A charge that raced with Close must not list the account again.
      {
        std::lock_guard<std::mutex> lock(a->mu_);
        if (a->closed_) return;
      }
      if (!a->listed_.exchange(true)) over.insert(a);
      a->listed_held_ = held;
    } else if (a->listed_.exchange(false)) {
      over.erase(a);
      a->listed_held_ = 0;
    }
  }

  // Adds `n` to the total if it stays within the limit.
  bool AddWithin(int64_t n) {
    int64_t t = total.load();
    while (t + n <= limit) {
      if (total.compare_exchange_weak(t, t + n)) return true;
    }
    return false;
  }

  // Chooses the accounts to evict so that the others and `extra` more fit
  // the limit: the listed ones other than `charger`, not evicted yet,
  // stalled for the stall time at least, the longest stalled first. Marks
  // them and returns their callbacks, to be run with no lock held.
  // *others: how many listed accounts besides `charger` there are, the
  // evicted (still letting go) included.
  // REQUIRES: mu held.
  std::vector<std::function<void()>> PickVictims(const MemoryAccount* charger, int64_t extra, int* others) {
    AssertInvariants();
    int64_t gone = 0;
    *others = 0;
    std::vector<std::pair<std::chrono::nanoseconds, MemoryAccount*>> stalled;
    for (MemoryAccount* a : over) {
      if (a == charger) continue;
      ++*others;
      if (a->evicted_.load()) {
        gone += a->listed_held_;
        continue;
      }
      const std::chrono::nanoseconds d = a->stalled_ ? a->stalled_() : std::chrono::nanoseconds(0);
      if (d >= stall && d.count() > 0) stalled.emplace_back(d, a);
    }
    std::sort(stalled.begin(), stalled.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    std::vector<std::function<void()>> out;
    for (const auto& [d, victim] : stalled) {
      if (total.load() + extra - gone <= limit) break;
      victim->evicted_.store(true);
      gone += victim->listed_held_;
      std::lock_guard<std::mutex> lock(victim->mu_);
      if (victim->evict_) out.push_back(victim->evict_);
    }
    return out;
  }

  // Makes room for `charger`'s charge of `n` (not counted yet): evicts
  // stalled requests, then waits up to `wait` for room. True when the
  // charge was added to the total.
  bool MakeRoom(MemoryAccount* charger, int64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock<std::mutex> lock(mu);
    ++waiters;
    bool granted = false;
    while (true) {
      if (charger->evicted_.load()) break;
      if (AddWithin(n)) {
        granted = true;
        break;
      }
      int others = 0;
      std::vector<std::function<void()>> victims = PickVictims(charger, n, &others);
      if (!victims.empty()) {
        lock.unlock();
        for (const auto& evict : victims) evict();
        victims.clear();
        lock.lock();
        continue;
      }
      // No other account over its share: the charger is alone past its
      // share, and the rest is within theirs.
      if (others == 0) {
        total.fetch_add(n);
        granted = true;
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      cv.wait_until(lock, std::min(deadline, now + kRecheck));
    }
    --waiters;
    return granted;
  }

  // Evicts as MakeRoom does, without waiting.
  void Evict(const MemoryAccount* charger) {
    std::vector<std::function<void()>> victims;
    {
      std::lock_guard<std::mutex> lock(mu);
      int others = 0;
      victims = PickVictims(charger, 0, &others);
    }
    for (const auto& evict : victims) evict();
  }

  // REQUIRES: mu held.
  void AssertInvariants() const {
#if TW_DCHECK_IS_ON
    for (const MemoryAccount* a : over) {
      TW_DCHECK_MSG(a->listed_.load(), "an account in the list is not marked listed");
      TW_DCHECK_MSG(a->listed_held_ > share, "an account within its share is listed");
      std::lock_guard<std::mutex> lock(a->mu_);
      TW_DCHECK_MSG(!a->closed_, "a closed account is listed");
    }
#endif
  }

  // Constant after construction.
  const int64_t limit;
  const int64_t share;
  const std::chrono::nanoseconds stall;
  const std::chrono::nanoseconds wait;
  const int64_t trim_step;
  const std::function<void()> trim;

  std::atomic<int64_t> given_back{0};  // since the last trim began
  std::atomic<bool> trimming{false};

  std::atomic<int64_t> total{0};
  std::mutex mu;
  std::condition_variable cv;
  std::set<MemoryAccount*> over;  // guarded by mu: the accounts over their share
  int waiters = 0;                // guarded by mu: charges waiting in MakeRoom
};

MemoryBudget::MemoryBudget(size_t limit, size_t max_accounts, std::chrono::nanoseconds stall,
                           std::chrono::nanoseconds wait, std::function<void()> trim)
    : core_(std::make_shared<Core>(limit, max_accounts, stall, wait, std::move(trim))) {}

MemoryBudget::~MemoryBudget() = default;

std::shared_ptr<MemoryAccount> MemoryBudget::Open(std::function<void()> evict, StalledFunc stalled) {
  return std::shared_ptr<MemoryAccount>(new MemoryAccount(core_, std::move(evict), std::move(stalled)));
}

size_t MemoryBudget::held() const { return static_cast<size_t>(std::max<int64_t>(core_->total.load(), 0)); }
size_t MemoryBudget::limit() const { return static_cast<size_t>(core_->limit); }
size_t MemoryBudget::share() const { return static_cast<size_t>(core_->share); }

size_t MemoryBudget::trim_step() const { return static_cast<size_t>(core_->trim_step); }

// ---- MemoryAccount ----

MemoryAccount::MemoryAccount(std::shared_ptr<MemoryBudget::Core> core, std::function<void()> evict,
                             MemoryBudget::StalledFunc stalled)
    : core_(std::move(core)), stalled_(std::move(stalled)), evict_(std::move(evict)) {}

MemoryAccount::~MemoryAccount() { Close(); }

bool MemoryAccount::Add(size_t bytes, Mode mode) {
  const int64_t n = Signed(bytes);
  bool over;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || (mode != Mode::kForce && evicted_.load())) return false;
    if (n == 0) return true;
    over = held_ + n > core_->share;
  }
  // Only a granted charge is counted in the total: one that waits for
  // room holds nothing yet.
  if (!over || mode == Mode::kForce) {
    const int64_t total = core_->total.fetch_add(n) + n;
    if (!Commit(n)) return false;
    if (total > core_->limit) core_->Evict(this);
    return true;
  }
  const bool granted = core_->AddWithin(n) || (mode == Mode::kWait && core_->MakeRoom(this, n));
  return granted && Commit(n);
}

bool MemoryAccount::Commit(int64_t n) {
  int64_t held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) {
      // Closed meanwhile: nothing may stay counted for it.
      core_->total.fetch_sub(n);
      return false;
    }
    held_ += n;
    held = held_;
  }
  if (held > core_->share || listed_.load()) core_->Note(this, held);
  return true;
}

bool MemoryAccount::Charge(size_t n) { return Add(n, Mode::kWait); }
bool MemoryAccount::TryCharge(size_t n) { return Add(n, Mode::kTry); }
void MemoryAccount::Force(size_t n) { (void)Add(n, Mode::kForce); }

void MemoryAccount::Release(size_t bytes) {
  int64_t take;
  int64_t held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    take = std::min(Signed(bytes), held_);
    held_ -= take;
    held = held_;
  }
  if (take <= 0) return;
  core_->total.fetch_sub(take);
  if (listed_.load()) {
    core_->Note(this, held);
  } else {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (core_->waiters > 0) core_->cv.notify_all();
  }
  core_->GaveBack(take);
}

void MemoryAccount::Close() {
  int64_t take;
  std::function<void()> evict;  // let go of after the locks
  {
    // Closed and unlisted under the budget's lock at once, so that no
    // look at the list finds a closed account in it.
    std::lock_guard<std::mutex> budget_lock(core_->mu);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      closed_ = true;
      take = held_;
      held_ = 0;
      evict = std::move(evict_);
      evict_ = nullptr;
    }
    if (listed_.exchange(false)) {
      core_->over.erase(this);
      listed_held_ = 0;
    }
    core_->total.fetch_sub(take);
    if (core_->waiters > 0) core_->cv.notify_all();
  }
  if (take > 0) core_->GaveBack(take);
}

size_t MemoryAccount::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(held_);
}

// ---- MemoryHold ----

bool MemoryHold::Resize(size_t n) {
  if (n > held_ && account_ != nullptr && !account_->Charge(n - held_)) return false;
  if (n < held_ && account_ != nullptr) account_->Release(held_ - n);
  held_ = n;
  return true;
}

void MemoryHold::Set(size_t n) {
  if (account_ != nullptr) {
    if (n > held_) account_->Force(n - held_);
    if (n < held_) account_->Release(held_ - n);
  }
  held_ = n;
}

}  // namespace tarnwick::server
