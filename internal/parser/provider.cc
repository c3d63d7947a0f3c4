/*
 * Builds the provider objects that give access to each agent's session records, and supplies the
 * default answers a provider gives for operations it does not replace. NewProvidersForAgentDirs
 * drives the main path: it makes a factory for each agent definition, drops the agents whose
 * migration mode is not authoritative, and asks the remaining factories for a provider with that
 * agent's roots. The agent type alone decides which kind of factory a definition gets. Failures
 * for missing operations wrap one shared sentinel, and the session id helpers turn stored ids into
 * the agent's own ids before a search.
 */
#include "internal/parser/provider.h"

#include <utility>

#include "internal/parser/devin/devin.h"
#include "internal/parser/discovery.h"
#include "internal/parser/mastracode/mastracode.h"
#include "internal/parser/opencode/opencode.h"
#include "internal/parser/sqlite_db_provider.h"
#include "internal/parser/warp/warp.h"

namespace tarnwick::parser {

// ---- Errors -----------------------------------------------------------------

const base::Status& ErrUnsupportedProviderFeature() {
  // Initialized once, on first use, and never deleted, so the reference stays valid even while
  // other statics are being destroyed at exit.
  static const base::Status* const err = new base::Status(base::NewSentinel("unsupported provider feature"));
  return *err;
}

std::string UnsupportedProviderFeatureError::Text() const {
  // For example, provider "warp" and feature "parse" give "warp: unsupported provider feature
  // parse".
  if (provider.empty()) return "unsupported provider feature " + feature;
  return provider + ": unsupported provider feature " + feature;
}

base::Status NewUnsupportedProviderFeatureError(std::string_view provider, std::string_view feature) {
  auto detail =
      std::make_shared<UnsupportedProviderFeatureError>(std::string(provider), std::string(feature));
  // The text is taken before the call below because that call moves detail away, and C++ does not
  // fix the order in which arguments are evaluated.
  std::string text = detail->Text();
  return base::Status::WrapWithText(ErrUnsupportedProviderFeature(), std::move(text), std::move(detail));
}

base::Status NotYetParsedError(std::string_view agent) {
  // The status text differs from the detail's own Text(): callers see the "not supported yet"
  // wording, while the detail still carries the agent and "parse" for code that inspects it.
  auto detail = std::make_shared<UnsupportedProviderFeatureError>(std::string(agent), "parse");
  return base::Status::WrapWithText(ErrUnsupportedProviderFeature(),
                                    "parsing " + std::string(agent) + " sessions is not supported yet",
                                    std::move(detail));
}

// ---- ProviderBase defaults --------------------------------------------------

base::Result<std::vector<SourceRef>> ProviderBase::Discover(const base::Context&) const {
  return std::vector<SourceRef>{};
}

base::Result<std::optional<SourceRef>> ProviderBase::FindSource(const base::Context&,
                                                                const FindSourceRequest&) const {
  // Not found is a successful result holding an empty optional, not an error.
  return std::optional<SourceRef>{};
}

base::Result<SourceFingerprint> ProviderBase::Fingerprint(const base::Context&, const SourceRef&) const {
  return unsupported("fingerprint");
}

base::Result<ParseOutcome> ProviderBase::Parse(const base::Context&, const ParseRequest&) const {
  return unsupported("parse");
}

base::Status ProviderBase::ParseIncremental(const base::Context&, const IncrementalRequest&,
                                            IncrementalOutcome* outcome, IncrementalStatus* status) const {
  *outcome = IncrementalOutcome{};
  *status = IncrementalStatus::kUnsupported;
  // Unlike Fingerprint and Parse, missing support is reported through *status with an OK return,
  // so a caller must read the status and not just test the error.
  return base::Status::OK();
}

base::Result<std::vector<SourceRef>> ProviderBase::SourcesForChangedPath(const base::Context&,
                                                                         const ChangedPathRequest&) const {
  return std::vector<SourceRef>{};
}

base::Result<parser::WatchPlan> ProviderBase::WatchPlan(const base::Context&) const {
  return parser::WatchPlan{};
}

base::Status ProviderBase::unsupported(std::string_view feature) const {
  return NewUnsupportedProviderFeatureError(def_.type, feature);
}

// ---- Session ids ------------------------------------------------------------

std::string ProviderNormalizeRawSessionID(const AgentDef& def, std::string_view raw_id) {
  // At most one prefix is removed, and an id without it passes unchanged: with prefix "x:", both
  // "x:42" and "42" give "42". The empty-string result for foreign ids exists only in
  // ProviderRawSessionIDFromFull.
  if (!def.id_prefix.empty() && raw_id.starts_with(def.id_prefix)) raw_id.remove_prefix(def.id_prefix.size());
  return std::string(raw_id);
}

std::string ProviderRawSessionIDFromFull(const AgentDef& def, std::string_view full_id) {
  // Without a prefix there is nothing to tell one agent's ids from another's, so the id is taken
  // as it stands.
  if (full_id.empty() || def.id_prefix.empty()) return std::string(full_id);
  if (full_id.starts_with(def.id_prefix)) return std::string(full_id.substr(def.id_prefix.size()));
  return "";  // another agent's session
}

FindSourceRequest ProviderFindRequestWithRawSessionID(const AgentDef& def, const FindSourceRequest& request) {
  FindSourceRequest out = request;
  // A given raw id wins even when a full id is also present. With prefix "x:", an empty raw id and
  // full id "x:42" give "42", while full id "y:42" gives "". The other fields, including
  // full_session_id, are kept as passed.
  out.raw_session_id = request.raw_session_id.empty()
                           ? ProviderRawSessionIDFromFull(def, request.full_session_id)
                           : ProviderNormalizeRawSessionID(def, request.raw_session_id);
  return out;
}

// ---- Import-only factory ----------------------------------------------------

namespace {

// Hands out plain ProviderBase objects, so these agents discover no sources, and Fingerprint and
// Parse return the unsupported-feature error.
class ImportOnlyProviderFactory : public ProviderFactory {
 public:
  explicit ImportOnlyProviderFactory(AgentDef def) : def_(std::move(def)) {}
  parser::Capabilities Capabilities() const override { return capabilitiesForDef(def_); }
  AgentDef Definition() const override { return cloneAgentDef(def_); }
  std::shared_ptr<Provider> NewProvider(const ProviderConfig& config) const override {
    return std::make_shared<ProviderBase>(cloneAgentDef(def_), capabilitiesForDef(def_), config.Clone());
  }

