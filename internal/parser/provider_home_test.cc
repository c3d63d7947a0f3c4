// Every provider over a home directory laid out the way the agents write their
// records: Claude Code's and Codex's trees copied from the real-record corpus,
// the other agents as small trees. Each file-based provider discovers, finds
// by session id and fingerprints its sessions; Claude Code and Codex sources
// parse through the provider, in full and incrementally, and so do the small
// trees of the other agents whose parser is in this build. OpenCode's small
// storage tree is read through its database-backed provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/parser/discovery.h"
#include "internal/parser/discovery_test_util.h"
#include "internal/parser/provider.h"
#include "internal/testutil/paths.h"

namespace tarnwick::parser {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using testing::TempTree;

const base::Context kHomeBackground = base::Context::Background();

std::string ReadHomeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Some corpus records carry time texts the parsers log about.
class HomeQuietLog {
 public:
  HomeQuietLog() { base::SetLogOutputDiscard(); }
  ~HomeQuietLog() { base::SetLogOutputStderr(); }
};

// One planted session of an agent with a small tree: where it lies below the
// home directory, and the raw session id that names it.
struct Planted {
  std::string_view agent;
  std::string rel;
  std::string raw_id;
  std::string content = "{}\n";
};

// One user message as Factory Droid and OpenClaw write it, and as Claude
// Cowork does.
const std::string kUserLine = R"({"type":"message","message":{"role":"user","content":"hi"}})"
                              "\n";
const std::string kCoworkUserLine = R"({"type":"user","message":{"role":"user","content":"hi"}})"
                                    "\n";

// A VS Code chat session of one prompt, as a document and as an operation
// log (both without a session id: the file name gives it).
const std::string kVSCodeDoc = R"({"requests":[{"message":{"text":"hi"}}]})";
const std::string kVSCodeLog = R"({"kind":0,"v":{"requests":[]}})"
                               "\n"
                               R"({"kind":2,"k":["requests"],"v":[{"message":{"text":"hi"}}]})"
                               "\n";

const std::string kCodexUUID = "019b7f94-51b4-7593-922e-ba12b5b73b52";
const std::string kOpenCodeSession = ".local/share/opencode/storage/session/proj/ses_h.json";

std::vector<Planted> SmallTrees() {
  return {
      {"copilot", ".copilot/session-state/c1/events.jsonl", "c1"},
      {"copilot", ".copilot/session-state/c2.jsonl", "c2"},
      {"gemini", ".gemini/tmp/my-app/chats/session-2025-01-02T03-04-abcdef12.json", "abcdef12-3456",
       R"({"sessionId": "abcdef12-3456", "messages": []})"},
      {"cursor", ".cursor/projects/Users-u-code-app/agent-transcripts/cu1.jsonl", "cu1"},
      {"cursor", ".cursor/projects/Users-u-code-app/agent-transcripts/cu2/cu2.txt", "cu2"},
      {"amp", ".local/share/amp/threads/T-019ca1f6-7f21.json", "T-019ca1f6-7f21"},
      {"zencoder", ".zencoder/sessions/z1.jsonl", "z1"},
      {"iflow", ".iflow/projects/-Users-u-app/session-0a1b2c3d-1111-2222-3333-444455556666.jsonl",
       "0a1b2c3d-1111-2222-3333-444455556666"},
      {"vscode-copilot", ".config/Code/User/workspaceStorage/h1/chatSessions/v1.jsonl", "v1", kVSCodeLog},
      {"vscode-copilot", ".config/Code/User/globalStorage/emptyWindowChatSessions/v2.json", "v2", kVSCodeDoc},
      {"pi", ".pi/agent/sessions/--home-u-app--/pi1.jsonl", "pi1", "{\"type\":\"session\",\"id\":\"pi1\"}\n"},
      {"openclaw", ".openclaw/agents/main/sessions/o1.jsonl", "main:o1", kUserLine},
      {"openclaw", ".openclaw/agents/main/sessions/o2.jsonl.reset.2025-03-01T10-20-30.000Z", "main:o2",
       kUserLine},
      {"kimi", ".kimi/sessions/0f1e2d/sess-1/wire.jsonl", "0f1e2d:sess-1"},
      {"kiro", ".kiro/sessions/cli/k1.jsonl", "k1"},
      {"kiro-ide", ".config/Kiro/User/globalStorage/kiro.kiroagent/ws1/ki1.chat", "ws1:ki1",
       R"({"chat":[{"role":"human","content":"hi"}]})"},
      {"kiro-ide", ".config/Kiro/User/globalStorage/kiro.kiroagent/workspace-sessions/w/ki2.json", "ki2",
       R"({"history":[{"message":{"role":"user","content":"hi"}}]})"},
      {"cortex", ".snowflake/cortex/conversations/cx1.json", "cx1",
       R"({"session_id":"cx1","history":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})"},
      {"hermes", ".hermes/sessions/h1.jsonl", "h1"},
      {"hermes", ".hermes/sessions/session_h2.json", "h2"},
      {"positron", "Library/Application Support/Positron/User/workspaceStorage/w/chatSessions/ps1.json",
       "ps1", kVSCodeDoc},
      {"factory", ".factory/sessions/-Users-u-app/f1.jsonl", "f1", kUserLine},
      {"cowork",
       "Library/Application Support/Claude/local-agent-mode-sessions/org/acct/local_cw1/audit.jsonl", "cw1",
       kCoworkUserLine},
  };
}

class ProviderHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = t_.root() + "/home";
    claude_root_ = t_.CopyTree(testutil::CorpusDir() + "/claude-code/claude-code-log/real_projects",
                               "home/.claude/projects");
    codex_root_ = t_.CopyTree(testutil::CorpusDir() + "/codex/codemie/sessions", "home/.codex/sessions");
    // A top-level copy of a session that also lies in a day directory, and a
    // second real rollout under a name that carries a session id.
    fs::copy_file(testutil::CorpusDir() + "/codex/openai-codex/rollout-newlines.jsonl",
                  codex_root_ + "/rollout-2025-05-01T00-00-00-0c0c0c0c-1111-2222-3333-444455556666.jsonl");
    fs::copy_file(testutil::CorpusDir() + "/codex/codemie/sessions/2026/01/02/rollout-2026-01-02T18-39-45-" +
                      kCodexUUID + ".jsonl",
                  codex_root_ + "/rollout-2026-01-02T18-39-45-" + kCodexUUID + ".jsonl");
    for (const Planted& p : SmallTrees()) t_.Write("home/" + p.rel, p.content);
    t_.Write("home/Library/Application Support/Claude/local-agent-mode-sessions/org/acct/local_cw1.json");
    t_.Write("home/" + kOpenCodeSession, R"({"id":"ses_h","title":"Home"})");
    t_.Write("home/.local/share/opencode/storage/message/ses_h/msg_1.json",
             R"({"id":"msg_1","role":"user"})");
    t_.Write("home/.local/share/opencode/storage/part/msg_1/prt_1.json",
             R"({"id":"prt_1","type":"text","text":"hi"})");

