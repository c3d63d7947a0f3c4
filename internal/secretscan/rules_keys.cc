// Private keys: PEM blocks whole or cut short, the same block in base64
// (a kubeconfig's client-key-data, a Kubernetes Secret's tls.key), PuTTY's
// key files, age identities, WireGuard's PrivateKey line, an Ethereum
// account's key.
#include <algorithm>
#include <optional>
#include <string>

#include "internal/base/crypto.h"
#include "internal/secretscan/rule_parts.h"

namespace tarnwick::secretscan::rules {

namespace {

// After "-----BEGIN": the rest of a private key's armour line. The armour
// of a certificate or a public key, common in sessions, stops here before
// the rule's window of several KiB is searched.
bool privateKeyArmourAhead(std::string_view s) {
  s = s.substr(0, std::min<size_t>(s.find('\n'), 120));
  return s.find("PRIVATE KEY") != std::string_view::npos;
}

// The body of a private key block, between its armour lines: at least 64
// base64 characters (the smallest key that ssh-keygen or openssl writes,
// an Ed25519 key in PKCS#8, has 64), holding 4 bits of entropy or more per
// character. Line breaks, the escapes of a quoted or JSON text ("\n") and
// the other bytes of the armour's headers ("Proc-Type: 4,ENCRYPTED") are
// not counted. Unlike the placeholder test, long runs of one character
// pass (an OpenSSH key's lengths and padding are runs of "A"), and so do
// words that stand for placeholders elsewhere, which a long random body
// holds by chance.
bool keyBodyLooksReal(std::string_view body) {
  std::string chars;
  chars.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\') {
      ++i;
      continue;
    }
    if (IsBase64Byte(body[i])) chars.push_back(body[i]);
  }
  return chars.size() >= 64 && ShannonEntropy(chars) >= 4.0f;
}

// What a key cut short (a preview, a truncated record) still shows of its
// body: at least 32 base64 characters, one run of 16 or more of them
// unbroken (a line of the key; prose, whose words are shorter, stops here),
// and 3 bits of entropy or more per character. Escapes are skipped as in
// keyBodyLooksReal. Less than 32 characters of a body are the fixed header
// of every key format (the version and algorithm fields), nothing secret.
bool cutKeyBodyLooksReal(std::string_view body) {
  std::string chars;
  size_t run = 0, longest = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\') {
      ++i;
      run = 0;
      continue;
    }
    if (!IsBase64Byte(body[i])) {
      run = 0;
      continue;
    }
    chars.push_back(body[i]);
    longest = std::max(longest, ++run);
  }
  return chars.size() >= 32 && longest >= 16 && ShannonEntropy(chars) >= 3.0f;
}

// The private lines of a PuTTY key, whole or cut short (a preview, a
// record that ends inside them): at least 16 base64 characters, one run of
// 16 or more of them unbroken (a line of the key; words of prose that
// follow the header are shorter), and 3 bits of entropy or more per
// character. Fewer are the fixed length field that every key begins with.
bool puttyPrivateLinesLookReal(std::string_view lines) {
  std::string chars;
  size_t run = 0, longest = 0;
  for (char c : lines) {
    if (!IsBase64Byte(c)) {
      run = 0;
      continue;
    }
    chars.push_back(c);
    longest = std::max(longest, ++run);
  }
  return chars.size() >= 16 && longest >= 16 && ShannonEntropy(chars) >= 3.0f;
}

// Base64 of a PEM private key: its first bytes decode to an armour line
// that names a private key, and the rest is no stand-in.
bool base64PrivateKeyLooksReal(std::string_view b64) {
  std::optional<std::string> head =
      base::Base64Decode(b64.substr(0, std::min<size_t>(b64.size(), 80) & ~size_t{3}));
  if (!head || !head->starts_with("-----BEGIN") || head->find("PRIVATE KEY", 10) == std::string::npos) {
    return false;
  }
  return ShannonEntropy(b64) >= 4.5f;
}

// An age identity's body: no run of one character (a stand-in's
// "AGE-SECRET-KEY-1QQQQQ…").
bool ageKeyLooksReal(std::string_view key) { return !LooksLikePlaceholder(key.substr(16)); }

// A PKCS#12 bundle in base64: a bundle's length (a certificate and a key
// run to a kilobyte or more; a mention of its first bytes is none), no
// stand-in once its line breaks are left out.
bool pkcs12LooksReal(std::string_view v) {
  std::string chars;
  for (char c : v) {
    if (IsAlnum(c) || c == '+' || c == '/') chars.push_back(c);
  }
  return chars.size() >= 160 && !LooksLikePlaceholder(chars);
}

}  // namespace

