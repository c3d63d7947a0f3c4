/*
 * Builds synthetic Claude Code and Codex session files, in JSON Lines form, for the sync
 * benchmarks. GenerateHistory makes a whole directory tree: ShapeFromEnv sets how many files of
 * each kind, and one random generator runs through all of them, so each draw shifts whatever is
 * drawn after it. WriteClaudeSession makes a single large session of turns from
 * ClaudeSessionWriter, which derives every turn from the seed and the turn's number, so a caller
 * can go on appending later. Both roads fill their messages through Words, whose output goes into
 * JSON strings without any escaping.
 */
#include "bench/sync/history_gen.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::bench {

namespace fs = std::filesystem;

namespace {

// The history's vocabulary. Word r (counted from 1) is drawn with weight
// 1/r, as words are in text: a few words in nearly every message, hundreds
// in some, thousands in a few, a long tail in one or two. The first ranks
// are the words of coding transcripts (with file names, flags and
// identifiers among them), the tail generated pseudo-words.
constexpr std::string_view kCommonWords =
    "the to error a and is of in file it that this for test function on with not we you session "
    "build index fails because return value check path read parser cache write commit retry thread "
    "lock queue struct vector config server request response data type string name line code run "
    "when if can should now use add fix change update then but so are was have from by an or at all "
    "one need will let me do does see look new old make get set list map key id user time output "
    "input log debug module package import export class method call args flag option default missing "
    "found failed passed expected actual null true false case loop branch merge main src lib api "
    "json http url query search sort page limit cursor offset token auth login database table column "
    "row schema migration sync watch event stream handler route client socket timeout memory leak "
    "crash panic stack trace warning lint format style review docs readme main.go index.ts --dry-run "
    "c++ don't claude-code foo-bar TODO: user:auth /usr/bin user@example.com http://x.test "
    "Cargo.toml package.json src/lib.rs README.md std::vector npm cargo pytest cmake docker git";
// DrawWord scales each draw by the total weight, so another count here changes which word a draw
// yields, also among the common words.
constexpr size_t kTailWords = 40000;

// Tail word i: its number written in syllables (unique for every i).
std::string TailWord(size_t i) {
  // There are 18 onsets and 5 vowels, so a syllable is one digit in base 90. The digits come out
  // lowest first: word 0 starts from n = 90, whose digits are 0 and then 1, which spells "babe".
  static constexpr char kOnset[] = "bcdfghjklmnprstvwz";
  static constexpr char kVowel[] = "aeiou";
  constexpr size_t kSyllables = (sizeof(kOnset) - 1) * (sizeof(kVowel) - 1);
  std::string out;
  // Without this offset the first 90 words would have a single syllable. Three syllables begin at
  // i = 8010, where n reaches 90 * 90.
  size_t n = i + kSyllables;  // at least two syllables
  while (n > 0) {
    const size_t s = n % kSyllables;
    out += kOnset[s / (sizeof(kVowel) - 1)];
    out += kVowel[s % (sizeof(kVowel) - 1)];
    n /= kSyllables;
  }
  return out;
}

// Position in this list is the word's rank: the common words come first in their written order,
// then the tail. Built once, on the first call, and shared from then on.
const std::vector<std::string>& Vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> v;
    // Splits at single blanks. Two blanks in a row would add an empty word, so each piece of the
    // literal ends in exactly one blank, except the last.
    for (size_t at = 0; at < kCommonWords.size();) {
      size_t end = kCommonWords.find(' ', at);
      if (end == std::string_view::npos) end = kCommonWords.size();
      v.emplace_back(kCommonWords.substr(at, end - at));
      at = end + 1;
    }
    for (size_t i = 0; i < kTailWords; ++i) v.push_back(TailWord(i));
    return v;
  }();
  return words;
}

// Cumulative weights of the ranks (1/r), for drawing a word.
const std::vector<double>& RankWeights() {
  // One entry for each word of Vocabulary, in the same order, as DrawWord uses a position found
  // here as an index there.
  static const std::vector<double> cum = [] {
    std::vector<double> c(Vocabulary().size());
    double sum = 0;
    // The sums run 1, 1.5, 1.83 and so on. They rise strictly, which the binary search in DrawWord
    // relies on.
    for (size_t r = 0; r < c.size(); ++r) c[r] = sum += 1.0 / static_cast<double>(r + 1);
    return c;
  }();
  return cum;
}