    for (const AgentDef& def : AgentRegistry()) {
      std::vector<std::string>& dirs = agent_dirs_[def.type];
      for (const std::string& d : def.default_dirs) dirs.push_back(base::JoinPath(home_, d));
    }
    providers_ = NewProvidersForAgentDirs(agent_dirs_, "test-machine");
  }

  std::shared_ptr<Provider> Get(std::string_view type) const {
    for (const auto& p : providers_) {
      if (p->Definition().type == type) return p;
    }
    return nullptr;
  }

  std::vector<SourceRef> Discover(std::string_view type) const {
    auto sources = Get(type)->Discover(kHomeBackground);
    EXPECT_TRUE(sources.ok());
    return sources.ok() ? *sources : std::vector<SourceRef>{};
  }

  // The session files of a Claude Code tree, walked independently of
  // discovery: <project>/<name>.jsonl (an older release's sub-agent files
  // included), and <project>/<session>/subagents/agent-*.jsonl.
  std::set<std::string> ClaudeSessionFiles() const {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(claude_root_)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".jsonl") continue;
      const std::vector<std::string> parts = [&] {
        std::vector<std::string> v;
        for (const auto& part : entry.path().lexically_relative(claude_root_)) v.push_back(part.string());
        return v;
      }();
      const std::string& name = parts.back();
      if (parts.size() == 2 ||
          (parts.size() == 4 && parts[2] == "subagents" && name.starts_with("agent-"))) {
        out.insert(entry.path().string());
      }
    }
    return out;
  }

  // The raw session id that names a discovered source.
  std::string RawIDOf(std::string_view agent, const std::string& path) const {
    if (agent == "claude") return fs::path(path).stem().string();
    if (agent == "codex") return extractUUIDFromRollout(base::BaseName(path));
    for (const Planted& p : SmallTrees()) {
      if (p.agent == agent && base::JoinPath(home_, p.rel) == path) return p.raw_id;
    }
    return "";
  }

  TempTree t_;
  std::string home_, claude_root_, codex_root_;
  std::map<AgentType, std::vector<std::string>> agent_dirs_;
  std::vector<std::shared_ptr<Provider>> providers_;
};

