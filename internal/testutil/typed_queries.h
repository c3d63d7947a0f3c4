// What people type into a search of their coding history, each with a
// message text that holds it, for the tests of every door to the search
// (the HTTP route, the MCP tools, the shared PostgreSQL copy). Header only;
// AddQuerySessions needs the index's library.
#ifndef TARNWICK_INTERNAL_TESTUTIL_TYPED_QUERIES_H_
#define TARNWICK_INTERNAL_TESTUTIL_TYPED_QUERIES_H_

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/db.h"

namespace tarnwick::testutil {

struct TypedQuery {
  std::string_view query;
  std::string_view session;  // the one session whose message holds it
  std::string_view text;     // that message
};

// File names, flags, hyphenated names, addresses and punctuation that a
// full-text query language reads as syntax. No two texts share a word, so
// each query's holding session is the only one that can match it.
inline constexpr TypedQuery kTypedQueries[] = {
    {"main.go", "t-main-go", "the handler lives in main.go now"},
    {"index.ts", "t-index-ts", "entry point moved to index.ts yesterday"},
    {"claude-code", "t-claude-code", "installed claude-code globally"},
    {"--dry-run", "t-dry-run", "try it with --dry-run first"},
    {"c++", "t-cpp", "rewrote the parser in c++ for speed"},
    {"don't", "t-dont", "don't push straight onto trunk"},
    {"user@example.com", "t-mail", "mail user@example.com about it"},
    {"/usr/bin", "t-usr-bin", "that binary sits under /usr/bin"},
    {"http://x.test", "t-url", "fetch http://x.test/api again"},
    {"TODO:", "t-todo", "TODO: handle an empty list"},
    {"user:auth", "t-scope", "scope user:auth is missing"},
    {"foo-bar", "t-foo-bar", "rename crate foo-bar"},
    {"\"unbalanced", "t-unbalanced", "an \"unbalanced quote"},
    {"don't push", "t-dont", "don't push straight onto trunk"},
    {"\"rename crate\"", "t-foo-bar", "rename crate foo-bar"},
    {"straig*", "t-dont", "don't push straight onto trunk"},
};

// Queries made of an operator or of punctuation alone: they answer 200
// (nothing or the literal word, saying which) or 400, never a failure.
inline constexpr std::string_view kLoneOperators[] = {"(", ")",  "AND", "OR", "NOT",
                                                      "*", "**", "\"",  "^",  ":"};

// Chinese, Japanese and Korean words inside longer runs that the tokenizer
// keeps as one word: at the start, in the middle and at the end of a run,
// in ideographs, kana and hangul.
inline constexpr TypedQuery kCJKQueries[] = {
    {"控制器", "c-start", "控制器没有返回结果"},
    {"加号", "c-middle", "这个加号也支持一下"},
    {"数据库", "c-end", "我们需要重新连接数据库"},
    {"コントローラー", "c-katakana", "このコントローラーを直した"},
    {"ください", "c-hiragana", "もう一度確認してください"},
    {"파일", "c-hangul", "파일이 없습니다"},
    {"설정", "c-hangul-end", "서버의새설정"},
};

// Writes the holding session of every query above into `store`: the text as
// its first user message, then an answer, a second prompt and a second
// answer (so that no search leaves it out as a one-shot session), ended at
// 2026-01-05T11:00:00Z in project "typed".
inline base::Status AddQuerySessions(db::DB& store) {
  std::set<std::string_view> written;
  auto add = [&](const TypedQuery& q) -> base::Status {
    if (!written.insert(q.session).second) return base::Status::OK();
    db::Session s;
    s.id = std::string(q.session);
    s.project = "typed";
    s.machine = "local";
    s.agent = "claude";
    s.first_message = std::string(q.text);
    s.started_at = "2026-01-05T10:00:00Z";
    s.ended_at = "2026-01-05T11:00:00Z";
    s.message_count = 4;
    s.user_message_count = 2;
    s.file_path = "/history/" + s.id + ".jsonl";
    if (base::Status st = store.UpsertSession(s); !st.ok()) return st;
    std::vector<db::Message> msgs;
    const std::string_view texts[] = {q.text, "looking", "thanks", "welcome"};
    for (int i = 0; i < 4; ++i) {
      db::Message m;
      m.session_id = s.id;
      m.ordinal = i;
      m.role = i % 2 == 0 ? "user" : "assistant";
      m.content = std::string(texts[i]);
      m.content_length = static_cast<int64_t>(m.content.size());
      m.timestamp = "2026-01-05T10:00:0" + std::to_string(i) + "Z";
      msgs.push_back(std::move(m));
    }
    return store.ReplaceSessionMessages(s.id, msgs);
  };
  for (const TypedQuery& q : kTypedQueries) {
    if (base::Status st = add(q); !st.ok()) return st;
  }
  for (const TypedQuery& q : kCJKQueries) {
    if (base::Status st = add(q); !st.ok()) return st;
  }
  return base::Status::OK();
}

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_TYPED_QUERIES_H_
