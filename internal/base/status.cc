/*
 * Builds chains of immutable, shared error nodes and walks them. A new error is a single node;
 * wrapping puts a fresh node in front of the cause's node, which stays unchanged. Code, origin and
 * native number are copied forward at each wrap, whereas Is() follows the cause pointers and
 * compares node addresses.
 */
#include "internal/base/status.h"

namespace tarnwick::base {

namespace {
// The string is never deleted, so the reference message() hands out for an OK status stays valid
// even during static destruction.
const std::string& EmptyString() {
  static const std::string* empty = new std::string();
  return *empty;
}
}  // namespace

Status Status::Error(std::string message, std::shared_ptr<const ErrorDetail> detail) {
  return Status(std::make_shared<const Node>(Node{std::move(message), nullptr, std::move(detail)}));
}

Status Status::Error(Code code, std::string message, std::shared_ptr<const ErrorDetail> detail) {
  return Native(code, Origin::kNone, 0, std::move(message), std::move(detail));
}

Status Status::Native(Code code, Origin origin, int native, std::string message,
                      std::shared_ptr<const ErrorDetail> detail) {
  assert(code != Code::kOk && "an error needs a kind other than kOk");
  // With NDEBUG the assert is gone; a node holding kOk would make ok() false while code() said
  // kOk.
  if (code == Code::kOk) code = Code::kUnknown;
  return Status(std::make_shared<const Node>(
      Node{std::move(message), nullptr, std::move(detail), code, origin, native}));
}

Status Status::Wrap(const Status& cause, std::string_view context) {
  // Must come first: an OK cause has a null node_, which the lines below dereference.
  if (cause.ok()) return cause;
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context);
  text.append(": ");
  text.append(cause.message());
  return Status(std::make_shared<const Node>(Node{std::move(text), cause.node_, nullptr, cause.node_->code,
                                                  cause.node_->origin, cause.node_->native}));
}

Status Status::WrapWithText(const Status& cause, std::string text,
                            std::shared_ptr<const ErrorDetail> detail) {
  if (cause.ok())
    return Status(std::make_shared<const Node>(Node{std::move(text), nullptr, std::move(detail)}));
  return Status(
      std::make_shared<const Node>(Node{std::move(text), cause.node_, std::move(detail), cause.node_->code,
                                        cause.node_->origin, cause.node_->native}));
}

const std::string& Status::message() const { return node_ ? node_->message : EmptyString(); }

Status Status::cause() const { return node_ ? Status(node_->cause) : Status(); }

bool Status::Is(const Status& target) const {
  if (target.ok()) return ok();
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace tarnwick::base