void AddPrivateKeyRules(std::vector<RuleDef>* out) {
  std::vector<RuleDef> rows = {
      // The whole block from its BEGIN line to its END line is the
      // secret. The body holds no "--", so that an armour line without an
      // END (a key cut short, a mention in prose) never reaches on to
      // another key's END and takes the text between for its body.
      {.id = "private-key",
       .pattern =
           R"((-----BEGIN[ A-Z0-9_-]{0,100}PRIVATE KEY(?: BLOCK)?-----)((?:[^-]|-[^-]){64,}?)(-----END[ A-Z0-9_-]{0,100}PRIVATE KEY(?: BLOCK)?-----))",
       .keywords = {"-----begin"},
       .secret_group = 0,
       .forward = 16384,
       .single_line = false,
       .precheck = privateKeyArmourAhead,
       .check = keyBodyLooksReal,
       .check_group = 2},
      // A key without its END line (a preview cut short, a record that
      // ends mid-key): from its BEGIN line to where the key's characters
      // end, the end of the text or the quote of a JSON string, with the
      // trailing line break or escape left out. Where a key cut short ends
      // cannot be told, so words that follow it before any other character
      // are masked with it, and so is an END line that the cut left
      // unfinished at the end of the text ("-----END RSA PRI..."). A whole
      // key is found by the rule before, which wins at the same BEGIN
      // line; the body never holds "--", so that it stops at an END line
      // that rule refused.
      {.id = "private-key",
       .pattern =
           R"((-----BEGIN[ A-Z0-9_-]{0,100}PRIVATE KEY(?: BLOCK)?-----)((?:[A-Za-z0-9+/=:,.()_@\\ \t\r\n]|-[A-Za-z0-9+/=:,.()_@\\ \t\r\n])*[A-Za-z0-9+/=:,.()_@])(?:[\s\\]*-{1,5}(?:E(?:N(?:D[ A-Z0-9_-]{0,100})?)?)?(?:\.{1,3}|\x{2026})?$)?)",
       .keywords = {"-----begin"},
       .secret_group = 0,
       .forward = 16384,
       .single_line = false,
       .precheck = privateKeyArmourAhead,
       .check = cutKeyBodyLooksReal,
       .check_group = 2},
      // A PEM private key in base64, as a kubeconfig's client-key-data and
      // a Kubernetes Secret's tls.key hold it: "LS0tLS1CRUdJTi" is the
      // base64 of "-----BEGIN".
      {.id = "private-key",
       .pattern = R"(\b(LS0tLS1CRUdJTi[A-Za-z0-9+/]{60,}={0,2})(?:[^A-Za-z0-9+/=]|$))",
       .keywords = {"LS0tLS1CRUdJTi"},
       .match_group = 1,
       .forward = 16384,
       .check = base64PrivateKeyLooksReal,
       .check_group = RuleDef::kSecretPart,
       .exact_keywords = true},
      // A PuTTY key file: its private lines, which follow "Private-Lines:
      // <count>" and end at the "Private-MAC" line, the end of the text or
      // a character of no such line (a quote, a cut marker). The header,
      // the public lines and the MAC stay readable.
      {.id = "putty-private-key",
       .pattern =
           R"((PuTTY-User-Key-File-[0-9]{1,2}:(?s:.)*?Private-Lines:[ \t]{0,4}[0-9]{1,4}[\s\\]+([A-Za-z0-9+/=]+(?:[\s\\]+[A-Za-z0-9+/=]+)*))[\s\\]*(?:Private-|[^A-Za-z0-9+/=\s\\-]|$))",
       .keywords = {"putty-user-key-file-"},
       .secret_group = 2,
       .match_group = 1,
       .forward = 12288,
       .single_line = false,
       .check = puttyPrivateLinesLookReal,
       .check_group = 2},
      // An age identity (keys.txt, SOPS_AGE_KEY): 58 characters of the
      // Bech32 alphabet.
      {.id = "age-secret-key",
       .pattern = R"((?i)\b(AGE-SECRET-KEY-1[02-9ac-hj-np-z]{58})(?:[^a-z0-9]|$))",
       .keywords = {"age-secret-key-1"},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 64,
       .check = ageKeyLooksReal,
       .check_group = RuleDef::kSecretPart},
      // A PKCS#12 bundle (a .p12 or .pfx file, a signing identity with its
      // private key) in base64, as CI secrets and Kubernetes Secrets carry
      // it: the DER of a PFX, a SEQUENCE of two length bytes whose first
      // member is version 3, reads "MI?????IBAzC?" in base64. The text may
      // be wrapped over lines.
      {.id = "pkcs12-file",
       .pattern =
           R"((?m)(?:^|[^A-Za-z0-9+/])(MI[IJKL][A-Za-z0-9+/]{2}[AQgw]IBAzC[AC][A-Za-z0-9+/]{40,}(?:(?:\\*\r)?\\*\n[ \t]*[A-Za-z0-9+/]{4,})*={0,2})(?:[^A-Za-z0-9+/=]|$))",
       .keywords = {"IBAzCC", "IBAzCA"},
       .min_entropy = 4.0f,
       .match_group = 1,
       .back = 9,
       .forward = 16384,
       .single_line = false,
       .check = pkcs12LooksReal,
       .check_group = RuleDef::kSecretPart,
       .exact_keywords = true},
      // A WireGuard configuration's interface key: 32 bytes in base64.
      {.id = "wireguard-private-key",
       .pattern =
           R"((?im)(?:^|[\s"'\\])(PrivateKey[ \t]*=[ \t]*([A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=))(?:[^A-Za-z0-9+/=]|$))",
       .keywords = {"privatekey"},
       .secret_group = 2,
       .min_entropy = 3.5f,
       .match_group = 1,
       .back = 1,
       .forward = 64},
  };
  // An Ethereum account's key (PRIVATE_KEY=0x…, as Hardhat and Foundry
  // projects keep it in .env): 32 bytes in hex after "0x".
  for (RuleDef& r : rows) out->push_back(std::move(r));
  AddNamedRules({.id = "ethereum-private-key",
                 .names = {"private-key", "priv-key"},
                 .value = "0x[a-fA-F0-9]{64}",
                 .min_entropy = 3.0f},
                out);
}

}  // namespace tarnwick::secretscan::rules
