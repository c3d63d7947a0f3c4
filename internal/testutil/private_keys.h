// Private keys made when a test runs, by ssh-keygen and openssl, in the
// forms those programs write: OpenSSH, PEM (PKCS#1 and SEC 1) and PKCS#8,
// Ed25519, ECDSA and RSA of 2048 and 4096 bits, with and without a
// passphrase. They are made fresh (no source file holds a key) in a
// temporary folder that is removed once they are read.
#ifndef TARNWICK_INTERNAL_TESTUTIL_PRIVATE_KEYS_H_
#define TARNWICK_INTERNAL_TESTUTIL_PRIVATE_KEYS_H_

#include <string>
#include <vector>

#include "internal/base/status.h"

namespace tarnwick::testutil {

struct GeneratedKey {
  std::string name;   // the program and the form ("ssh-keygen rsa 2048 PEM")
  std::string text;   // the key file as written
  std::string block;  // its private key, from the BEGIN line to the END line
};

// True when both ssh-keygen and openssl are on $PATH (the tests that need
// the keys check it with TW_REQUIRE_PREREQ).
bool HaveKeyTools();

// The keys, made on the first call and kept for the rest of the process;
// an error names the command that failed and its output. Safe to call from
// any thread.
const base::Result<std::vector<GeneratedKey>>& GeneratedPrivateKeys();

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_PRIVATE_KEYS_H_