// Returns a value from 0 up to but not including 1. The standard fixes the output of mt19937_64
// but not the algorithm of uniform_real_distribution, hence the arithmetic by hand.
double Uniform(std::mt19937_64& rng) {
  // 53 random bits: the same draws from the same seed on every platform.
  return static_cast<double>(rng() >> 11) / static_cast<double>(uint64_t{1} << 53);
}

// Inverts the cumulative weights: the word is the first whose sum exceeds u. With u = 1.2 the sums
// 1 and 1.5 give index 1, the word "to"; any u below 1 gives "the".
const std::string& DrawWord(std::mt19937_64& rng) {
  const std::vector<double>& cum = RankWeights();
  const double u = Uniform(rng) * cum.back();
  const size_t r = static_cast<size_t>(std::upper_bound(cum.begin(), cum.end(), u) - cum.begin());
  // upper_bound returns the end when no sum exceeds u; the clamp turns that into the last word
  // instead of an index past the list.
  return Vocabulary()[std::min(r, cum.size() - 1)];
}

// Phrases that recur as phrases, one in about 60 words.
constexpr const char* kStockPhrases[] = {
    "fails because",      "connection refused by upstream",  "the test fails because", "out of memory",
    "cannot find module", "permission denied while opening",
};

// Text of the sessions written in Chinese, Japanese or Korean: words that
// run together without blanks (Chinese, Japanese) or with particles
// attached (Korean), so that a word sits inside longer runs.
constexpr const char* kChinese[] = {
    "这个",   "控制器", "加号",   "也",   "支持", "一下", "问题", "文件", "函数", "错误", "测试", "运行",
    "数据库", "配置",   "服务器", "请求", "修改", "代码", "我们", "需要", "已经", "可以", "没有", "按钮",
    "页面",   "组件",   "接口",   "返回", "参数", "日志", "缓存", "同步", "索引", "搜索", "结果", "用户",
};
constexpr const char* kJapanese[] = {
    "これは",         "テスト",   "ファイル", "エラー", "です",       "を",   "確認",
    "してください",   "サーバー", "の",       "設定",   "が",         "失敗", "しました",
    "コントローラー", "ボタン",   "ページ",   "修正",   "キャッシュ", "検索",
};
constexpr const char* kKorean[] = {
    "테스트를",     "파일이", "오류가",   "확인해", "주세요", "서버",   "설정을",   "수정했습니다",
    "컨트롤러에서", "버튼을", "페이지가", "캐시를", "검색",   "결과가", "없습니다", "코드를",
};

// Drawn once for each file by WriteClaude and WriteCodex, then handed to every Words call for that
// file's messages, so one file never mixes two of these scripts.
enum class Script { kNone, kChinese, kJapanese, kKorean };

// Which script a session's text mixes in: one session in eight.
Script DrawScript(std::mt19937_64& rng) {
  // Of 40 equally likely values, 3 give Chinese, 1 Japanese and 1 Korean: 5 in 40, which is one in
  // eight.
  const uint64_t x = rng() % 40;
  if (x < 3) return Script::kChinese;
  if (x < 4) return Script::kJapanese;
  if (x < 5) return Script::kKorean;
  return Script::kNone;
}

// Appends 3 to 10 words, repeats allowed. N comes from the array itself, so a table can grow
// without a change here. With `blanks`, a blank goes between words but not before the first.
template <size_t N>
void AppendRun(std::mt19937_64& rng, const char* const (&words)[N], bool blanks, std::string* out) {
  const size_t n = 3 + rng() % 8;
  for (size_t i = 0; i < n; ++i) {
    if (blanks && i > 0) *out += ' ';
    *out += words[rng() % N];
  }
}

