// Credentials of the formats people paste into agent sessions, each with the
// secret scanner's rule that finds it, for the tests of everything that
// must refuse or mask them before a text leaves the machine (gist
// publishing, the PostgreSQL push, cloud sync, served context files). They
// are put together when the tests run, from prefixes and generated
// characters, so that no source file holds one.
#ifndef TARNWICK_INTERNAL_TESTUTIL_SECRET_SAMPLES_H_
#define TARNWICK_INTERNAL_TESTUTIL_SECRET_SAMPLES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testutil {

// Characters from a fixed linear congruential sequence: the same text on
// every run for the same seed.
class SampleChars {
 public:
  explicit SampleChars(uint64_t seed) : state_(seed) {}
  // `n` characters drawn from `alphabet`.
  std::string Chars(std::string_view alphabet, size_t n);

 private:
  uint64_t state_;
};

struct SecretSample {
  std::string rule;    // the scanner's rule id
  std::string secret;  // the credential itself
  std::string line;    // a line of a session that carries it
  // `line` with the credential replaced by "<REDACTED>" and the words
  // around it kept, as a masked copy must read.
  std::string masked;
};

std::vector<SecretSample> SecretSamples();

// Texts that hold no credential although they look like one (hashes, ids,
// images, public keys, a password named in prose or in code, variables and
// stand-ins in the samples' forms): every path must let them through as
// they are.
std::vector<std::string> SecretLookalikes();

// `text` as a JSON string's content holds it (a tool result in a session
// record): quotes, backslashes, newlines and carriage returns escaped.
std::string JsonEscaped(std::string_view text);

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_SECRET_SAMPLES_H_
