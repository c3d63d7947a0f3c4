// The session risk score: four weighted factors (how the session ended, its
// context pressure, its web and MCP calls, its shell commands) giving a
// score from 0 to 100, a letter grade and a level. Pure functions here; the
// stored columns are written by DB::RecomputeSessionRisk and the one-time
// backfill. Safe from any thread.
#ifndef TARNWICK_INTERNAL_DB_RISK_H_
#define TARNWICK_INTERNAL_DB_RISK_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/db/sql/sqlite.h"

namespace tarnwick::db {

struct RiskInput {
  std::string termination_status = {};
  int64_t peak_context_tokens = 0;
  bool has_peak_context = false;
  int64_t web_calls = 0;
  int64_t mcp_calls = 0;
  int64_t bash_calls = 0;
};

struct RiskFactor {
  std::string id = {};
  std::string label = {};
  int64_t score = 0;
  double weight = 0;
  std::string detail = {};
};

struct RiskScore {
  int64_t score = 0;
  std::string grade = {};
  std::string level = {};
  std::vector<RiskFactor> factors = {};
};

// 100*x/(x+k) rounded half up; 0 for x <= 0.
int64_t RiskSaturation(int64_t x, int64_t half_point);
// "low" up to 24, "moderate" up to 49, "elevated" up to 74, else "high".
std::string_view RiskLevelOf(int64_t score);
RiskScore ComputeRiskScore(const RiskInput& in);
// The compact JSON array of the factors, as stored in risk_factors.
std::string RiskFactorsJson(const std::vector<RiskFactor>& factors);

// Rescores one session on `conn`. REQUIRES: the caller holds the write token.
base::Status RecomputeSessionRiskOn(sql::Conn& conn, std::string_view id);
// Scores every unscored session once per index, guarded by the stats marker
// "risk_score_backfill_v1". REQUIRES: the caller holds the write token.
base::Status BackfillRiskScoresLocked(sql::Conn& conn);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_RISK_H_
