// BodySpool: a request body as it arrives, before its handler runs: in
// memory while it is short and the request's memory account has room for
// it, else in a temporary file that has no name, so that nothing of it is
// left on the disk however the request ends (the file goes with its
// descriptor, a killed process's included).
//
// Used by one thread (the connection's). Internal to the server package.
#ifndef TARNWICK_INTERNAL_SERVER_HTTP_SPOOL_H_
#define TARNWICK_INTERNAL_SERVER_HTTP_SPOOL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/fd.h"
#include "internal/base/status.h"

namespace tarnwick::server {
class MemoryAccount;
}  // namespace tarnwick::server

namespace tarnwick::server::internal {

// The error of a body that has all come but that the memory budget has no
// room for now ("not enough memory for requests in flight").
const base::Status& ErrBodyNoRoom();

class BodySpool {
 public:
  // `account` (may be null: no budget) is charged for what is kept in
  // memory. `memory_bytes`: the longest body kept in memory. `dir`: where
  // the file is made (created, mode 0700, when missing; "" for the
  // system's temporary folder). `expected`: the declared length, -1 when
  // unknown (chunked).
  BodySpool(std::shared_ptr<MemoryAccount> account, size_t memory_bytes, std::string dir, int64_t expected);
  ~BodySpool();
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;

  // Adds the next bytes. Errors: the file could not be made or written
  // (the errno status: IsNoSpace for a full disk).
  base::Status Append(std::string_view data);
  size_t size() const { return size_; }
  // Whether the body went to the file.
  bool spooled() const { return file_.valid(); }
  // The whole body in memory, charged to the account: what is held there,
  // or the file read back once the account has room for it (waiting for it
  // as MemoryAccount::Charge does); the file is closed (and so gone)
  // either way. Errors: ErrBodyNoRoom(), or the read's errno status. Once
  // only.
  base::Result<std::string> Take();

 private:
  base::Status Spill();

  // Constant after construction.
  const std::shared_ptr<MemoryAccount> account_;
  const size_t memory_bytes_;
  const std::string dir_;

  bool to_file_ = false;  // declared longer than what memory keeps
  std::string mem_;
  size_t charged_ = 0;  // what mem_ holds of the account
  size_t size_ = 0;
  base::UniqueFd file_;
};

}  // namespace tarnwick::server::internal

#endif  // TARNWICK_INTERNAL_SERVER_HTTP_SPOOL_H_