// About `bytes` of text: words drawn by rank, a stock phrase now and then,
// and in a session of another script a passage of it in one message of three.
std::string Words(std::mt19937_64& rng, size_t bytes, Script script = Script::kNone) {
  std::string out;
  out.reserve(bytes + 64);
  // `bytes` is a lower bound: the last word or phrase and its separator may run past it, and a
  // passage in another script comes on top.
  while (out.size() < bytes) {
    if (rng() % 60 == 0) {
      out += kStockPhrases[rng() % std::size(kStockPhrases)];
    } else {
      out += DrawWord(rng);
    }
    // A backslash and the letter n, not a line break: the text is pasted into a JSON string, where
    // this is the escape for one. A real line break would cut the record in two. For the same
    // reason no word or phrase in the tables may hold a double quote or a backslash.
    out += (rng() % 13 == 0) ? "\\n" : " ";
  }
  // The script is tested first, so a call without one takes no draw here and leaves the generator
  // where the loop above left it.
  if (script != Script::kNone && rng() % 3 == 0) {
    for (uint64_t runs = 1 + rng() % 3; runs > 0; --runs) {
      switch (script) {
        case Script::kChinese:
          AppendRun(rng, kChinese, false, &out);
          out += rng() % 2 ? "，" : "。";
          break;
        case Script::kJapanese:
          AppendRun(rng, kJapanese, false, &out);
          out += "。";
          break;
        default:
          AppendRun(rng, kKorean, true, &out);
          out += ". ";
          break;
      }
    }
  }
  return out;
}

// Takes two draws and lays them out as 8-4-4-4-12 hex digits. The fixed 4 and 8 mark version 4 and
// the standard variant, so those groups take only 12 random bits each.
std::string Uuid(std::mt19937_64& rng) {
  uint64_t a = rng(), b = rng();
  return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff, b >> 52,
                     b & 0xffffffffffffULL);
}

// Seconds count from the start of 2026-01-01: 90061 gives 01:01:01 on the 2nd. Days wrap after 28,
// so second 2419200 is stamped as the 1st again and times are no longer rising across that point.
// `second` must not be negative.
std::string Stamp(int64_t second) {
  return fmt::format("2026-01-{:02d}T{:02d}:{:02d}:{:02d}.000Z", 1 + (second / 86400) % 28,
                     (second / 3600) % 24, (second / 60) % 60, second % 60);
}

// Target size of one file, drawn from the quantiles of real histories: the
// logarithm of the size is interpolated linearly between these points of the
// distribution (median 100 KB, 90th percentile 650 KB, 99th 5 MB).
size_t FileSize(std::mt19937_64& rng) {
  struct Knot {
    double quantile;
    double bytes;
  };
  static constexpr Knot kKnots[] = {
      {0.0, 2.0 * 1024},         {0.5, 100.0 * 1024},      {0.9, 650.0 * 1024},
      {0.99, 5.0 * 1024 * 1024}, {1.0, 8.0 * 1024 * 1024},
  };
  // 53 random bits: the same sizes from the same seed on every platform.
  const double u = static_cast<double>(rng() >> 11) / static_cast<double>(uint64_t{1} << 53);
  // Finds the first knot at or above u and interpolates from the one before it. For u = 0.7 the
  // points are 0.5 and 0.9, t is 0.5, and the size is the geometric mean of 100 KB and 650 KB,
  // about 255 KB; on a linear scale it would be 375 KB.
  for (size_t i = 1; i < std::size(kKnots); ++i) {
    if (u <= kKnots[i].quantile) {
      const Knot& a = kKnots[i - 1];
      const Knot& b = kKnots[i];
      const double t = (u - a.quantile) / (b.quantile - a.quantile);
      return static_cast<size_t>(std::exp(std::log(a.bytes) + t * (std::log(b.bytes) - std::log(a.bytes))));
    }
  }
  return static_cast<size_t>(kKnots[std::size(kKnots) - 1].bytes);
}

