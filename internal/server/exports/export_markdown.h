// The Markdown export of a session tree: a heading followed by XML-like
// elements for sessions, messages, thinking, skills, code blocks, tool calls
// and their results, meant for people and for language models. Sub-agent
// sessions appear inside the transcript at the tool call that started them;
// other child sessions follow their parent's messages.
//
// Loading (LoadExportSessionTree) reads the store; everything else is a pure
// function over the loaded records, safe to call from any thread. A tree is
// owned by the request that built it.
#ifndef TARNWICK_INTERNAL_SERVER_EXPORTS_EXPORT_MARKDOWN_H_
#define TARNWICK_INTERNAL_SERVER_EXPORTS_EXPORT_MARKDOWN_H_

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/db/records.h"

namespace tarnwick::db {
class Store;
}  // namespace tarnwick::db

namespace tarnwick::server {

// One loaded session with its messages (tool calls and result events
// attached) and its loaded children.
struct ExportSessionTree {
  db::Session session;
  std::vector<db::Message> messages;
  // Children named as the sub-agent session of some tool call, by ID.
  std::map<std::string, std::unique_ptr<ExportSessionTree>> anchored_children;
  // The other children, in the store's order.
  std::vector<std::unique_ptr<ExportSessionTree>> appended_children;
};

// Where the document goes. Write results are not checked while rendering.
class MarkdownSink {
 public:
  virtual ~MarkdownSink() = default;
  virtual void WriteString(std::string_view s) = 0;
};

// A sink that collects the document in memory (tests, small documents).
class StringMarkdownSink : public MarkdownSink {
 public:
  void WriteString(std::string_view s) override { out_.append(s); }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// Whether a depth text (already trimmed) is one of "", "1" and "all".
bool ValidMarkdownDepth(std::string_view depth);
// Whether the children of a session at `level` are loaded for `depth`.
bool ShouldLoadMarkdownChildren(std::string_view depth, int level);

// Called with each session of the tree before its messages are read; an
// error from it aborts the load with that error.
using BeforeMessagesFunc = std::function<base::Status(const db::Session& session)>;

// Loads the tree rooted at `id`. No tree (nullptr) and OK when the session
// is missing or trashed, or already in `visited` (each session is read at
// most once per export). Any store or context error aborts the whole load,
// as does an error of `before_messages` (when set).
base::Result<std::unique_ptr<ExportSessionTree>> LoadExportSessionTree(
    const base::Context& ctx, db::Store& store, std::string_view id, std::string_view depth,
    std::set<std::string>* visited, int level = 0, const BeforeMessagesFunc& before_messages = nullptr);

// About what a loaded tree takes in memory: its messages' texts and tool
// calls, with an allowance for each record.
size_t ExportTreeBytes(const ExportSessionTree& tree);
// The same for one session's messages.
size_t ExportMessagesBytes(const std::vector<db::Message>& messages);

// Writes the whole document; nothing for a null tree.
void WriteExportMarkdownTree(MarkdownSink& sink, const ExportSessionTree* tree, std::string_view depth);

// "<sanitized project>-<date>.md", the file name the route offers.
std::string ExportMarkdownFilename(const db::Session& session);

// ---- Pieces exposed for tests ----

// The tool-name normalisation table lookup (exact, case-sensitive); names
// outside the table come back unchanged.
std::string_view NormalizeMarkdownToolName(std::string_view name);
// Removes characters below U+0020 except tab, line feed and carriage return;
// invalid UTF-8 bytes become U+FFFD.
std::string SanitizeXMLText(std::string_view s);
// SanitizeXMLText followed by the HTML escaper.
std::string EscapeXMLText(std::string_view s);
// The heading text of a project: one line, escaped, Markdown punctuation
// backslash-escaped.
std::string MarkdownHeadingText(std::string_view project);
// An element with a body: a CDATA section, or the escaped body when the body
// holds "]]>".
using MarkdownAttrs = std::vector<std::pair<std::string_view, std::string>>;
std::string RenderXMLBodyTag(std::string_view name, const MarkdownAttrs& attrs, std::string_view body);
// The readable body of a tool call made from its input ("" when none).
std::string MarkdownToolFallback(const db::ToolCall& call);
// The first `limit` lines and a total-lines note, or the text unchanged.
std::string CapLines(std::string_view text, size_t limit);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_EXPORTS_EXPORT_MARKDOWN_H_
