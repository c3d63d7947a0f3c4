// JSON forms of the index's list, search, pin, catalogue and usage records
// as the session routes answer them. Stateless helpers.
#ifndef TARNWICK_INTERNAL_SERVER_API_JSON_H_
#define TARNWICK_INTERNAL_SERVER_API_JSON_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/json_writer.h"
#include "internal/db/analytics_types.h"
#include "internal/db/records.h"
#include "internal/db/store_types.h"

namespace tarnwick::server::api {

void WriteSessionPage(base::JsonWriter& w, const db::SessionPage& page);
void WriteSearchResult(base::JsonWriter& w, const db::SearchResult& r);
void WritePinnedMessage(base::JsonWriter& w, const db::PinnedMessage& p);
void WriteProjectInfo(base::JsonWriter& w, const db::ProjectInfo& p);
void WriteAgentInfo(base::JsonWriter& w, const db::AgentInfo& a);
void WriteStats(base::JsonWriter& w, const db::Stats& s);
void WriteSessionUsage(base::JsonWriter& w, const db::SessionUsage& u);
// A session record with "cwd" moved to the end: `cwd` when not empty, no
// "cwd" key otherwise.
void WriteSessionDetail(base::JsonWriter& w, const db::Session& s, std::string_view cwd);

// A Unix time in seconds as RFC 3339 text in local time, whole seconds,
// with the zone offset ("Z" for UTC).
std::string LocalRFC3339(int64_t unix_seconds);

}  // namespace tarnwick::server::api

#endif  // TARNWICK_INTERNAL_SERVER_API_JSON_H_