// Writes turns of three lines: a prompt, a reply that calls a tool, and the tool's result.
// `target` is tested between turns, so the file ends on a whole turn and may exceed it by up to
// one turn. A `big_line` of 0 means no oversized reply.
void WriteClaude(const std::string& path, std::mt19937_64& rng, size_t target, size_t big_line) {
  std::ofstream out(path, std::ios::binary);
  const Script script = DrawScript(rng);
  std::string parent;
  int64_t t = static_cast<int64_t>(rng() % 2000000);
  size_t written = 0;
  for (int turn = 0; written < target; ++turn) {
    // The three uuids form the parent chain, u to a to r, and `tool` appears in both the call and
    // its result, which pairs the two lines.
    std::string u = Uuid(rng), a = Uuid(rng), r = Uuid(rng), tool = "toolu_" + std::to_string(rng());
    std::string user = fmt::format(
        R"({{"parentUuid":{},"isSidechain":false,"cwd":"/home/dev/work/app","gitBranch":"main","sessionId":"s","version":"2.0.1","type":"user","message":{{"role":"user","content":"{}"}},"uuid":"{}","timestamp":"{}"}})",
        parent.empty() ? "null" : "\"" + parent + "\"", Words(rng, 80 + rng() % 400, script), u, Stamp(t++));
    // With `big_line` set, turns 3, 10, 17 and so on carry a reply text of at least that many
    // bytes; the others ask for 200 to 3199.
    size_t text = (big_line > 0 && turn % 7 == 3) ? big_line : 200 + rng() % 3000;
    std::string assistant = fmt::format(
        R"({{"parentUuid":"{}","isSidechain":false,"cwd":"/home/dev/work/app","sessionId":"s","type":"assistant","message":{{"id":"msg_{}","model":"claude-sonnet-4-5","role":"assistant","content":[{{"type":"text","text":"{}"}},{{"type":"tool_use","id":"{}","name":"Bash","input":{{"command":"ls -la src"}}}}],"stop_reason":"tool_use","usage":{{"input_tokens":{},"cache_read_input_tokens":{},"output_tokens":{}}}}},"requestId":"req_{}","uuid":"{}","timestamp":"{}"}})",
        u, rng() % 1000000, Words(rng, text, script), tool, rng() % 5000, rng() % 90000, rng() % 4000,
        rng() % 1000000, a, Stamp(t++));
    std::string result = fmt::format(
        R"({{"parentUuid":"{}","isSidechain":false,"cwd":"/home/dev/work/app","sessionId":"s","type":"user","message":{{"role":"user","content":[{{"tool_use_id":"{}","type":"tool_result","content":"{}"}}]}},"uuid":"{}","timestamp":"{}"}})",
        a, tool, Words(rng, 100 + rng() % 4000), r, Stamp(t++));
    // The next prompt hangs off this result, so the file is one unbranched chain. Only the first
    // prompt has a null parent.
    parent = r;
    out << user << '\n' << assistant << '\n' << result << '\n';
    // The 3 counts the line breaks, which are not part of the strings.
    written += user.size() + assistant.size() + result.size() + 3;
  }
}

// `id` goes into the session_meta line and must match the one in the file's name, which
// GenerateHistory builds. That head line counts towards `target`.
void WriteCodex(const std::string& path, const std::string& id, std::mt19937_64& rng, size_t target,
                size_t big_line) {
  std::ofstream out(path, std::ios::binary);
  const Script script = DrawScript(rng);
  int64_t t = static_cast<int64_t>(rng() % 2000000);
  std::string meta = fmt::format(
      R"({{"timestamp":"{}","type":"session_meta","payload":{{"id":"{}","timestamp":"{}","cwd":"/home/dev/work/api","originator":"codex_cli_rs","cli_version":"0.77.0"}}}})",
      Stamp(t), id, Stamp(t));
  out << meta << '\n';
  size_t written = meta.size() + 1;
  for (int turn = 0; written < target; ++turn) {
    std::string call = "call_" + std::to_string(rng());
    size_t text = (big_line > 0 && turn % 7 == 3) ? big_line : 200 + rng() % 3000;
    // The elements of a braced list are evaluated in order, so the times rise down the list. The
    // turn_context line does not advance t and shares its second with the reply: starting at 100,
    // the lines are stamped 100, 101, 101, 102, 103.
    std::string lines[] = {
        fmt::format(
            R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"{}"}}]}}}})",
            Stamp(t++), Words(rng, 80 + rng() % 400, script)),
        fmt::format(
            R"({{"timestamp":"{}","type":"turn_context","payload":{{"cwd":"/home/dev/work/api","model":"gpt-5-codex"}}}})",
            Stamp(t)),
        fmt::format(
            R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"message","role":"assistant","content":[{{"type":"output_text","text":"{}"}}]}}}})",
            Stamp(t++), Words(rng, text, script)),
        fmt::format(
            R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call","name":"shell","arguments":"{{\"command\":[\"ls\"]}}","call_id":"{}"}}}})",
            Stamp(t++), call),
        fmt::format(
            R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call_output","call_id":"{}","output":"{}"}}}})",
            Stamp(t++), call, Words(rng, 100 + rng() % 4000)),
    };
    for (const std::string& line : lines) {
      out << line << '\n';
      written += line.size() + 1;
    }
  }
}