 private:
  const AgentDef def_;
};

// Sets the ten source capabilities by position. The order of fields must match the order of the
// numbers in each caller's list, and the numbers are cast straight to CapabilitySupport, so
// renumbering that enum would silently change what the lists mean.
void SetSource(SourceCapabilities* s, const int (&v)[10]) {
  CapabilitySupport* fields[] = {
      &s->discover_sources,      &s->watch_sources,         &s->classify_changed_path, &s->find_source,
      &s->composite_fingerprint, &s->incremental_append,    &s->multi_session_source,  &s->per_session_errors,
      &s->excluded_sessions,     &s->force_replace_on_parse};
  for (int i = 0; i < 10; ++i) *fields[i] = static_cast<CapabilitySupport>(v[i]);
}

}  // namespace

parser::Capabilities sqliteDBProviderCapabilities(const AgentDef& def) {
  parser::Capabilities caps = capabilitiesForDef(def);
  // The 0 in sixth place goes to incremental_append and the 1 after it to multi_session_source.
  SetSource(&caps.source, {1, 1, 1, 1, 1, 0, 1, 2, 2, 1});
  return caps;
}

parser::Capabilities devinProviderCapabilities(const AgentDef& def) {
  parser::Capabilities caps = capabilitiesForDef(def);
  // Differs from the list in sqliteDBProviderCapabilities only in seventh place,
  // multi_session_source, which is 2 here instead of 1.
  SetSource(&caps.source, {1, 1, 1, 1, 1, 0, 2, 2, 2, 1});
  ContentCapabilities& c = caps.content;
  // Content fields not listed here keep the value that capabilitiesForDef gave them.
  for (CapabilitySupport* f : {&c.first_message, &c.session_name, &c.cwd, &c.tool_calls, &c.tool_results,
                               &c.per_message_token_usage, &c.model}) {
    *f = CapabilitySupport::kSupported;
  }
  return caps;
}

sqliteDBProviderSpec sqliteDBProviderSpecForAgent(std::string_view type) {
  if (type == kAgentOpenCode) return openCodeProviderSpec();
  if (type == kAgentWarp) return warpProviderSpec();
  if (type == kAgentMastraCode) return mastracodeProviderSpec();
  // Any other type gets a spec with only the agent set. Its std::function members are empty and
  // must be filled before they are called.
  sqliteDBProviderSpec spec;
  spec.agent = std::string(type);
  return spec;
}

std::unique_ptr<ProviderFactory> newSQLiteDBProviderFactory(const AgentDef& def, sqliteDBProviderSpec spec) {
  return newSQLiteDBReaderFactory(def, std::move(spec));
}

std::unique_ptr<ProviderFactory> newDevinProviderFactory(const AgentDef& def) {
  return newDevinReaderFactory(def);
}

std::unique_ptr<ProviderFactory> newImportOnlyProviderFactory(const AgentDef& def) {
  return std::make_unique<ImportOnlyProviderFactory>(cloneAgentDef(def));
}

// ---- Factory table ----------------------------------------------------------

std::unique_ptr<ProviderFactory> providerFactoryForDef(const AgentDef& def) {
  const std::string_view type = def.type;
  // Keep these types in step with sqliteDBProviderSpecForAgent: a type added only here would get
  // the spec without functions.
  if (type == kAgentOpenCode || type == kAgentWarp || type == kAgentMastraCode) {
    return newSQLiteDBProviderFactory(def, sqliteDBProviderSpecForAgent(type));
  }
  if (type == kAgentDevin) return newDevinProviderFactory(def);
  if (isImportOnlyAgentType(type)) return newImportOnlyProviderFactory(def);
  // The fallback for every type not matched above, so a new agent with its own reader needs a
  // branch before this line.
  return newLegacyProviderFactory(def);
}

std::vector<std::unique_ptr<ProviderFactory>> ProviderFactories() {
  std::vector<std::unique_ptr<ProviderFactory>> out;
  // Registry rows come before import-only ones, and NewProvidersForAgentDirs keeps this order in
  // its result.
  for (const AgentDef& def : AgentRegistry()) out.push_back(providerFactoryForDef(def));
  for (const AgentDef& def : ImportOnlyAgentDefs()) out.push_back(providerFactoryForDef(def));
  return out;
}

std::vector<std::shared_ptr<Provider>> NewProvidersForAgentDirs(
    const std::map<AgentType, std::vector<std::string>>& agent_dirs, std::string_view machine) {
  const std::map<AgentType, ProviderMigrationMode> modes = ProviderMigrationModes();
  std::vector<std::shared_ptr<Provider>> out;
  // The factories are destroyed when the loop ends, so a provider must own whatever it needs from
  // its factory.
  for (const std::unique_ptr<ProviderFactory>& factory : ProviderFactories()) {
    const AgentType type = factory->Definition().type;
    auto mode = modes.find(type);
    // An agent with no entry in the mode table is skipped just like one in another mode.
    if (mode == modes.end() || mode->second != ProviderMigrationMode::kProviderAuthoritative) continue;
    // A fresh config for each agent keeps one agent's roots from carrying over to the next. An
    // agent without configured directories still gets a provider, with an empty roots list.
    ProviderConfig config;
    if (auto dirs = agent_dirs.find(type); dirs != agent_dirs.end()) config.roots = dirs->second;
    config.machine = std::string(machine);
    out.push_back(factory->NewProvider(config));
  }
  return out;
}

}  // namespace tarnwick::parser