TEST_F(ProviderHomeTest, EveryProviderDiscoversFindsAndFingerprints) {
  HomeQuietLog quiet;
  ASSERT_EQ(providers_.size(), 23u);
  std::map<std::string, std::set<std::string>> planted;
  for (const Planted& p : SmallTrees()) planted[std::string(p.agent)].insert(base::JoinPath(home_, p.rel));
  planted["claude"] = ClaudeSessionFiles();
  ASSERT_GT(planted["claude"].size(), 50u) << "corpus not found under " << testutil::CorpusDir();
  planted["codex"] = {
      codex_root_ + "/2026/01/02/rollout-2026-01-02T18-39-45-" + kCodexUUID + ".jsonl",  // the day copy wins
      codex_root_ + "/rollout-2025-05-01T00-00-00-0c0c0c0c-1111-2222-3333-444455556666.jsonl",
  };

  for (const auto& provider : providers_) {
    const AgentDef def = provider->Definition();
    SCOPED_TRACE(def.type);
    const std::vector<SourceRef> sources = Discover(def.type);
    if (def.type == "opencode") {
      // The storage session; there is no opencode.db in this home.
      const std::string path = base::JoinPath(home_, kOpenCodeSession);
      ASSERT_EQ(sources.size(), 1u);
      EXPECT_EQ(sources[0].display_path, path);
      auto hit = provider->FindSource(kHomeBackground,
                                      {.full_session_id = "opencode:ses_h", .require_fresh_source = true});
      ASSERT_TRUE(hit.ok());
      ASSERT_TRUE(hit->has_value());
      EXPECT_EQ((*hit)->display_path, path);
      auto fp = provider->Fingerprint(kHomeBackground, sources[0]);
      ASSERT_TRUE(fp.ok()) << fp.status().message();
      EXPECT_EQ(fp->key, path);
      EXPECT_EQ(fp->size, static_cast<int64_t>(ReadHomeFile(path).size()));
      EXPECT_EQ(fp->hash.size(), 64u);
      continue;
    }
    if (!def.file_based) {
      // Warp, Mastra Code and Devin: this home holds none of their databases.
      EXPECT_THAT(sources, IsEmpty());
      continue;
    }
    std::set<std::string> found;
    for (const SourceRef& s : sources) {
      EXPECT_EQ(s.provider, def.type);
      found.insert(s.display_path);
    }
    EXPECT_EQ(found, planted[def.type]);
    EXPECT_EQ(found.size(), sources.size());

    for (const SourceRef& s : sources) {
      SCOPED_TRACE(s.display_path);
      // Find by the id as the index stores it.
      FindSourceRequest request;
      request.full_session_id = def.id_prefix + RawIDOf(def.type, s.display_path);
      request.require_fresh_source = true;
      request.prefer_stored_source = true;
      auto hit = provider->FindSource(kHomeBackground, request);
      ASSERT_TRUE(hit.ok());
      ASSERT_TRUE(hit->has_value());
      // A Claude Code session id may exist in two projects; the name decides.
      if (def.type == "claude") {
        EXPECT_EQ(base::BaseName((*hit)->display_path), base::BaseName(s.display_path));
      } else {
        EXPECT_EQ((*hit)->display_path, s.display_path);
      }

      auto fp = provider->Fingerprint(kHomeBackground, s);
      ASSERT_TRUE(fp.ok()) << fp.status().message();
      const std::string content = ReadHomeFile(s.display_path);
      EXPECT_EQ(fp->key, s.display_path);
      EXPECT_EQ(fp->size, static_cast<int64_t>(content.size()));
      EXPECT_EQ(fp->hash, base::Sha256Hex(content));
      EXPECT_GT(fp->mtime_ns, 0);
    }
  }
}

