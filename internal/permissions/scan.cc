/*
 * Reads agent settings files and rates each permission-related entry as remove, review or keep.
 * ScanSources sorts the files, hashes and parses each one, and lets a FileScan walk the tree. The
 * walk passes rules to the Classify functions and turns their answers into findings through Add,
 * which also computes ids and masks secrets. ScanSources then counts the findings per file,
 * verdict and category, and sorts them for output by WriteScanResult. Remediation recomputes
 * FindingID from path, permission path and rule, so a change to how these strings are built must
 * be made on both sides.
 */
#include "internal/permissions/scan.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>

#include "internal/base/crypto.h"
#include "internal/base/json_writer.h"
#include "internal/base/utf8.h"
#include "internal/permissions/file_io.h"
#include "internal/permissions/json_tree.h"

namespace tarnwick::permissions {

namespace {

// The verdict here is the one listed for the category as a whole. A single finding may differ: a
// hook_command finding can be "remove" although its row says "review".
struct CategoryRow {
  std::string_view id;
  std::string_view label;
  std::string_view verdict;
};

// Row order matters: categories are output in this order, and findings with the same verdict are
// sorted by it.
constexpr std::array<CategoryRow, 11> kCategories = {{
    {"inline_credentials", "Inline credentials", kVerdictRemove},
    {"credential_store_access", "Credential-store access", kVerdictRemove},
    {"env_exposure", "Environment secret", kVerdictRemove},
    {"destructive_wildcards", "Destructive wildcards", kVerdictRemove},
    {"remote_push", "Remote push", kVerdictRemove},
    {"hook_command", "Automated hook command", kVerdictReview},
    {"mcp_server", "MCP server", kVerdictReview},
    {"overly_broad_wildcards", "Overly broad wildcards", kVerdictReview},
    {"bypass_permission_mode", "Bypass permission mode", kVerdictRemove},
    {"broad_filesystem", "Broad filesystem access", kVerdictReview},
    {"scoped_read_only", "Scoped / read-only", kVerdictKeep},
}};

// An unknown id gives kCategories.size(), one past the last row. Add and ScanSources use the
// result as an index, so each category named in a Classification needs a row in the table.
size_t CategoryIndex(std::string_view id) {
  for (size_t i = 0; i < kCategories.size(); ++i) {
    if (kCategories[i].id == id) return i;
  }
  return kCategories.size();
}

// Sorts "remove" first and "review" second; another verdict, such as "keep", comes last.
int VerdictRank(std::string_view v) {
  if (v == kVerdictRemove) return 0;
  if (v == kVerdictReview) return 1;
  return 2;
}

// Entries in these lists must be lower case, because callers lower the text before they search it.
constexpr std::string_view kCredentialStore[] = {"security find-generic-password",
                                                 "security find-internet-password",
                                                 "git credential",
                                                 "pass show",
                                                 "op item get",
                                                 "keychain"};
// The lower-case -r is what "chmod -R 777" turns into once the rule has been lowered.
constexpr std::string_view kDestructive[] = {"rm -rf",       "pkill -f", "killall",
                                             "chmod -r 777", "mkfs",     "dd if="};
constexpr std::string_view kPush[] = {"git push",     "gh release upload", "npm publish",
                                      "twine upload", "docker push",       "cargo publish"};
// The space in "sh " keeps words such as "show" or "share" from matching.
constexpr std::string_view kNetworkOrInterpreter[] = {
    "git clone", "curl", "wget", "npm install", "pip install", "python", "node", "bash", "sh "};

// Plain substring search without word boundaries. Taking the array by reference lets the compiler
// work out its length.
template <size_t N>
bool ContainsAny(std::string_view text, const std::string_view (&list)[N]) {
  for (std::string_view p : list) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// The three built-in credential patterns, compiled once.
struct Patterns {
  // Group 1 is the name with its equals sign, and group 2 is the value: a quoted string, or
  // everything up to white space, a closing parenthesis or a semicolon. Redact puts group 1 back,
  // so API_KEY=abc123 becomes API_KEY=<REDACTED>.
  RE2 assignment{
      R"((?i)([A-Za-z0-9_]*(?:api[_-]?key|key|token|secret|password|passwd|credential)[A-Za-z0-9_]*\s*=\s*)("[^"]*"|'[^']*'|[^\s);]+))"};
  // At least 12 token characters must follow, so a phrase like "bearer token" does not match.
  RE2 bearer{R"((?i)(bearer\s+)[A-Za-z0-9._~+/=-]{12,})"};
  // Handles a flag separated from its value by white space, as in "--token abc". The form
  // "--token=abc" is caught by the assignment pattern. Groups 1 to 3 hold all that precedes the
  // value, so Redact can restore them.
  RE2 option{R"((?i)(^|[\s(])(--?(?:api-?key|token|secret|password)|x-api-key)(\s+)([^\s)]+))"};
};

const Patterns& BuiltIn() {
  // Built on first use, which C++ makes thread-safe for a local static. The object is not deleted,
  // so it stays usable while other statics are destroyed at exit.
  static const Patterns* p = new Patterns();
  return *p;
}

bool LegacyHasSecret(std::string_view text) {
  const Patterns& p = BuiltIn();
  return RE2::PartialMatch(text, p.assignment) || RE2::PartialMatch(text, p.bearer) ||
         RE2::PartialMatch(text, p.option);
}

// strings.ReplaceAll for a non-empty `from`.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  while (true) {
    // An empty `from` would be found at `at` each time and the loop would not end, so Redact stops
    // on an empty hit before calling this. Searching resumes after the match, and inserted text is
    // not searched again.
    size_t hit = text.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

constexpr std::string_view kRedacted = "<REDACTED>";
// Limits how many scanner hits Redact masks one after another before it gives up and hides the
// whole text.
constexpr int kScannerRounds = 20;

// The last field says whether Remediate accepts the finding. It may be true only for entries
// ApplyRemediation can edit: allow rules, bypass modes and flags, env values and the blanket MCP
// switch.
constexpr Classification kBypass{"bypass_permission_mode", kVerdictRemove,
                                 "Configuration enables or normalizes bypassing permission prompts.",
                                 "Remove bypass mode and keep permission prompts enabled.", true};
constexpr Classification kAsk{"scoped_read_only", kVerdictKeep, "Rule requires explicit approval before use.",
                              "Keep approval-gated rules unless they are no longer needed.", false};
constexpr Classification kDeny{"scoped_read_only", kVerdictKeep,
                               "Rule denies access rather than broadening it.",
                               "Keep deny rules that still match the intended policy.", false};
constexpr Classification kEnv{
    "env_exposure", kVerdictRemove,
    "Environment variable holds a credential-like value injected into every session.",
    "Remove the value from config and load the secret from a dedicated secret store at "
    "runtime.",
    true};
// Shares its category with single servers, but differs in being remediable, since switching one
// flag off is enough.
constexpr Classification kAllProjectMcp{
    "mcp_server", kVerdictRemove, "Automatically approves every project-defined MCP server without review.",
    "Disable blanket approval and enable MCP servers individually.", true};

bool IsBypassMode(std::string_view value) {
  // Trimming and lowering make "bypassPermissions" equal to the first form below. The finding
  // still carries the text as written, because ids depend on it.
  std::string v = base::AsciiLower(base::TrimSpace(value));
  return v == "bypasspermissions" || v == "dangerously-skip-permissions" ||
         v == "dangerously_skip_permissions";
}


bool IsAbsolutePathLike(std::string_view p) {
  if (p.starts_with("/") || p.starts_with("\\")) return true;
  // A drive path needs a letter, a colon and a separator: "C:\x" and "c:/x" qualify, while "C:x"
  // and "C:" do not. The size test comes first so that p[2] exists.
  return p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
         (p[2] == '\\' || p[2] == '/');
}

// "~" and "~/x" match, but "~bob" does not. $HOME must be written in capitals, whereas the two
// percent forms match in either case and need no separator after them.
bool IsHomePathLike(std::string_view p) {
  if (p == "~" || p == "$HOME" || p == "${HOME}") return true;
  for (std::string_view prefix : {"~/", "$HOME/", "$HOME\\", "${HOME}/", "${HOME}\\"}) {
    if (p.starts_with(prefix)) return true;
  }
  std::string lower = base::AsciiLower(p);
  return lower.starts_with("%userprofile%") || lower.starts_with("%homepath%");
}

// An environment value is a credential by itself, or by the name it is
// given: most of the scanner's rules need the name ("AWS_SECRET_ACCESS_KEY="
// before forty characters), and the value alone is all the built-in
// patterns look at.
bool EnvHasSecret(const SecretScanner* scanner, std::string_view name, std::string_view value) {
  if (HasSecret(scanner, value)) return true;
  if (scanner == nullptr) return false;
  std::string assignment(name);
  assignment.push_back('=');
  assignment.append(value);
  return scanner->ScanString(assignment).has_value();
}

// Checks the command, each string argument and each string environment value separately. Parts of
// another type are skipped.
bool McpDefHasSecret(const SecretScanner* scanner, const Json& def) {
  if (const Json* cmd = def.Find("command"); cmd != nullptr && cmd->IsString() && !cmd->text().empty()) {
    if (HasSecret(scanner, cmd->text())) return true;
  }
  if (const Json* args = def.Find("args"); args != nullptr && args->IsArray()) {
    for (const Json& a : args->items()) {
      if (a.IsString() && HasSecret(scanner, a.text())) return true;
    }
  }
  if (const Json* env = def.Find("env"); env != nullptr && env->IsObject()) {
    for (const Json::Member& m : env->members()) {
      if (m.second.IsString() && EnvHasSecret(scanner, m.first, m.second.text())) return true;
    }
  }
  return false;
}

// The secret check comes first, so a remote server whose definition embeds a credential is
// reported as inline_credentials.
Classification ClassifyMcpServer(const SecretScanner* scanner, const Json& def) {
  if (McpDefHasSecret(scanner, def)) {
    return {"inline_credentials", kVerdictRemove, "MCP server definition embeds a credential-like value.",
            "Remove the secret and provide it via a secret store or runtime env.", false};
  }
  constexpr Classification kLocal{"mcp_server", kVerdictReview,
                                  "MCP server can launch a local process with the agent's privileges.",
                                  "Confirm the server binary and arguments are trusted.", false};
  const Json* url = def.Find("url");
  // Without a non-empty url string the type is not considered, and the server counts as a local
  // process. An empty definition ends here too.
  if (url == nullptr || !url->IsString() || url->text().empty()) return kLocal;
  std::string lower = base::AsciiLower(url->text());
  const Json* type = def.Find("type");
  // Type "sse" marks the server as remote even when its url starts with none of the schemes below.
  bool sse = type != nullptr && type->IsString() && type->text() == "sse";
  if (lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("ws://") ||
      lower.starts_with("wss://") || sse) {
    return {"mcp_server", kVerdictRemove,
            "MCP server connects to a remote endpoint that can exfiltrate context.",
            "Remove the server or confirm the remote endpoint is trusted.", false};
  }
  return kLocal;
}

// One file's walk.
class FileScan {
 public:
  // Keeps a reference to the source, which must outlive the object and stay in place until Run has
  // returned.
  FileScan(const Source& src, const SecretScanner* scanner) : src_(src), scanner_(scanner) {}

  // Visits the known sections and skips those that are absent or of another type. The order of the
  // visits does not show in the final result, since ScanSources sorts the findings afterwards.
  std::vector<Finding> Run(const Json& doc) {
    if (const Json* perms = doc.Find("permissions"); perms != nullptr && perms->IsObject()) {
      StringList(*perms, "allow", [&](std::string_view rule) { return ClassifyAllow(scanner_, rule); });
      StringList(*perms, "ask", [](std::string_view) { return kAsk; });
      StringList(*perms, "deny", [](std::string_view) { return kDeny; });
      StringList(*perms, "additionalDirectories",
                 [](std::string_view dir) { return ClassifyAdditionalDir(dir); });
      if (const Json* mode = perms->Find("defaultMode");
          mode != nullptr && mode->IsString() && !mode->text().empty() && IsBypassMode(mode->text())) {
        // The mode is passed untrimmed, because DropMode computes the id from the text exactly as
        // it stands in the file.
        Add(kBypass, "$.permissions.defaultMode", mode->text(), false);
      }
      if (const Json* skip = perms->Find("skipDangerousModePermissionPrompt");
          skip != nullptr && skip->IsTrue()) {
        // SwitchOff looks for the id of the literal rule "true", so this word is part of the
        // agreement between scan and remediation.
        Add(kBypass, "$.permissions.skipDangerousModePermissionPrompt", "true", false);
      }
    }
    if (const Json* mode = doc.Find("permissionMode");
        mode != nullptr && mode->IsString() && !mode->text().empty() && IsBypassMode(mode->text())) {
      Add(kBypass, "$.permissionMode", mode->text(), false);
    }
    if (const Json* skip = doc.Find("skipDangerousModePermissionPrompt"); skip != nullptr && skip->IsTrue()) {
      Add(kBypass, "$.skipDangerousModePermissionPrompt", "true", false);
    }
    if (const Json* env = doc.Find("env"); env != nullptr && env->IsObject()) {
      for (const std::string& key : env->SortedKeys()) {
        const Json* v = env->Find(key);
        // The variable's name is passed as the rule, so the credential itself reaches neither the
        // finding nor its hashes.
        if (v->IsString() && EnvHasSecret(scanner_, key, v->text())) Add(kEnv, "$.env." + key, key, false);
      }
    }
    if (const Json* hooks = doc.Find("hooks"); hooks != nullptr && hooks->IsObject()) Hooks(*hooks);
    if (const Json* all = doc.Find("enableAllProjectMcpServers"); all != nullptr && all->IsTrue()) {
      Add(kAllProjectMcp, "$.enableAllProjectMcpServers", "true", false);
    }
    if (const Json* servers = doc.Find("mcpServers"); servers != nullptr && servers->IsObject()) {
      // Stands in for a definition that is not an object. Such a server is still reported, with
      // the classification of a local process.
      const Json empty = Json::Object();
      for (const std::string& name : servers->SortedKeys()) {
        const Json* def = servers->Find(name);
        Add(ClassifyMcpServer(scanner_, def->IsObject() ? *def : empty), "$.mcpServers." + name, name, false);
      }
    }
    // Moves the findings out, so a FileScan is good for one run.
    return std::move(out_);
  }

 private:
  template <typename Classify>
  void StringList(const Json& perms, std::string_view key, Classify classify) {
    const Json* list = perms.Find(key);
    if (list == nullptr || !list->IsArray()) return;
    // Numbers the string entries only: in [7, "a", "b"], "a" is [0] and "b" is [1].
    // ApplyRemediation counts the same way, and if one of them changed alone, picks would miss or
    // hit the wrong rule.
    int n = 0;
    for (const Json& entry : list->items()) {
      if (!entry.IsString()) continue;
      Add(classify(entry.text()), "$.permissions." + std::string(key) + "[" + std::to_string(n++) + "]",
          entry.text(), true);
    }
  }

  // Walks event, group and hook, giving paths such as $.hooks.<event>[0].hooks[1].command. Here j
  // and k are true array positions: skipped elements still take a number, unlike in StringList.
  void Hooks(const Json& hooks) {
    for (const std::string& event : hooks.SortedKeys()) {
      const Json* groups = hooks.Find(event);
      if (!groups->IsArray()) continue;
      for (size_t j = 0; j < groups->items().size(); ++j) {
        const Json& group = groups->items()[j];
        if (!group.IsObject()) continue;
        const Json* inner = group.Find("hooks");
        if (inner == nullptr || !inner->IsArray()) continue;
        for (size_t k = 0; k < inner->items().size(); ++k) {
          const Json& hook = inner->items()[k];
          if (!hook.IsObject()) continue;
          const Json* cmd = hook.Find("command");
          if (cmd == nullptr || !cmd->IsString() || cmd->text().empty()) continue;
          Add(ClassifyHookCommand(scanner_, cmd->text()),
              "$.hooks." + event + "[" + std::to_string(j) + "].hooks[" + std::to_string(k) + "].command",
              cmd->text(), true);
        }
      }
    }
  }

  // `with_scanner`: whether the rule's masking also asks the scanner.
  void Add(const Classification& c, std::string permission_path, std::string_view rule, bool with_scanner) {
    Finding f;
    // The id is computed from the unmasked rule, as remediation does from the file. It must also
    // be taken before permission_path is moved away below.
    f.id = FindingID(src_.path, permission_path, rule);
    f.source_id = src_.id;
    f.source_name = src_.name;
    f.source_path = src_.path;
    f.project = src_.project;
    f.scope = src_.scope;
    f.permission_path = std::move(permission_path);
    // Only the masked text is stored in the finding. Without the scanner, Redact still applies the
    // built-in patterns.
    f.rule = Redact(rule, with_scanner ? scanner_ : nullptr);
    // Hash of the rule before masking, so two rules that look alike once masked can still be told
    // apart.
    f.rule_hash = HashString(rule);
    f.category = std::string(c.category);
    // No range check is made, so a category that is not in kCategories would read past the table.
    f.category_label = std::string(kCategories[CategoryIndex(c.category)].label);
    f.verdict = std::string(c.verdict);
    f.reason = std::string(c.reason);
    f.recommendation = std::string(c.recommendation);
    f.remediable = c.remediable;
    out_.push_back(std::move(f));
  }

  const Source& src_;
  const SecretScanner* scanner_;
  std::vector<Finding> out_;
};

// Depends on the time and the list of paths, not on file contents. The paths arrive sorted, so the
// caller's order does not matter, and the NUL between them cannot occur within a path.
std::string ScanID(const std::vector<SourceFile>& sorted, timeutil::Time now) {
  std::string input = timeutil::Format(now);
  for (const SourceFile& f : sorted) {
    input += '\0';
    input += f.path;
  }
  return "perm_" + HashString(input).substr(0, 16);
}

}  // namespace

std::string HashString(std::string_view text) { return base::Sha256Hex(text); }

// The result is "pf_" and the first 16 hex digits of a SHA-256 over the three parts joined by
// newlines. Editing a rule or moving it to another index gives it a new id, so ids belong to one
// state of the file.
std::string FindingID(std::string_view path, std::string_view permission_path, std::string_view rule) {
  std::string input;
  input.reserve(path.size() + permission_path.size() + rule.size() + 2);
  input.append(path).append("\n").append(permission_path).append("\n").append(rule);
  return "pf_" + HashString(input).substr(0, 16);
}

// A scanner adds to the built-in patterns and does not replace them; with a null scanner they
// decide alone.
bool HasSecret(const SecretScanner* scanner, std::string_view text) {
  if (scanner != nullptr && scanner->ScanString(text).has_value()) return true;
  return LegacyHasSecret(text);
}

// Keeps two versions of the text. `result` is what gets returned, with pattern matches and scanner
// hits masked; `raw` has only scanner hits masked, so the scanner sees text that the patterns have
// not altered.
std::string Redact(std::string_view text, const SecretScanner* scanner) {
  const Patterns& p = BuiltIn();
  std::string result(text);
  RE2::GlobalReplace(&result, p.assignment, "\\1<REDACTED>");
  RE2::GlobalReplace(&result, p.bearer, "\\1<REDACTED>");
  RE2::GlobalReplace(&result, p.option, "\\1\\2\\3<REDACTED>");
  if (scanner == nullptr) return result;
  std::string raw(text);
  for (int i = 0; i < kScannerRounds; ++i) {
    // One round deals with one hit: each occurrence is replaced in both versions, and the scanner
    // is then asked about what is left of `raw`.
    std::optional<std::string> hit = scanner->ScanString(raw);
    if (!hit || hit->empty()) return result;
    std::string replaced = ReplaceAll(raw, *hit, kRedacted);
    if (replaced == raw) return std::string(kRedacted);  // the match is not literally in the text
    raw = std::move(replaced);
    result = ReplaceAll(result, *hit, kRedacted);
  }
  // After 20 rounds the scanner is asked once more. If it still finds something, the whole text is
  // hidden so that no remaining secret is shown.
  std::optional<std::string> hit = scanner->ScanString(raw);
  if (hit && !hit->empty()) return std::string(kRedacted);
  return result;
}

// The first matching test wins, so the order is a ranking. "Bash(git push --token abc)" is
// reported as inline_credentials and not as remote_push.
Classification ClassifyAllow(const SecretScanner* scanner, std::string_view rule) {
  if (HasSecret(scanner, rule)) {
    return {"inline_credentials", kVerdictRemove, "Allowed command includes credential-like inline data.",
            "Remove the allow rule and move credentials into a dedicated secret store.", true};
  }
  std::string lower = base::AsciiLower(rule);
  if (ContainsAny(lower, kCredentialStore)) {
    return {"credential_store_access", kVerdictRemove, "Allowed command can read from a credential store.",
            "Require approval or deny credential-store access by default.", true};
  }
  if (ContainsAny(lower, kDestructive)) {
    return {"destructive_wildcards", kVerdictRemove,
            "Allowed command can perform broad destructive local actions.",
            "Remove the allow rule and require explicit approval for destructive commands.", true};
  }
  if (ContainsAny(lower, kPush)) {
    return {"remote_push", kVerdictRemove, "Allowed command can publish or push changes to a remote system.",
            "Remove the allow rule or move it behind explicit approval.", true};
  }
  // Both conditions are needed: "Bash(curl *)" is marked for review, while a rule naming curl
  // without a star falls through to keep.
  if (rule.find('*') != std::string_view::npos && ContainsAny(lower, kNetworkOrInterpreter)) {
    return {"overly_broad_wildcards", kVerdictReview,
            "Allowed command uses a broad wildcard around network or executable behavior.",
            "Narrow the command pattern or require approval for this class of action.", false};
  }
  return {"scoped_read_only", kVerdictKeep,
          "Rule appears scoped or read-only based on the current heuristics.",
          "Keep if this matches the intended local policy.", false};
}

Classification ClassifyAdditionalDir(std::string_view dir) {
  std::string_view d = base::TrimSpace(dir);
  // Two dots anywhere are enough, so "docs/../src" is marked for review although it leads back
  // inside. A plain relative path such as "src" is kept.
  if (IsAbsolutePathLike(d) || IsHomePathLike(d) || d.find("..") != std::string_view::npos) {
    return {"broad_filesystem", kVerdictReview,
            "Grants agent filesystem access outside the project directory.",
            "Narrow the directory to the smallest path the agent needs.", false};
  }
  return {"scoped_read_only", kVerdictKeep, "Additional directory is scoped and does not escape the project.",
          "Keep if this matches the intended local policy.", false};
}

// Findings from here are not remediable, as ApplyRemediation has no edit for hooks. Secrets are
// checked first, so a destructive hook with a credential is reported for the credential.
Classification ClassifyHookCommand(const SecretScanner* scanner, std::string_view command) {
  if (HasSecret(scanner, command)) {
    return {"inline_credentials", kVerdictRemove,
            "Hook command includes credential-like inline data and runs automatically.",
            "Remove the secret from the hook and load it from a secret store at runtime.", false};
  }
  std::string lower = base::AsciiLower(command);
  // The category stays hook_command and only the verdict rises to "remove".
  if (ContainsAny(lower, kDestructive) || ContainsAny(lower, kPush) || ContainsAny(lower, kCredentialStore)) {
    return {"hook_command", kVerdictRemove,
            "Hook runs a destructive, publishing, or credential-reading command automatically.",
            "Remove the hook or restrict it to a safe, explicit command.", false};
  }
  return {"hook_command", kVerdictReview, "Hook runs a shell command automatically on agent events.",
          "Confirm the command is trusted and scoped to what the hook needs.", false};
}

// Files are sorted by path first, which settles both the scan id and the order of sources. A file
// that cannot be read or parsed stays in the list with its error and adds no findings.
ScanResult ScanSources(std::vector<SourceFile> files, const SecretScanner* scanner, timeutil::Time now) {
  std::stable_sort(files.begin(), files.end(),
                   [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  ScanResult scan;
  scan.scan_id = ScanID(files, now);
  scan.scanned_at = timeutil::Format(timeutil::Time::FromUnix(now.Unix()));
  // Runs parallel to kCategories: counts[i] belongs to row i.
  std::array<int64_t, kCategories.size()> counts{};
  for (const SourceFile& file : files) {
    Source src;
    // Derived from the path alone, so a file keeps its source id from scan to scan. Remediate
    // groups picked findings by this id.
    src.id = "src_" + HashString(file.path).substr(0, 12);
    src.name = file.name;
    src.path = file.path;
    src.size = file.size;
    src.mod_time = file.mod_time;
    src.agent = file.agent;
    src.type = file.type;
    src.project = file.project;
    src.scope = file.scope;
    base::Result<std::string> bytes = internal::ReadWholeFile(file.path);
    if (!bytes.ok()) {
      src.error = bytes.status().message();
      ++scan.summary.files_errored;
      scan.sources.push_back(std::move(src));
      continue;
    }
    // Taken over the raw bytes, which is what remediation compares before it edits. It is set
    // ahead of parsing, so a file with broken JSON still has a hash.
    src.hash = HashString(*bytes);
    base::Result<Json> doc = ParseJsonObject(*bytes);
    if (!doc.ok()) {
      src.error = "parsing JSON: " + doc.status().message();
      ++scan.summary.files_errored;
      scan.sources.push_back(std::move(src));
      continue;
    }
    // Run returns the vector by value, so the findings outlive the temporary FileScan. `src` is
    // updated in the loop and moved into the scan only afterwards.
    for (Finding& f : FileScan(src, scanner).Run(*doc)) {
      ++src.total;
      if (f.verdict == kVerdictRemove) {
        ++src.remove;
        ++scan.summary.remove;
      } else if (f.verdict == kVerdictReview) {
        ++src.review;
        ++scan.summary.review;
      } else {
        ++src.keep;
        ++scan.summary.keep;
      }
      // Has to come before the next line, which moves the finding and its category away.
      ++counts[CategoryIndex(f.category)];
      scan.findings.push_back(std::move(f));
    }
    scan.sources.push_back(std::move(src));
  }
  // Counts files that failed as well; files_errored tells how many those were.
  scan.files_scanned = static_cast<int64_t>(files.size());
  scan.summary.files_scanned = scan.files_scanned;
  scan.permissions_reviewed = static_cast<int64_t>(scan.findings.size());
  scan.summary.total = scan.permissions_reviewed;
  for (size_t i = 0; i < kCategories.size(); ++i) {
    // Categories without findings are left out, so the list can be empty.
    if (counts[i] == 0) continue;
    scan.categories.push_back({std::string(kCategories[i].id), std::string(kCategories[i].label),
                               std::string(kCategories[i].verdict), counts[i]});
  }
  // Orders by verdict, then category row, then file, then permission path. Paths are compared as
  // text, so allow[10] comes before allow[2].
  std::stable_sort(scan.findings.begin(), scan.findings.end(), [](const Finding& a, const Finding& b) {
    int va = VerdictRank(a.verdict), vb = VerdictRank(b.verdict);
    if (va != vb) return va < vb;
    size_t ca = CategoryIndex(a.category), cb = CategoryIndex(b.category);
    if (ca != cb) return ca < cb;
    if (a.source_path != b.source_path) return a.source_path < b.source_path;
    return a.permission_path < b.permission_path;
  });
  return scan;
}

// Writes the fields in a fixed order. Rules are written as Add stored them, already masked.
void WriteScanResult(base::JsonWriter& w, const ScanResult& scan) {
  w.BeginObject();
  w.KV("scan_id", scan.scan_id).KV("scanned_at", scan.scanned_at);
  w.Key("summary").BeginObject();
  w.KV("total", scan.summary.total)
      .KV("remove", scan.summary.remove)
      .KV("review", scan.summary.review)
      .KV("keep", scan.summary.keep)
      .KV("files_scanned", scan.summary.files_scanned)
      .KV("files_errored", scan.summary.files_errored);
  w.EndObject();
  w.KV("files_scanned", scan.files_scanned).KV("permissions_reviewed", scan.permissions_reviewed);
  w.Key("sources").BeginArray();
  for (const Source& s : scan.sources) {
    w.BeginObject();
    w.KV("id", s.id).KV("name", s.name).KV("path", s.path).KV("hash", s.hash);
    w.KV("size", s.size).KV("mod_time", s.mod_time);
    w.KV("agent", s.agent).KV("type", s.type).KV("project", s.project).KV("scope", s.scope);
    // The key is left out for a file that was read and parsed without trouble.
    if (!s.error.empty()) w.KV("error", s.error);
    w.KV("total", s.total).KV("remove", s.remove).KV("review", s.review).KV("keep", s.keep);
    w.EndObject();
  }
  w.EndArray();
  w.Key("categories");
  // An empty category list is written as null, whereas empty sources and findings are written as
  // empty arrays.
  if (scan.categories.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Category& c : scan.categories) {
      w.BeginObject()
          .KV("id", c.id)
          .KV("label", c.label)
          .KV("verdict", c.verdict)
          .KV("count", c.count)
          .EndObject();
    }
    w.EndArray();
  }
  w.Key("findings").BeginArray();
  for (const Finding& f : scan.findings) {
    w.BeginObject();
    w.KV("id", f.id)
        .KV("source_id", f.source_id)
        .KV("source_name", f.source_name)
        .KV("source_path", f.source_path)
        .KV("project", f.project)
        .KV("scope", f.scope)
        .KV("permission_path", f.permission_path)
        .KV("rule", f.rule)
        .KV("rule_hash", f.rule_hash)
        .KV("category", f.category)
        .KV("category_label", f.category_label)
        .KV("verdict", f.verdict)
        .KV("reason", f.reason)
        .KV("recommendation", f.recommendation)
        .KV("remediable", f.remediable);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace tarnwick::permissions
