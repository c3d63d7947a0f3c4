// The transcript append route's side of the transcripts: the request body
// decoded strictly (unknown keys refused, with the messages a client of the
// hosted agent's tools knows), then one turn appended without a run id.
#include <fmt/core.h>

#include "internal/agent/transcript.h"
#include "internal/base/gotext.h"
#include "internal/base/json_writer.h"
#include "internal/base/utf8.h"
#include "internal/parser/json/json_decode.h"
#include "internal/parser/json/json_fields.h"
#include "internal/permissions/json_tree.h"

namespace tarnwick::agent {

namespace {

// The field name is the caller's fixed spelling, not the key as the client wrote it.
base::Status TypeError(parser::JsonValue v, std::string_view field, std::string_view type) {
  return base::Errorf("json: cannot unmarshal {} into Go struct field AppendRequest.{} of type {}",
                      parser::JsonKindName(v), field, type);
}

// A null leaves the field as it was, so title "a" followed by a second title of null keeps "a",
// while a second string replaces it.
base::Status DecodeText(parser::JsonValue v, std::string_view field, std::string* out) {
  if (v.IsNull()) return base::Status::OK();
  if (!v.IsString()) return TypeError(v, field, "string");
  *out = std::string(v.Str());
  return base::Status::OK();
}

// Null is skipped as in DecodeText, which leaves the stamp zero for AppendFromRequest to fill in.
// The error quotes the raw JSON text, not the decoded string.
base::Status DecodeTime(parser::JsonValue v, std::string_view field, Stamp* out) {
  if (v.IsNull()) return base::Status::OK();
  if (!v.IsString()) return TypeError(v, field, "time.Time");
  std::optional<Stamp> s = ParseStamp(v.Str());
  if (!s) return base::Errorf("parsing time {} as \"2006-01-02T15:04:05Z07:00\": cannot parse", v.Raw());
  *out = *s;
  return base::Status::OK();
}

// Unlike the text fields, a null here empties the list. A repeated key replaces the earlier list
// instead of adding to it.
base::Status DecodeActions(parser::JsonValue v, std::vector<std::string>* out) {
  if (v.IsNull()) {
    out->clear();
    return base::Status::OK();
  }
  if (!v.IsArray()) return TypeError(v, "suggestedActions", "[]string");
  out->clear();
  for (parser::JsonValue item : v.Children()) {
    // A null item keeps its place as an empty string: ["a", null, "b"] gives three entries, the
    // second empty.
    if (item.IsNull()) {
      out->emplace_back();
      continue;
    }
    if (!item.IsString()) return TypeError(item, "suggestedActions", "string");
    out->emplace_back(item.Str());
  }
  return base::Status::OK();
}

// The decoder's error for a body that is not one JSON value.
base::Status SyntaxError(std::string_view body) {
  // Runs only after JsonDoc has refused the body. The second parser is asked just for its message;
  // should it accept the text, the generic error below still keeps the result a failure.
  if (base::TrimSpace(body).empty()) return base::Status::Error("EOF");
  base::Result<permissions::Json> parsed = permissions::ParseJson(body);
  if (!parsed.ok()) return parsed.status();
  return base::Status::Error("invalid JSON");
}

// Fills the request member by member in body order and stops at the first fault, so members before
// it stay set. A body of null succeeds and changes nothing; AppendFromRequest then refuses it for
// its missing sessionId.
base::Status Decode(std::string_view body, AppendRequest* req) {
  parser::JsonDoc doc;
  if (!doc.Parse(body)) return SyntaxError(body);
  const parser::JsonValue root = doc.Root();
  if (root.IsNull()) return base::Status::OK();
  if (!root.IsObject()) {
    return base::Errorf("json: cannot unmarshal {} into Go value of type agent.AppendRequest",
                        parser::JsonKindName(root));
  }
  for (parser::JsonValue m : root.Children()) {
    const std::string_view k = m.Key();
    base::Status st;
    if (parser::KeyNamesField(k, "sessionId")) {
      st = DecodeText(m, "sessionId", &req->session_id);
    } else if (parser::KeyNamesField(k, "title")) {
      st = DecodeText(m, "title", &req->title);
    } else if (parser::KeyNamesField(k, "userText")) {
      st = DecodeText(m, "userText", &req->user_text);
    } else if (parser::KeyNamesField(k, "assistantText")) {
      st = DecodeText(m, "assistantText", &req->assistant_text);
    } else if (parser::KeyNamesField(k, "userMessageId")) {
      st = DecodeText(m, "userMessageId", &req->user_message_id);
    } else if (parser::KeyNamesField(k, "assistantMessageId")) {
      st = DecodeText(m, "assistantMessageId", &req->assistant_message_id);
    } else if (parser::KeyNamesField(k, "model")) {
      st = DecodeText(m, "model", &req->model);
    } else if (parser::KeyNamesField(k, "suggestedActions")) {
      st = DecodeActions(m, &req->suggested_actions);
    } else if (parser::KeyNamesField(k, "trajectory")) {
      // Any JSON kind is accepted here and for generatedUi. The raw text is copied because the
      // parsed document ends with this function; a null is kept as its text, not as an empty
      // string.
      req->trajectory = std::string(m.Raw());
    } else if (parser::KeyNamesField(k, "generatedUi")) {
      req->generated_ui = std::string(m.Raw());
    } else if (parser::KeyNamesField(k, "userTimestamp")) {
      st = DecodeTime(m, "userTimestamp", &req->user_timestamp);
    } else if (parser::KeyNamesField(k, "assistantTimestamp")) {
      st = DecodeTime(m, "assistantTimestamp", &req->assistant_timestamp);
    } else {
      st = base::Errorf("json: unknown field {}", base::Quote(k));
    }
    if (!st.ok()) return st;
  }
  return base::Status::OK();
}

// Refusals that have no underlying error, such as a missing field, leave the cause at its default.
AppendHTTPError BadRequest(std::string message, base::Status cause = {}) {
  return AppendHTTPError{.status = 400, .message = std::move(message), .cause = std::move(cause)};
}

}  // namespace

std::string AppendResponseJSON(const AppendResponse& r) {
  base::JsonWriter w;
  w.BeginObject();
  w.KV("ok", r.ok);
  w.KV("path", r.path);
  w.EndObject();
  return w.Take();
}

// Checks run in a fixed order: method (405), body and required fields (400), then the append
// itself (500). The response is filled in only on success, while the request holds whatever was
// decoded, even when an error is returned.
AppendOutcome AppendFromRequest(std::string_view method, std::string_view body) {
  AppendOutcome out;
  if (method != "POST") {
    out.error = AppendHTTPError{.status = 405, .message = "method not allowed"};
    return out;
  }
  if (base::Status st = Decode(body, &out.request); !st.ok()) {
    out.error = BadRequest("bad request: " + st.message(), st);
    return out;
  }
  // A reference, so the timestamps filled in below also reach the caller through the outcome.
  AppendRequest& req = out.request;
  // Absent, null and "" all end up empty here and get the same answer. The assistant's text has no
  // such check and may be empty.
  if (req.session_id.empty()) {
    out.error = BadRequest("sessionId required");
    return out;
  }
  if (req.user_text.empty()) {
    out.error = BadRequest("userText required");
    return out;
  }
  // The clock is read once, so a turn sent without either time gets the same stamp on both
  // messages.
  const Stamp now = Stamp::UTC(timeutil::Time::Now());
  if (req.user_timestamp.IsZero()) req.user_timestamp = now;
  if (req.assistant_timestamp.IsZero()) req.assistant_timestamp = now;
  // The fields are copied, not moved, because the request is still returned to the caller.
  MessageRecord user{.role = "user",
                     .content = req.user_text,
                     .timestamp = req.user_timestamp,
                     .message_id = req.user_message_id};
  MessageRecord assistant{.role = "assistant",
                          .content = req.assistant_text,
                          .timestamp = req.assistant_timestamp,
                          .message_id = req.assistant_message_id,
                          .model = req.model,
                          .suggested_actions = req.suggested_actions,
                          .trajectory = req.trajectory,
                          .generated_ui = req.generated_ui};
  if (base::Status st = AppendTurn("", req.session_id, req.title, std::move(user), std::move(assistant));
      !st.ok()) {
    // The message stays general; the detail travels in the cause.
    out.error = AppendHTTPError{.status = 500, .message = "append failed", .cause = st};
    return out;
  }
  // The turn is already stored by now, so failing to get its path gives an empty path and not an
  // error, which could lead a client to send the same turn again.
  base::Result<std::string> path = SessionPath(req.session_id);
  out.response = AppendResponse{.ok = true, .path = path.ok() ? *path : std::string()};
  return out;
}

}  // namespace tarnwick::agent