// The agents parsed besides Claude Code and Codex, one per line.
// clang-format off
const std::set<std::string, std::less<>> kParsedHere = {
    "amp",
    "copilot",
    "cursor",
    "gemini",
    "hermes",
    "iflow",
    "kimi",
    "kiro",
    "zencoder",
};
// clang-format on

// The file-based agents whose parser is in this build, Claude Code and Codex
// aside (one a line).
// clang-format off
const std::set<std::string, std::less<>> kParsedFileAgents = {
    "cortex",
    "cowork",
    "factory",
    "kiro-ide",
    "openclaw",
    "pi",
    "positron",
    "vscode-copilot",
};
// clang-format on

// Agents with a parser parse their planted files (each holds nothing to
// store, or one session); the others say that they are not parsed yet.
TEST_F(ProviderHomeTest, AgentsWithoutAParserSaySo) {
  for (const auto& provider : providers_) {
    const AgentDef def = provider->Definition();
    if (def.type == "claude" || def.type == "codex" || kParsedFileAgents.contains(def.type)) continue;
    SCOPED_TRACE(def.type);
    SourceRef source;
    source.display_path = base::JoinPath(home_, "placeholder");
    const std::vector<SourceRef> sources = Discover(def.type);
    if (!sources.empty()) source = sources[0];
    ParseRequest request;
    request.source = source;
    auto outcome = provider->Parse(kHomeBackground, request);
    if (def.type == "opencode") {
      ASSERT_TRUE(outcome.ok()) << outcome.status().message();
      ASSERT_EQ(outcome->results.size(), 1u);
      EXPECT_EQ(outcome->results[0].result.session.id, "opencode:ses_h");
      EXPECT_EQ(outcome->results[0].result.session.machine, "test-machine");
      continue;
    }
    if (kParsedHere.contains(def.type)) {
      ASSERT_FALSE(sources.empty());
      ASSERT_TRUE(outcome.ok()) << outcome.status().message();
      EXPECT_TRUE(outcome->result_set_complete);
      // The command-line agents' planted "{}" files: iFlow always answers one
      // session, the others find nothing to store.
      static const std::set<std::string, std::less<>> kNothingToStore = {"hermes", "kimi", "kiro",
                                                                         "zencoder"};
      if (def.type == "iflow") {
        EXPECT_EQ(outcome->results.size(), 1u);
      }
      if (kNothingToStore.contains(def.type)) {
        EXPECT_TRUE(outcome->results.empty());
        EXPECT_EQ(outcome->skip_reason, SkipReason::kNoSession);
      }
      continue;
    }
    if (!def.file_based) {
      // A path that names no database of the agent.
      EXPECT_EQ(outcome.status().message(), def.type + " source path unavailable");
      continue;
    }
    EXPECT_EQ(outcome.status().message(), "parsing " + def.type + " sessions is not supported yet");
  }
}

