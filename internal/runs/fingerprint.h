// The request fingerprint of a run: SHA-256 (64 lower-case hex digits) of
// the compact JSON object {"kind","backend","skill_slug","title","project",
// "agent_session_ref","payload"} in that key order, the payload rewritten
// canonically (object keys sorted by their bytes, the last of a repeated key
// kept, numbers exactly as written, strings re-escaped with <, > and & as
// \u escapes), or null without a payload. Payloads that differ only in
// white space, key order or string escapes share a fingerprint; 1 and 1.0
// do not.
#ifndef TARNWICK_INTERNAL_RUNS_FINGERPRINT_H_
#define TARNWICK_INTERNAL_RUNS_FINGERPRINT_H_

#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/runs/runs.h"

namespace tarnwick::runs {

base::Result<std::string> RequestFingerprint(const Params& params);

// The canonical form of one JSON value; "run: decoding params payload: ..."
// when it is not valid JSON.
base::Result<std::string> CanonicalJSON(std::string_view json);

}  // namespace tarnwick::runs

#endif  // TARNWICK_INTERNAL_RUNS_FINGERPRINT_H_