// An empty string stands for no parent and becomes a bare JSON null. Nothing is escaped, which
// suffices for uuids.
std::string Quoted(const std::string& s) { return s.empty() ? "null" : "\"" + s + "\""; }

}  // namespace

// Prompt, Turn and Id are const and work from these two values and the turn number alone. A second
// writer with the same seed and session id therefore produces the same turn k, without replaying
// the turns before it.
ClaudeSessionWriter::ClaudeSessionWriter(uint64_t seed, std::string session_id)
    : seed_(seed), session_id_(std::move(session_id)) {}

// Computes the uuid of a line from its place, so a turn can name a line of an earlier turn without
// having kept it.
std::string ClaudeSessionWriter::Id(int64_t k, int line) const {
  std::mt19937_64 rng(seed_ ^
                      (static_cast<uint64_t>(k) * 131 + static_cast<uint64_t>(line)) * 0x9e3779b97f4a7c15ULL);
  return Uuid(rng);
}

std::string ClaudeSessionWriter::Prompt(int64_t k) const {
  std::mt19937_64 rng(seed_ + static_cast<uint64_t>(k) * 7919);
  const int64_t t = k * 60;
  return fmt::format(
             R"({{"parentUuid":{},"isSidechain":false,"userType":"external","cwd":"/home/dev/work/app","sessionId":"{}","version":"2.1.42","gitBranch":"main","type":"user","message":{{"role":"user","content":"{}"}},"uuid":"{}","timestamp":"{}","permissionMode":"default"}})",
             Quoted(k == 0 ? "" : Id(k - 1, 10)), session_id_, Words(rng, 80 + rng() % 400), Id(k, 1),
             Stamp(t)) +
         "\n";
}

