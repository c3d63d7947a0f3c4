// The settling of the sessions that hold a typed phrase: against the answer
// of reading every message, over random sessions whose ranks tie often.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "internal/db/search_internal.h"

namespace tarnwick::db {
namespace {

using State = TypedHolders::State;

bool Better(const RankedHit& a, const RankedHit& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  if (a.ordinal != b.ordinal) return a.ordinal < b.ordinal;
  return a.rid < b.rid;
}

TEST(TypedHoldersTest, SettlesTheSessionsTheOrderNeeds) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const uint32_t slots = 1 + rng() % 600;
    // How often a message holds the typed text: in most sessions, in few,
    // in none.
    const uint32_t holds_in = std::vector<uint32_t>{2, 10, 60, 0}[seed % 4];
    std::vector<RankedHit> hits;
    std::set<int64_t> holding;
    int64_t rid = 1;
    for (uint32_t slot = 0; slot < slots; ++slot) {
      if (rng() % 7 == 0) continue;  // a session without message hits
      for (uint32_t n = 1 + rng() % 12; n > 0; --n, ++rid) {
        // Ranks from a few values, so that they tie within and across
        // sessions.
        hits.push_back(
            RankedHit{-1.0 - static_cast<double>(rng() % 25), static_cast<int64_t>(rng() % 40), rid, slot});
        if (holds_in != 0 && rng() % holds_in == 0) holding.insert(rid);
      }
    }
    std::shuffle(hits.begin(), hits.end(), rng);
    // What reading every message gives: each session's best holding message.
    std::map<uint32_t, RankedHit> want;
    std::set<uint32_t> with_hits;
    for (const RankedHit& h : hits) {
      with_hits.insert(h.slot);
      if (!holding.contains(h.rid)) continue;
      auto it = want.find(h.slot);
      if (it == want.end() || Better(h, it->second)) want[h.slot] = h;
    }
    std::vector<double> holder_ranks;
    for (const auto& [slot, h] : want) holder_ranks.push_back(h.rank);
    std::sort(holder_ranks.begin(), holder_ranks.end());

    for (size_t need : {size_t{1}, size_t{3}, size_t{51}, size_t{400}, SIZE_MAX}) {
      SCOPED_TRACE("need " + std::to_string(need));
      TypedHolders typed(hits, slots);
      std::set<int64_t> asked;
      const TypedHolders::HoldCheck check = [&](const std::vector<int64_t>& rids) {
        EXPECT_TRUE(std::is_sorted(rids.begin(), rids.end()));
        std::vector<uint8_t> out;
        for (int64_t r : rids) {
          EXPECT_TRUE(asked.insert(r).second) << "message " << r << " read twice";
          out.push_back(holding.contains(r) ? 1 : 0);
        }
        return base::Result<std::vector<uint8_t>>(std::move(out));
      };
      ASSERT_TRUE(typed.Settle(std::vector<uint32_t>(with_hits.begin(), with_hits.end()), need, check).ok());
      EXPECT_EQ(typed.looked_at(), asked.size());
      // Every session that ranks among the first `need` holders (ties
      // included) is settled with its best holding message; so is every
      // session once fewer than `need` hold the text. An unsettled session
      // would rank after all of those.
      const bool all = need >= holder_ranks.size();
      const double last = all ? 0.0 : holder_ranks[need - 1];
      for (uint32_t slot = 0; slot < slots; ++slot) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        if (!with_hits.contains(slot)) {
          EXPECT_EQ(typed.state(slot), State::kNoHits);
          continue;
        }
        auto it = want.find(slot);
        const bool needed = all || (it != want.end() && it->second.rank <= last);
        if (typed.state(slot) == State::kUnknown) {
          EXPECT_FALSE(needed);
          continue;
        }
        if (it == want.end()) {
          EXPECT_EQ(typed.state(slot), State::kWordsOnly);
        } else {
          ASSERT_EQ(typed.state(slot), State::kHolds);
          EXPECT_EQ(typed.holder(slot).rid, it->second.rid);
        }
      }
      // Reading everything was not needed when many sessions hold the text.
      if (need == 1 && holds_in == 2 && hits.size() > 400) {
        EXPECT_LT(asked.size(), hits.size() / 2);
      }
    }

    // Known without reading: every session settled in one pass.
    TypedHolders known(hits, slots);
    known.SettleKnown([&](int64_t r) { return holding.contains(r); });
    EXPECT_EQ(known.looked_at(), 0u);
    for (uint32_t slot = 0; slot < slots; ++slot) {
      SCOPED_TRACE("known, slot " + std::to_string(slot));
      auto it = want.find(slot);
      if (!with_hits.contains(slot)) {
        EXPECT_EQ(known.state(slot), State::kNoHits);
      } else if (it == want.end()) {
        EXPECT_EQ(known.state(slot), State::kWordsOnly);
      } else {
        ASSERT_EQ(known.state(slot), State::kHolds);
        EXPECT_EQ(known.holder(slot).rid, it->second.rid);
      }
    }

    // The sessions of a page first (recency order settles those alone),
    // then all of them (after a call that stopped early): each message is
    // still read once.
    TypedHolders typed(hits, slots);
    std::set<int64_t> asked;
    const TypedHolders::HoldCheck check = [&](const std::vector<int64_t>& rids) {
      std::vector<uint8_t> out;
      for (int64_t r : rids) {
        EXPECT_TRUE(asked.insert(r).second) << "message " << r << " read twice";
        out.push_back(holding.contains(r) ? 1 : 0);
      }
      return base::Result<std::vector<uint8_t>>(std::move(out));
    };
    std::vector<uint32_t> page, all;
    for (uint32_t slot : with_hits) {
      all.push_back(slot);
      if (slot % 3 == 0) page.push_back(slot);
    }
    ASSERT_TRUE(typed.Settle(all, 2, check).ok());
    for (const std::vector<uint32_t>* part : {&page, &all}) {
      ASSERT_TRUE(typed.Settle(*part, SIZE_MAX, check).ok());
      for (uint32_t slot : with_hits) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        const bool asked_for = part == &all || slot % 3 == 0;
        auto it = want.find(slot);
        if (!asked_for) {
          EXPECT_NE(typed.state(slot), State::kNoHits);  // settled by the early call, or not yet
        } else if (it == want.end()) {
          EXPECT_EQ(typed.state(slot), State::kWordsOnly);
        } else {
          ASSERT_EQ(typed.state(slot), State::kHolds);
          EXPECT_EQ(typed.holder(slot).rid, it->second.rid);
        }
      }
    }
  }
}

TEST(TypedHoldersTest, AFailedReadIsTheError) {
  TypedHolders typed({RankedHit{-2, 0, 1, 0}, RankedHit{-1, 1, 2, 0}}, 1);
  const TypedHolders::HoldCheck fail = [](const std::vector<int64_t>&) {
    return base::Result<std::vector<uint8_t>>(base::Status::Error("disk I/O error"));
  };
  base::Status st = typed.Settle({0}, SIZE_MAX, fail);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "disk I/O error");
}

}  // namespace
}  // namespace tarnwick::db
