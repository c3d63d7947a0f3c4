/*
 * Builds a Status from an errno value along one shared path: the two public makers differ in the
 * text they pass, while code, number and ErrnoDetail are attached in the same way. Reading the
 * number back goes through that detail, not through the message.
 */
#include "internal/base/oserror.h"

#include <cerrno>
#include <cstring>

namespace tarnwick::base {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text (maybe a static one).
  std::string text = strerror_r(err, buf, sizeof buf);
  // A second capital marks an acronym, which keeps its case: "Permission denied" becomes
  // "permission denied", but a text opening with "RFS" stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

namespace {
Status::Code CodeOfErrno(int err) {
  switch (err) {
    case ENOENT:
      return Status::Code::kNotFound;
    case ENOSPC:
    case EDQUOT:
      return Status::Code::kNoSpace;
    default:
      return Status::Code::kIOError;
  }
}

Status ErrnoStatusWithText(int err, std::string text) {
  return Status::Native(CodeOfErrno(err), Status::Origin::kErrno, err, std::move(text),
                        std::make_shared<ErrnoDetail>(err));
}
}  // namespace

Status ErrnoStatus(int err) { return ErrnoStatusWithText(err, ErrnoText(err)); }

std::string CErrnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

Status CErrnoStatus(int err) { return ErrnoStatusWithText(err, CErrnoText(err)); }

int ErrnoOf(const Status& s) {
  const ErrnoDetail* d = s.As<ErrnoDetail>();
  return d ? d->code : 0;
}

bool IsNotExist(const Status& s) { return ErrnoOf(s) == ENOENT; }

}  // namespace tarnwick::base