std::string ClaudeSessionWriter::Turn(int64_t k, size_t text_bytes) const {
  std::mt19937_64 rng(seed_ + static_cast<uint64_t>(k) * 104729);
  const int64_t t = k * 60;
  const std::string prompt = Id(k, 1), attachment = Id(k, 2), thinking = Id(k, 3), call1 = Id(k, 4),
                    progress1 = Id(k, 5), result1 = Id(k, 6), call2 = Id(k, 7), result2 = Id(k, 8),
                    answer = Id(k, 9), system = Id(k, 10);
  // `msg` and `req` are shared by the thinking line and both tool calls, which makes them pieces
  // of one streamed reply. The final answer is a second reply with ids of its own.
  const std::string msg = fmt::format("msg_01{:016x}", rng()), req = fmt::format("req_01{:016x}", rng());
  const std::string msg2 = fmt::format("msg_01{:016x}", rng()), req2 = fmt::format("req_01{:016x}", rng());
  const std::string tool1 = fmt::format("toolu_01{:016x}", rng()),
                    tool2 = fmt::format("toolu_01{:016x}", rng());
  const std::string common = fmt::format(
      R"("isSidechain":false,"userType":"external","cwd":"/home/dev/work/app","sessionId":"{}","version":"2.1.42","gitBranch":"main")",
      session_id_);
  const int64_t context = 20000 + static_cast<int64_t>(rng() % 100000);
  const int64_t output = 200 + static_cast<int64_t>(rng() % 3000);
  // The context figures are the same on each line of the turn; only the output count varies: 9 on
  // the thinking line, the full `output` on both calls, half of it on the answer.
  auto usage = [&](int64_t out) {
    return fmt::format(
        R"({{"input_tokens":6,"cache_creation_input_tokens":{},"cache_read_input_tokens":{},"output_tokens":{},"service_tier":"standard"}})",
        context % 5000, context, out);
  };
  std::string out;
  out += fmt::format(
      R"({{"type":"file-history-snapshot","messageId":"{}","snapshot":{{"messageId":"{}","trackedFileBackups":{{}},"timestamp":"{}"}},"isSnapshotUpdate":false}})",
      prompt, prompt, Stamp(t));
  out += '\n';
  // Already ends in a line break, unlike the records formatted here, so none is added.
  out += Prompt(k);
  out += fmt::format(
      R"({{"parentUuid":"{}",{},"type":"attachment","attachment":{{"type":"hook_additional_context","content":["{}"],"hookName":"UserPromptSubmit"}},"uuid":"{}","timestamp":"{}"}})",
      prompt, common, Words(rng, 120), attachment, Stamp(t + 1));
  out += '\n';
  out += fmt::format(
      R"({{"parentUuid":"{}",{},"message":{{"model":"claude-opus-4-6","id":"{}","type":"message","role":"assistant","content":[{{"type":"thinking","thinking":"{}","signature":"EpYB"}}],"stop_reason":null,"stop_sequence":null,"usage":{}}},"requestId":"{}","type":"assistant","uuid":"{}","timestamp":"{}"}})",
      attachment, common, msg, Words(rng, 200 + rng() % 800), usage(9), req, thinking, Stamp(t + 3));
  out += '\n';
  // `input` is pasted in as it stands and must be a complete JSON object.
  auto call = [&](const std::string& uuid, const std::string& parent, const std::string& tool,
                  const char* name, const std::string& input, int64_t at) {
    return fmt::format(
               R"({{"parentUuid":"{}",{},"message":{{"model":"claude-opus-4-6","id":"{}","type":"message","role":"assistant","content":[{{"type":"tool_use","id":"{}","name":"{}","input":{}}}],"stop_reason":null,"stop_sequence":null,"usage":{}}},"requestId":"{}","type":"assistant","uuid":"{}","timestamp":"{}"}})",
               parent, common, msg, tool, name, input, usage(output), req, uuid, Stamp(at)) +
           "\n";
  };
  // Asks for between half and one and a half times text_bytes: 1000 to 3000 for 2000. The + 1
  // keeps the divisor from being zero when text_bytes is 0. `parent` must be the line that made
  // the call, as it is also written as sourceToolAssistantUUID.
  auto result = [&](const std::string& uuid, const std::string& parent, const std::string& tool, int64_t at) {
    return fmt::format(
               R"({{"parentUuid":"{}",{},"type":"user","message":{{"role":"user","content":[{{"tool_use_id":"{}","type":"tool_result","content":"{}"}}]}},"uuid":"{}","timestamp":"{}","toolUseResult":{{"stdout":"","stderr":"","interrupted":false}},"sourceToolAssistantUUID":"{}"}})",
               parent, common, tool, Words(rng, text_bytes / 2 + rng() % (text_bytes + 1)), uuid, Stamp(at),
               parent) +
           "\n";
  };
  out += call(call1, thinking, tool1, "Read", R"({"file_path":"/home/dev/work/app/src/main.cc"})", t + 4);
  // A side leaf: both this line and the first result name call1 as parent, and nothing names the
  // progress line.
  out += fmt::format(
      R"({{"parentUuid":"{}",{},"type":"progress","data":{{"type":"hook_progress","hookEvent":"PreToolUse","hookName":"PreToolUse:Read","command":"check"}},"parentToolUseID":"{}","toolUseID":"{}","uuid":"{}","timestamp":"{}"}})",
      call1, common, tool1, tool1, progress1, Stamp(t + 4));
  out += '\n';
  out += result(result1, call1, tool1, t + 5);
  // The second call hangs off the first result, though it belongs to the same message as the first
  // call.
  out += call(call2, result1, tool2, "Grep", R"({"pattern":"TODO","path":"/home/dev/work/app/src"})", t + 6);
  out += result(result2, call2, tool2, t + 7);
  out += fmt::format(
      R"({{"parentUuid":"{}",{},"message":{{"model":"claude-opus-4-6","id":"{}","type":"message","role":"assistant","content":[{{"type":"text","text":"{}"}}],"stop_reason":"end_turn","stop_sequence":null,"usage":{}}},"requestId":"{}","type":"assistant","uuid":"{}","timestamp":"{}"}})",
      result2, common, msg2, Words(rng, text_bytes), usage(output / 2), req2, answer, Stamp(t + 9));
  out += '\n';
  // The last link of the chain, and the parent of the next turn's prompt.
  out += fmt::format(
      R"({{"parentUuid":"{}",{},"type":"system","subtype":"turn_duration","durationMs":{},"isMeta":false,"uuid":"{}","timestamp":"{}"}})",
      answer, common, 9000 + rng() % 60000, system, Stamp(t + 10));
  out += '\n';
  return out;
}

