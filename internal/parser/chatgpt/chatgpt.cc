// Reading of ChatGPT exports. The steps, for each conversations file:
//
//   1. The stream splitter hands over one array element; it is parsed and
//      decoded into the records below, checking the JSON type of every key
//      the export format defines (a wrong type fails the reading, as the
//      service's own typed decoding would).
//   2. The branch from the current node up the parent links is taken; a
//      parent chain that returns to a node already taken ends there, so a
//      damaged export cannot loop for ever.
//   3. The branch's messages are rendered and folded (tool messages into
//      the assistant message before them), then the session is filled.
#include "internal/parser/chatgpt/chatgpt.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/parser/json/json_array_stream.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/json/typed_json.h"
#include "internal/parser/taxonomy.h"

namespace tarnwick::parser {

namespace {

constexpr std::string_view kFilePrefix = "conversations-";
constexpr std::string_view kFileSuffix = ".json";
constexpr std::string_view kImageUnavailable = "[image unavailable]";

// One record serves all content types, and content_type decides which fields AssembleContent
// reads: parts for text, language and text for code, text with title and url for a quote. The
// parts stay undecoded JSON, read while the array element they came from is still being handled.
struct Content {
  std::string content_type;
  JsonValue parts;  // an array, or missing
  std::string text;
  std::string language;
  std::string title;
  std::string url;
  std::vector<std::string> thoughts;
};

struct Message {
  std::optional<double> create_time;
  std::string role;
  Content content;
  std::string model_slug;
};

// A node without a message still links its parent to its children, so LinearizeDAG keeps it and
// BuildMessages passes over it. An empty parent ends the walk.
struct Node {
  std::string parent;
  std::optional<Message> message;
};

struct Conversation {
  std::string conversation_id;
  std::string id;
  std::string title;
  std::optional<double> create_time;
  std::optional<double> update_time;
  std::string current_node;
  std::unordered_map<std::string, Node> mapping;
};

// Calls whose result is dropped, such as the one for id, are there for their type check. The
// decoder collects failures instead of returning them, so the message handed back may be partial,
// and parseChatGPTStream must look at d.ok() before using it.
Message DecodeMessage(TypedDecoder& d, const JsonValue& m) {
  Message msg;
  d.String(m, "id");
  msg.create_time = d.Double(m, "create_time");
  const JsonValue author = d.Object(m, "author");
  msg.role = d.String(author, "role");
  d.String(author, "name");
  const JsonValue content = d.Object(m, "content");
  Content& c = msg.content;
  c.content_type = d.String(content, "content_type");
  c.parts = d.Array(content, "parts");
  c.text = d.String(content, "text");
  c.language = d.String(content, "language");
  c.title = d.String(content, "title");
  c.url = d.String(content, "url");
  for (JsonValue t : d.Array(content, "thoughts").Children()) {
    c.thoughts.push_back(d.Record(t, "thoughts") ? d.String(t, "content") : std::string());
  }
  d.String(m, "status");
  msg.model_slug = d.String(d.Object(m, "metadata"), "model_slug");
  return msg;
}

// Decodes every key the format defines, all nodes included (also those off
// the current branch), as the typed decoding of the whole record does.
Conversation DecodeConversation(TypedDecoder& d, const JsonValue& root) {
  Conversation conv;
  if (!d.Record(root, "conversation")) return conv;
  conv.conversation_id = d.String(root, "conversation_id");
  conv.id = d.String(root, "id");
  conv.title = d.String(root, "title");
  conv.create_time = d.Double(root, "create_time");
  conv.update_time = d.Double(root, "update_time");
  conv.current_node = d.String(root, "current_node");
  for (JsonValue entry : d.Object(root, "mapping").Children()) {
    Node node;
    if (d.Record(entry, "mapping")) {
      d.String(entry, "id");
      node.parent = d.String(entry, "parent");
      // Child links are checked for type and then dropped: the branch is followed through parent
      // alone.
      for (JsonValue child : d.Array(entry, "children").Children()) d.StringValue(child, "children");
      const JsonValue m = d.Object(entry, "message");
      if (m.IsObject()) node.message = DecodeMessage(d, m);
    }
    // Of two members with one key the later one stands.
    conv.mapping[std::string(entry.Key())] = std::move(node);
  }
  return conv;
}

// No resolver, no match for the pointer and a failed copy all give the same placeholder, so an
// image that cannot be had does not fail the conversation.
std::string ResolveImageAsset(std::string_view pointer, AssetResolver* resolver) {
  if (resolver == nullptr) return std::string(kImageUnavailable);
  std::optional<std::string> path = resolver->Resolve(pointer);
  if (!path) return std::string(kImageUnavailable);
  base::Result<std::string> ref = resolver->Copy(*path);
  if (!ref.ok()) return std::string(kImageUnavailable);
  return "![image](" + *ref + ")";
}

std::string Join(const std::vector<std::string>& pieces, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += sep;
    out += pieces[i];
  }
  return out;
}

// Empty strings and objects other than image pointers leave no line behind. With no resolver, the
// parts "a", "" and an image pointer become "a", a line feed and "[image unavailable]".
std::string AssembleTextParts(const JsonValue& parts, AssetResolver* resolver) {
  std::vector<std::string> kept;
  for (JsonValue p : parts.Children()) {
    if (p.IsString()) {
      if (!p.Str().empty()) kept.push_back(normalizeChatGPTText(p.Str()));
    } else if (p.IsObject() && MapEntry(p, "content_type").Str() == "image_asset_pointer") {
      kept.push_back(ResolveImageAsset(MapEntry(p, "asset_pointer").Str(), resolver));
    }
  }
  return Join(kept, "\n");
}

// Serves the content types that AssembleContent does not know: strings are kept exactly as
// written, without the quote and dash replacement, and objects are passed over.
std::string AssembleFallbackParts(const JsonValue& parts) {
  std::vector<std::string> kept;
  for (JsonValue p : parts.Children()) {
    if (p.IsString() && !p.Str().empty()) kept.emplace_back(p.Str());
  }
  return Join(kept, "\n");
}

std::string AssembleContent(const Content& c, AssetResolver* resolver) {
  const std::string& ct = c.content_type;
  if (ct == "text" || ct == "multimodal_text") return AssembleTextParts(c.parts, resolver);
  // An empty language leaves a bare fence, and the fence is written even around empty text, so a
  // code message never renders as empty.
  if (ct == "code") return "```" + c.language + "\n" + c.text + "\n```";
  if (ct == "execution_output") return "```\n" + c.text + "\n```";
  if (ct == "thoughts") {
    std::vector<std::string> kept;
    for (const std::string& t : c.thoughts) {
      if (!t.empty()) kept.push_back(normalizeChatGPTText(t));
    }
    if (kept.empty()) return "";
    return "[Thinking]\n" + Join(kept, "\n") + "\n[/Thinking]";
  }
  if (ct == "reasoning_recap" || ct == "tether_browsing_display") return "";
  if (ct == "system_error") return normalizeChatGPTText(c.text);
  if (ct == "tether_quote") {
    std::string out = "> " + normalizeChatGPTText(c.text);
    if (!c.title.empty() || !c.url.empty()) {
      out += "\n> -- [" + normalizeChatGPTText(c.title) + "](" + c.url + ")";
    }
    return out;
  }
  return AssembleFallbackParts(c.parts);
}

// The nodes from the root to the current node.
std::vector<const Node*> LinearizeDAG(const Conversation& conv) {
  // Walks from current_node upwards and then turns the list round. If b and d both have parent a,
  // c has parent b and the current node is c, the result is a, b, c, with d left out. An id that
  // is not in the mapping ends the walk; for current_node itself that means an empty chain and, in
  // the end, no session.
  std::vector<const Node*> chain;
  std::unordered_set<const Node*> seen;
  std::string id = conv.current_node;
  while (!id.empty()) {
    auto it = conv.mapping.find(id);
    if (it == conv.mapping.end()) break;
    // Both seen and chain hold addresses of nodes inside conv.mapping, so the mapping must stay
    // unchanged while they are in use. Where c points to b and b back to c, the second visit to c
    // fails to insert and the walk stops with two nodes.
    if (!seen.insert(&it->second).second) break;
    chain.push_back(&it->second);
    id = it->second.parent;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

ParsedToolCall ToolCall(std::string_view name) {
  ParsedToolCall call;
  call.tool_name = std::string(name);
  call.category = std::string(NormalizeToolCategory(name));
  return call;
}

// A tool message never becomes a message of its own; what remains of it depends on its content
// type. A code message followed by its execution_output gives one code_interpreter call with one
// result event holding the fenced output. Types not named here only set has_tool_use.
void AttachToolToAssistant(ParsedMessage* a, const Message& tool, std::string rendered) {
  a->has_tool_use = true;
  const std::string& ct = tool.content.content_type;
  if (ct == "code") {
    a->tool_calls.push_back(ToolCall("code_interpreter"));
  } else if (ct == "tether_quote" || ct == "tether_browsing_display") {
    a->tool_calls.push_back(ToolCall("web_search"));
  } else if (ct == "multimodal_text") {
    if (rendered.empty()) return;
    if (!a->content.empty()) a->content += "\n\n";
    a->content += rendered;
    a->content_length = static_cast<int64_t>(a->content.size());
  } else if (ct == "execution_output" && !a->tool_calls.empty()) {
    ParsedToolResultEvent ev;
    ev.content = std::move(rendered);
    a->tool_calls.back().result_events.push_back(std::move(ev));
  }
}

// The branch's messages; *last_model gets the last non-empty model of any
// message on the branch.
std::vector<ParsedMessage> BuildMessages(const std::vector<const Node*>& chain, AssetResolver* resolver,
                                         std::string* last_model) {
  std::vector<ParsedMessage> msgs;
  constexpr size_t kNone = static_cast<size_t>(-1);
  // An index and not a pointer, because push_back can move the messages in memory.
  size_t current = kNone;  // the assistant message tool messages attach to
  for (const Node* node : chain) {
    if (!node->message) continue;
    const Message& m = *node->message;
    // Images are resolved (and copied) here, also for messages dropped below.
    std::string rendered = AssembleContent(m.content, resolver);
    if (!m.model_slug.empty()) *last_model = m.model_slug;
    const bool user = m.role == "user";
    const bool assistant = m.role == "assistant";
    const bool system = m.role == "system";
    if (m.role == "tool") {
      if (current != kNone) AttachToolToAssistant(&msgs[current], m, std::move(rendered));
      continue;
    }
    if (!user && !assistant && !system) continue;
    ParsedMessage msg;
    msg.ordinal = static_cast<int64_t>(msgs.size());
    // System messages are stored under the assistant role and told apart by is_system alone.
    msg.role = std::string(user ? kRoleUser : kRoleAssistant);
    msg.is_system = system;
    msg.content = std::move(rendered);
    msg.content_length = static_cast<int64_t>(msg.content.size());
    msg.timestamp = unixFloatToTime(m.create_time);
    if (assistant) {
      msg.has_thinking = m.content.content_type == "thoughts";
      msg.model = m.model_slug;
    }
    msgs.push_back(std::move(msg));
    // A user or system message closes the attachment: a tool message right after one has nothing
    // to join and is dropped.
    current = assistant ? msgs.size() - 1 : kNone;
  }
  return msgs;
}

// Gives nullopt for a conversation with neither id or with no message left on its branch; the
// caller skips these without an error. conversation_id wins over id when both are set.
std::optional<ParseResult> ConvertConversation(AssetResolver* resolver, const Conversation& conv) {
  const std::string& raw_id = conv.conversation_id.empty() ? conv.id : conv.conversation_id;
  if (raw_id.empty()) return std::nullopt;
  std::string last_model;
  std::vector<ParsedMessage> msgs = BuildMessages(LinearizeDAG(conv), resolver, &last_model);
  if (msgs.empty()) return std::nullopt;
  ParseResult r;
  ParsedSession& s = r.session;
  for (ParsedMessage& m : msgs) {
    // Only now is the branch's last model known, which is why messages without one are filled in
    // here and not in BuildMessages. System messages are filled too, as they carry the assistant
    // role.
    if (m.role == kRoleAssistant && m.model.empty()) m.model = last_model;
    if (m.role != kRoleUser || m.is_system) continue;
    ++s.user_message_count;
    if (s.first_message.empty() && !m.content.empty()) s.first_message = m.content;
  }
  s.id = "chatgpt:" + raw_id;
  s.project = std::string(kChatGPTProject);
  s.machine = "local";
  s.agent = "chatgpt";
  s.display_name = conv.title;
  s.started_at = unixFloatToTime(conv.create_time);
  s.ended_at = unixFloatToTime(conv.update_time);
  s.message_count = static_cast<int64_t>(msgs.size());
  r.messages = std::move(msgs);
  return r;
}

// The names in `folder` that a numbered conversations file has, in byte
// order. Matched by prefix and suffix on each listed name: a pattern built
// from the folder's path would read "[", "*" or "?" in it as pattern syntax.
std::vector<std::string> NumberedFiles(const std::string& folder) {
  // A folder that cannot be opened gives an empty list, not an error; ParseChatGPTExport then
  // tries conversations.json and reports an error if that is not found either.
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // The shortest name let through is conversations-.json, 14 + 5 = 19 bytes; what stands between
    // prefix and suffix is not looked at.
    if (n.size() >= kFilePrefix.size() + kFileSuffix.size() &&
        n.substr(0, kFilePrefix.size()) == kFilePrefix &&
        n.substr(n.size() - kFileSuffix.size()) == kFileSuffix) {
      names.emplace_back(n);
    }
  }
  ::closedir(d);
  // readdir promises no order, and the sort fixes the order in which sessions arrive. Bytes are
  // compared, so conversations-10.json comes before conversations-2.json, while 002 comes before
  // 010.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

timeutil::Time unixFloatToTime(std::optional<double> seconds) {
  if (!seconds || *seconds == 0 || !std::isfinite(*seconds)) return timeutil::Time();
  // Instants are nanoseconds in 64 bits: about 292 years either side of 1970.
  if (std::fabs(*seconds) >= 9.2e9) return timeutil::Time();
  // Truncation goes towards zero, so both parts share a sign: 1700000000.5 gives 1700000000 s and
  // 500000000 ns, -1.5 gives -1 s and -500000000 ns. The range test above also keeps the cast to
  // int64_t defined.
  const double whole = std::trunc(*seconds);
  const auto sec = static_cast<int64_t>(whole);
  const auto nsec = static_cast<int64_t>((*seconds - whole) * 1e9);
  return timeutil::Time::FromUnix(sec, nsec);
}

std::string normalizeChatGPTText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // All the replaced characters are three bytes in UTF-8 that start with 0xE2. Any other byte,
    // or an 0xE2 with fewer than two bytes after it, is copied as it is.
    if (c != 0xE2 || i + 2 >= text.size()) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    const auto b2 = static_cast<unsigned char>(text[i + 2]);
    std::string_view rep;
    if (b1 == 0x9D && (b2 == 0x9D || b2 == 0x9E))
      rep = "\"";  // U+275D, U+275E
    else if (b1 == 0x9D && (b2 == 0x9B || b2 == 0x9C))
      rep = "'";  // U+275B, U+275C
    else if (b1 == 0x80 && (b2 == 0x9C || b2 == 0x9D))
      rep = "\"";  // U+201C, U+201D
    else if (b1 == 0x80 && (b2 == 0x98 || b2 == 0x99))
      rep = "'";  // U+2018, U+2019
    else if (b1 == 0x80 && b2 == 0x93)
      rep = "-";  // U+2013
    else if (b1 == 0x80 && b2 == 0x94)
      rep = "--";  // U+2014
    else if (b1 == 0x80 && b2 == 0xA6)
      rep = "...";  // U+2026
    if (rep.empty()) {
      // Only the first byte is copied; the two after it go through the loop on their own, as in E2
      // 82 AC for the euro sign, which comes out unchanged.
      out.push_back(static_cast<char>(c));
      continue;
    }
    out += rep;
    i += 2;
  }
  return out;
}

base::Status parseChatGPTStream(ByteReader* in, AssetResolver* resolver,
                                const ParseResultCallback& callback) {
  return ForEachArrayElement(in, "conversation", [&](const JsonValue& root) -> base::Status {
    TypedDecoder d;
    Conversation conv = DecodeConversation(d, root);
    // Checked before anything else is done with conv, because a wrong type anywhere in the record
    // can leave it partly filled.
    if (!d.ok()) return MarkInputError(base::Status::Wrap(d.status(), "decoding conversation"));
    if (conv.mapping.empty()) return base::Status();
    std::optional<ParseResult> result = ConvertConversation(resolver, conv);
    if (!result) return base::Status();
    return callback(std::move(*result));
  });
}

base::Status ParseChatGPTExport(const std::string& folder, AssetResolver* resolver,
                                const ParseResultCallback& callback) {
  std::vector<std::string> files;
  for (const std::string& name : NumberedFiles(folder)) files.push_back(base::JoinPath(folder, name));
  // The single file is used only when no numbered one exists, so a folder holding both is read
  // from the numbered ones alone.
  if (files.empty()) {
    const std::string single = base::JoinPath(folder, "conversations.json");
    struct stat st;
    if (::stat(single.c_str(), &st) == 0) files.push_back(single);
  }
  if (files.empty()) return MarkInputError(base::Errorf("no conversation files found in {}", folder));
  for (const std::string& path : files) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      base::Status open = base::Wrapf(base::ErrnoStatus(errno), "open {}", path);
      return base::Wrapf(base::Wrapf(open, "opening file"), "parsing {}", path);
    }
    FdByteReader in(fd.get(), path);
    // The first failure ends the whole export. Sessions from earlier files have already gone to
    // the callback by then and are not taken back.
    if (base::Status st = parseChatGPTStream(&in, resolver, callback); !st.ok()) {
      return base::Wrapf(st, "parsing {}", path);
    }
  }
  return base::Status();
}

}  // namespace tarnwick::parser