// The command-line agents' fixtures in their default places below a home:
// each provider parses them with the arguments its parser takes (Kimi and
// Hermes the project hint, iFlow the name of its project directory).
TEST(ProviderCLIAgentsTest, FixturesParseThroughTheirProviders) {
  HomeQuietLog quiet;
  TempTree t;
  const std::string home = t.root() + "/home";
  const std::string testdata = testutil::SourceDir() + "/internal/parser/testdata/";
  t.CopyTree(testdata + "kiro", "home/.kiro/sessions/cli");
  t.CopyTree(testdata + "hermes", "home/.hermes/sessions");
  t.CopyTree(testdata + "kimi", "home/.kimi/sessions");
  t.CopyTree(testdata + "zencoder", "home/.zencoder/sessions");
  t.CopyTree(testdata + "iflow", "home/.iflow/projects");
  std::map<AgentType, std::vector<std::string>> dirs;
  for (const AgentDef& def : AgentRegistry()) {
    for (const std::string& d : def.default_dirs) dirs[def.type].push_back(base::JoinPath(home, d));
  }
  std::map<std::string, std::string> got;  // session id -> project
  for (const auto& provider : NewProvidersForAgentDirs(dirs, "m")) {
    if (!kParsedHere.contains(provider->Definition().type)) continue;
    auto sources = provider->Discover(kHomeBackground);
    ASSERT_TRUE(sources.ok());
    for (const SourceRef& source : *sources) {
      SCOPED_TRACE(source.display_path);
      auto outcome = provider->Parse(kHomeBackground, {source, {}, "", true});
      ASSERT_TRUE(outcome.ok()) << outcome.status().message();
      for (const ParseResultOutcome& r : outcome->results) {
        EXPECT_EQ(r.result.session.machine, "m");
        got[r.result.session.id] = r.result.session.project;
      }
    }
  }
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"hermes:20250304_090000_a1b2c3", "hermes-cli"},
                     {"hermes:20250305_100000_d4e5f6", "hermes-telegram"},
                     {"iflow:0b6e5a2c-4d1f-4c3e-9a7b-1f2e3d4c5b6a", "ledger_feature_x"},
                     {"iflow:1c7f6b3d-5e20-4d4f-8b8c-2a3f4e5d6c7b", "ledger_feature_x"},
                     {"kimi:e3b0c44298fc1c14:4f1d2c3b-aaaa-bbbb-cccc-123456789abc", "e3b0c44298fc1c14"},
                     {"kiro:5b8e2f1a-kiro-cli", "kiro_app"},
                     {"zencoder:z-7a1c", "zen_app"},
                     {"zencoder:z-sub-91", "unknown"},
                 }));
}

// Each planted session parses through its provider into the session its id
// names, with the file facts of the source.
TEST_F(ProviderHomeTest, FileAgentsParseThroughTheirProvider) {
  for (const std::string& type : kParsedFileAgents) {
    SCOPED_TRACE(type);
    const auto provider = Get(type);
    const std::vector<SourceRef> sources = Discover(type);
    ASSERT_FALSE(sources.empty());
    for (const SourceRef& source : sources) {
      SCOPED_TRACE(source.display_path);
      auto fp = provider->Fingerprint(kHomeBackground, source);
      ASSERT_TRUE(fp.ok()) << fp.status().message();
      auto parsed = provider->Parse(kHomeBackground, {source, *fp, "", true});
      ASSERT_TRUE(parsed.ok()) << parsed.status().message();
      EXPECT_TRUE(parsed->result_set_complete);
      ASSERT_EQ(parsed->results.size(), 1u);
      const ParsedSession& session = parsed->results[0].result.session;
      EXPECT_EQ(session.id, provider->Definition().id_prefix + RawIDOf(type, source.display_path));
      EXPECT_EQ(session.agent, type);
      EXPECT_EQ(session.machine, "test-machine");
      EXPECT_EQ(session.file.path, source.display_path);
      EXPECT_EQ(session.file.size, fp->size);
      EXPECT_EQ(session.file.hash, fp->hash);
    }
  }
  // A source that holds no session is a skip, not an error.
  const std::string empty = base::JoinPath(home_, ".factory/sessions/-Users-u-app/empty.jsonl");
  WriteFile(empty, "\n");
  SourceRef source;
  source.provider = "factory";
  source.key = source.display_path = source.fingerprint_key = empty;
  auto parsed = Get("factory")->Parse(kHomeBackground, {source, {}, "", true});
  ASSERT_TRUE(parsed.ok()) << parsed.status().message();
  EXPECT_TRUE(parsed->results.empty());
  EXPECT_EQ(parsed->skip_reason, SkipReason::kNoSession);
}

// The messages as (ordinal, role, content) texts.
std::vector<std::string> DescribeMessages(const std::vector<ParsedMessage>& messages) {
  std::vector<std::string> out;
  for (const ParsedMessage& m : messages)
    out.push_back(std::to_string(m.ordinal) + " " + m.role + " " + m.content);
  return out;
}

// Outcome of growing one source from `cut` bytes to its whole content.
enum class Growth { kSkipped, kAppended, kFullParse };

