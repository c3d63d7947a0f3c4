/*
 * Turns a run request into a stable digest. RequestFingerprint passes the payload through
 * CanonicalJSON, which parses the text and has WriteCanonical rewrite the tree, and then hashes
 * one object holding that text beside the other request fields. No state outlives a call, so equal
 * requests give equal digests.
 */
#include "internal/runs/fingerprint.h"

#include <map>

#include "internal/base/crypto.h"
#include "internal/base/json_writer.h"
#include "internal/parser/json/json_fields.h"

namespace tarnwick::runs {

namespace {

void WriteCanonical(parser::JsonValue v, std::string* out) {
  switch (v.type()) {
    case parser::JsonType::kObject: {
      // The last occurrence of a key wins; std::string orders by bytes.
      std::map<std::string, parser::JsonValue> members;
      // Assignment rather than emplace lets a later duplicate replace the earlier value:
      // {"a":1,"b":2,"a":3} comes out as {"a":3,"b":2}.
      for (parser::JsonValue m : v.Children()) members[std::string(m.Key())] = m;
      out->push_back('{');
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out->push_back(',');
        first = false;
        base::AppendJsonString(out, key);
        out->push_back(':');
        WriteCanonical(value, out);
      }
      out->push_back('}');
      return;
    }
    case parser::JsonType::kArray: {
      out->push_back('[');
      bool first = true;
      for (parser::JsonValue e : v.Children()) {
        if (!first) out->push_back(',');
        first = false;
        WriteCanonical(e, out);
      }
      out->push_back(']');
      return;
    }
    case parser::JsonType::kString:
      base::AppendJsonString(out, v.Str());
      return;
    case parser::JsonType::kNumber:
      // The number's own text: 1 and 1.0 stay different.
      out->append(v.Raw());
      return;
    case parser::JsonType::kBool:
      out->append(v.Bool() ? "true" : "false");
      return;
    // JSON null lands here, as would a type without a case above.
    default:
      out->append("null");
      return;
  }
}

}  // namespace

base::Result<std::string> CanonicalJSON(std::string_view json) {
  parser::JsonDoc doc;
  if (!doc.Parse(json)) {
    return base::Status::Error("run: decoding params payload: invalid JSON");
  }
  std::string out;
  WriteCanonical(doc.Root(), &out);
  return out;
}

base::Result<std::string> RequestFingerprint(const Params& p) {
  // An absent payload and the literal text null both hash as null, so two requests that differ
  // only in that share a fingerprint.
  std::string payload = "null";
  if (!p.payload.empty()) {
    TW_ASSIGN_OR_RETURN(payload, CanonicalJSON(p.payload));
  }
  base::JsonWriter w;
  w.BeginObject();
  // Key names and call order are part of the hashed bytes. Renaming, adding or reordering a key
  // changes the digest of otherwise unchanged requests, which then no longer match fingerprints
  // stored earlier.
  w.KV("kind", p.kind);
  w.KV("backend", p.backend);
  w.KV("skill_slug", p.skill_slug);
  w.KV("title", p.title);
  w.KV("project", p.project);
  w.KV("agent_session_ref", p.agent_session_ref);
  w.Key("payload").Raw(payload);
  w.EndObject();
  if (!w.status().ok()) return base::Status::Wrap(w.status(), "run: encoding request fingerprint");
  return base::Sha256Hex(w.str());
}

}  // namespace tarnwick::runs
