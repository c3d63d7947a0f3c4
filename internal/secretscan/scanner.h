// The secret scanner: does a piece of text hold something that looks like a
// credential (a cloud key, a code-host or model-provider token, a private
// key block, a password in a connection URL), and if so which rule matched,
// on which line and what matched.
//
// A scan reports at most one finding, the first in text order, and never
// fails; only reading a file can. The rules are compiled once by
// NewScanner and only read afterwards, so one Scanner serves any number of
// threads at once without locks.
//
// A finding's Match is the credential itself: callers show it only
// redacted and never log it.
#ifndef TARNWICK_INTERNAL_SECRETSCAN_SCANNER_H_
#define TARNWICK_INTERNAL_SECRETSCAN_SCANNER_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"

namespace tarnwick::secretscan {

struct ScanHit {
  std::string rule_id;
  // Line of the scanned text on which the match begins, counted from 0.
  int64_t line = 0;
  // The text the rule matched, as it stands (with the words around the
  // secret that the rule requires).
  std::string match;
  // The credential itself within `match` (all of it for most rules), which
  // a caller replaces to mask the secret and keep the words around it.
  std::string secret;
  // Shannon entropy, in bits per byte, of the secret part of the match.
  float entropy = 0;
};

class Engine;

class Scanner {
 public:
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // The first finding in `data`, or none.
  std::optional<ScanHit> ScanBytes(std::string_view data) const;
  std::optional<ScanHit> ScanString(std::string_view text) const { return ScanBytes(text); }
  // The first finding in the whole file at `path`. A file that cannot be
  // read gives "reading <path>: <cause>". The file is read in bounded
  // pieces, so a session of several gigabytes needs no more than a few MiB,
  // and a file that another program truncates during the scan is scanned
  // as far as it still reaches.
  base::Result<std::optional<ScanHit>> ScanFile(const std::string& path) const;

 private:
  friend class ScanStream;
  friend base::Result<std::unique_ptr<Scanner>> NewScanner();
  explicit Scanner(std::unique_ptr<Engine> engine);
  std::unique_ptr<Engine> engine_;
};

// A scan of a text that arrives in pieces (a file being read, a body being
// sent): the same first finding, with the same line, as ScanBytes of the
// whole text, while holding only the last few KiB of it.
class ScanStream {
 public:
  // An absent scanner finds nothing.
  explicit ScanStream(const Scanner* scanner);
  ~ScanStream();
  ScanStream(const ScanStream&) = delete;
  ScanStream& operator=(const ScanStream&) = delete;

  void Write(std::string_view piece);
  // True once the finding is known: the rest of the text cannot change it.
  bool Decided() const { return decided_; }
  // The first finding of everything written.
  std::optional<ScanHit> Finish();

 private:
  struct State;
  void scan(bool final);

  const Engine* engine_ = nullptr;
  std::unique_ptr<State> state_;
  bool decided_ = false;
};

// Builds a scanner over the default rule set. Building compiles every rule:
// each owner builds one and keeps it.
base::Result<std::unique_ptr<Scanner>> NewScanner();

// ScanBytes of a scanner that may be absent (none when it is).
std::optional<ScanHit> ScanBytes(const Scanner* scanner, std::string_view data);

// The scanner over the default rule set that the whole process shares,
// built on first use; null when it cannot be built (the reason is logged
// once).
const Scanner* SharedScanner();

// `text` with the credential of every finding replaced by `mask` (each
// occurrence of it), and the rule ids that matched, in the order found,
// each once. Up to 20 distinct credentials are masked; a text that still
// holds one after that is masked whole. An absent scanner masks nothing.
struct Masked {
  std::string text;
  std::vector<std::string> rule_ids;
};
Masked MaskSecrets(const Scanner* scanner, std::string text, std::string_view mask);

// Shannon entropy in bits per byte of `s` (0 for the empty text).
float ShannonEntropy(std::string_view s);

// `match` with all but its first four bytes replaced by '*' (at most eight
// of them), for messages that must say what was found without showing it.
std::string Redacted(std::string_view match);

}  // namespace tarnwick::secretscan

#endif  // TARNWICK_INTERNAL_SECRETSCAN_SCANNER_H_