// Returns the number of turns written, which is also the k to continue from. The session id is the
// file name without its extension, so a writer that appends later needs that same id and seed.
int64_t WriteClaudeSession(const std::string& path, uint64_t seed, int64_t bytes) {
  ClaudeSessionWriter writer(seed, fs::path(path).stem().string());
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(seed);
  int64_t written = 0, turns = 0;
  while (written < bytes) {
    // This generator only picks text sizes, 400 to 6399 bytes; the contents come from the writer's
    // own seeds.
    std::string turn = writer.Turn(turns++, 400 + rng() % 6000);
    written += static_cast<int64_t>(turn.size());
    out << turn;
  }
  return turns;
}

HistoryShape ShapeFromEnv() {
  double scale = 0.1;
  if (const char* env = std::getenv("TARNWICK_SYNC_BENCH_SCALE")) scale = std::atof(env);
  // Covers negative values and text that is not a number, for which atof returns 0.
  if (scale <= 0) scale = 0.1;
  HistoryShape shape;
  if (const char* env = std::getenv("TARNWICK_SYNC_BENCH_SEED")) shape.seed = std::strtoull(env, nullptr, 10);
  shape.huge_files = std::max(1, static_cast<int>(3 * scale));
  // At the default 0.1 this is 300 files: 1 huge, 299 * 2 / 3 = 199 Claude and the remaining 100
  // Codex. The minimum of 3 still leaves one of each kind.
  const int total = std::max(3, static_cast<int>(3000 * scale));
  shape.claude_files = (total - shape.huge_files) * 2 / 3;
  shape.codex_files = total - shape.huge_files - shape.claude_files;
  // Above a scale of 1 the history gains more files, not larger ones.
  shape.huge_scale = std::min(1.0, scale);
  return shape;
}

// The Claude files come first, the huge ones last among them, then the Codex files. All draw from
// one generator, so a change in the Claude count also changes every Codex file.
GeneratedHistory GenerateHistory(const std::string& dir, const HistoryShape& shape) {
  std::mt19937_64 rng(shape.seed);
  GeneratedHistory out;
  out.claude_root = dir + "/claude";
  out.codex_root = dir + "/codex/sessions";
  for (int i = 0; i < shape.claude_files + shape.huge_files; ++i) {
    const bool huge = i >= shape.claude_files;
    // Spreads the sessions over at most 40 project directories, which must exist before the stream
    // opens a file in them.
    std::string project = fmt::format("{}/-home-dev-work-project{}", out.claude_root, i % 40);
    fs::create_directories(project);
    // 50 to 90 MB before scaling; at a huge_scale of 0.1, 5 to 9 MB. The oversized replies below,
    // 2 to 4 MB, are not scaled.
    size_t target =
        huge ? static_cast<size_t>((50 + rng() % 41) * 1024 * 1024 * shape.huge_scale) : FileSize(rng);
    size_t big_line = huge ? static_cast<size_t>((2 + rng() % 3) * 1024 * 1024) : 0;
    std::string path = project + "/" + Uuid(rng) + ".jsonl";
    WriteClaude(path, rng, target, big_line);
    // The writer's stream is closed when WriteClaude returns, so the size on disk is complete
    // here.
    out.bytes += static_cast<int64_t>(fs::file_size(path));
    ++out.files;
  }
  for (int i = 0; i < shape.codex_files; ++i) {
    // Days run from 01 to 28 and start over, the same number in the directory and in the file
    // name.
    std::string day = fmt::format("{}/2026/01/{:02d}", out.codex_root, 1 + i % 28);
    fs::create_directories(day);
    std::string id = Uuid(rng);
    std::string path = fmt::format("{}/rollout-2026-01-{:02d}T10-00-00-{}.jsonl", day, 1 + i % 28, id);
    WriteCodex(path, id, rng, FileSize(rng), 0);
    out.bytes += static_cast<int64_t>(fs::file_size(path));
    ++out.files;
  }
  return out;
}

}  // namespace tarnwick::bench