TEST_F(ProviderHomeTest, ClaudeAndCodexParseInFullAndIncrementally) {
  HomeQuietLog quiet;
  std::map<std::string, std::map<Growth, int>> growths;
  for (std::string_view type : {"claude", "codex"}) {
    const auto provider = Get(type);
    int parsed_with_messages = 0;
    for (const SourceRef& source : Discover(type)) {
      SCOPED_TRACE(source.display_path);
      // Full parse of the source as it is.
      auto fp = provider->Fingerprint(kHomeBackground, source);
      ASSERT_TRUE(fp.ok());
      auto whole = provider->Parse(kHomeBackground, {source, *fp, "", true});
      ASSERT_TRUE(whole.ok()) << whole.status().message();
      ASSERT_TRUE(whole->result_set_complete);
      if (whole->results.size() != 1) continue;  // no session, or forks: always parsed whole
      const ParsedSession& session = whole->results[0].result.session;
      EXPECT_EQ(session.machine, "test-machine");
      EXPECT_EQ(session.file.path, source.display_path);
      EXPECT_EQ(session.file.size, fp->size);
      EXPECT_EQ(session.file.hash, fp->hash);
      const std::vector<ParsedMessage>& want = whole->results[0].result.messages;
      if (want.empty()) continue;
      ++parsed_with_messages;

      // Parse a head of the file in full, restore the rest, and parse what
      // was appended: the head ends before the last line (as a watcher
      // catches an agent writing) or in the middle of the file.
      const std::string data = ReadHomeFile(source.display_path);
      auto grow = [&](size_t cut) -> Growth {
        WriteFile(source.display_path, data.substr(0, cut));
        auto head_fp = provider->Fingerprint(kHomeBackground, source);
        auto head = provider->Parse(kHomeBackground, {source, *head_fp, "", true});
        WriteFile(source.display_path, data);
        EXPECT_TRUE(head.ok()) << head.status().message();
        if (!head.ok() || head->results.size() != 1 || head->results[0].result.messages.empty()) {
          return Growth::kSkipped;
        }
        std::vector<ParsedMessage> stored = head->results[0].result.messages;
        auto now = provider->Fingerprint(kHomeBackground, source);
        IncrementalRequest inc;
        inc.source = source;
        inc.fingerprint = *now;
        inc.session_id = head->results[0].result.session.id;
        inc.offset = head->results[0].result.session.file.size;
        inc.start_ordinal = stored.back().ordinal + 1;
        inc.last_entry_uuid = stored.back().source_uuid;
        IncrementalOutcome outcome;
        IncrementalStatus status = IncrementalStatus::kUnsupported;
        const base::Status err = provider->ParseIncremental(kHomeBackground, inc, &outcome, &status);
        EXPECT_TRUE(err.ok()) << err.message();
        if (status == IncrementalStatus::kNeedsFullParse) {
          // The append changes earlier state: the caller parses again in
          // full and replaces what it stored.
          EXPECT_TRUE(outcome.force_replace);
          return Growth::kFullParse;
        }
        EXPECT_EQ(status, IncrementalStatus::kAppended);
        EXPECT_EQ(outcome.session_id, inc.session_id);
        EXPECT_EQ(outcome.message_count, static_cast<int64_t>(outcome.messages.size()));
        EXPECT_LE(inc.offset + outcome.consumed_bytes, now->size);
        for (ParsedMessage& m : outcome.messages) stored.push_back(std::move(m));
        EXPECT_EQ(DescribeMessages(stored), DescribeMessages(want));
        return Growth::kAppended;
      };
      if (data.size() < 2) continue;
      for (size_t from : {data.size() - 2, data.size() / 2}) {
        const size_t nl = data.rfind('\n', from);
        if (nl == std::string::npos || nl + 1 >= data.size()) continue;
        ++growths[std::string(type)][grow(nl + 1)];
      }
    }
    EXPECT_GT(parsed_with_messages, 0) << type;
  }
  EXPECT_GT(growths["claude"][Growth::kAppended], 20);
  EXPECT_GT(growths["claude"][Growth::kFullParse], 0);
  EXPECT_GT(growths["codex"][Growth::kAppended], 1);
}

}  // namespace
}  // namespace tarnwick::parser
