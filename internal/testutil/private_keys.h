// Private keys made when a test runs, by ssh-keygen and openssl, in the
// forms those programs write: OpenSSH, PEM (PKCS#1 and SEC 1) and PKCS#8,
// Ed25519, ECDSA and RSA of 2048 and 4096 bits, with and without a
// passphrase. They are made fresh (no source file holds a key) in a
// temporary folder that is removed once they are read. Under CTest they are
// made once a run (tools/test-keys) into a file of the build folder that the
// run removes at its end, and each suite that uses them reads that file
// (named by $TARNWICK_TEST_KEYS_FILE) instead of making its own.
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

// The keys, made on the first call (or read from $TARNWICK_TEST_KEYS_FILE
// when that is set) and kept for the rest of the process; an error names the
// command that failed and its output, or the file that could not be read.
// Safe to call from any thread.
const base::Result<std::vector<GeneratedKey>>& GeneratedPrivateKeys();

// Makes the keys afresh and writes them to `path` (through a temporary file
// beside it), in the form GeneratedPrivateKeys reads from
// $TARNWICK_TEST_KEYS_FILE.
base::Status WriteGeneratedPrivateKeys(const std::string& path);

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_PRIVATE_KEYS_H_
