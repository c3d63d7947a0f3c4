/*
 * Produces a set of private keys in many formats by running ssh-keygen and openssl, and can save
 * the set to a file. Recipes lists the commands, Generate runs them in a temporary folder, and
 * PrivateKeyBlock cuts the key out of each result. GeneratedPrivateKeys makes the set, or reads it
 * from the file named in the environment, once per process. WriteGeneratedPrivateKeys writes the
 * file that ReadKeysFile accepts, so Serialize and ReadKeysFile must change together.
 */
#include "internal/testutil/private_keys.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "internal/base/context.h"
#include "internal/proc/proc.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::testutil {

namespace {

// The name labels the key in errors and in the keys file, where it takes one line, so it must hold
// no newline.
struct KeyRecipe {
  const char* name;
  // The commands, run in order in the key folder; "{out}" stands for the
  // key file. The last one's file is the key.
  std::vector<std::vector<std::string>> commands;
};

// One passphrase for all encrypted recipes; ssh-keygen takes it as it is, openssl with "pass:" in
// front.
constexpr std::string_view kPass = "correct horse battery";

std::vector<KeyRecipe> Recipes() {
  const std::string pass(kPass);
  const std::string pass_arg = "pass:" + pass;
  // An empty passphrase after -N writes the key unencrypted and keeps ssh-keygen from prompting.
  auto ssh = [](std::vector<std::string> args, const std::string& passphrase) {
    std::vector<std::string> argv = {"ssh-keygen", "-q",       "-C", "test@tarnwick",
                                     "-N",         passphrase, "-f", "{out}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  // Adding or removing an entry makes existing keys files unreadable, as ReadKeysFile compares
  // their key count with this list.
  return {
      {"ssh-keygen ed25519 OpenSSH", {ssh({"-t", "ed25519"}, "")}},
      {"ssh-keygen ed25519 OpenSSH encrypted", {ssh({"-t", "ed25519"}, pass)}},
      {"ssh-keygen ecdsa 256 OpenSSH", {ssh({"-t", "ecdsa", "-b", "256"}, "")}},
      {"ssh-keygen ecdsa 384 OpenSSH encrypted", {ssh({"-t", "ecdsa", "-b", "384"}, pass)}},
      {"ssh-keygen ecdsa 521 PEM", {ssh({"-t", "ecdsa", "-b", "521", "-m", "PEM"}, "")}},
      {"ssh-keygen ecdsa 256 PKCS8", {ssh({"-t", "ecdsa", "-b", "256", "-m", "PKCS8"}, "")}},
      {"ssh-keygen rsa 2048 OpenSSH", {ssh({"-t", "rsa", "-b", "2048"}, "")}},
      {"ssh-keygen rsa 2048 OpenSSH encrypted", {ssh({"-t", "rsa", "-b", "2048"}, pass)}},
      {"ssh-keygen rsa 4096 OpenSSH", {ssh({"-t", "rsa", "-b", "4096"}, "")}},
      {"ssh-keygen rsa 2048 PEM", {ssh({"-t", "rsa", "-b", "2048", "-m", "PEM"}, "")}},
      {"ssh-keygen rsa 2048 PEM encrypted", {ssh({"-t", "rsa", "-b", "2048", "-m", "PEM"}, pass)}},
      {"ssh-keygen rsa 4096 PEM", {ssh({"-t", "rsa", "-b", "4096", "-m", "PEM"}, "")}},
      {"ssh-keygen rsa 2048 PKCS8", {ssh({"-t", "rsa", "-b", "2048", "-m", "PKCS8"}, "")}},
      {"ssh-keygen rsa 2048 PKCS8 encrypted", {ssh({"-t", "rsa", "-b", "2048", "-m", "PKCS8"}, pass)}},
      {"ssh-keygen ecdsa 384 PKCS8 encrypted", {ssh({"-t", "ecdsa", "-b", "384", "-m", "PKCS8"}, pass)}},
      {"openssl ed25519 PKCS8", {{"openssl", "genpkey", "-algorithm", "ed25519", "-out", "{out}"}}},
      {"openssl ed25519 PKCS8 encrypted",
       {{"openssl", "genpkey", "-algorithm", "ed25519", "-aes-256-cbc", "-pass", pass_arg, "-out", "{out}"}}},
      {"openssl x25519 PKCS8", {{"openssl", "genpkey", "-algorithm", "x25519", "-out", "{out}"}}},
      {"openssl ed448 PKCS8", {{"openssl", "genpkey", "-algorithm", "ed448", "-out", "{out}"}}},
      {"openssl ec P-256 PKCS8",
       {{"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "{out}"}}},
      {"openssl rsa 2048 PKCS8",
       {{"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "{out}"}}},
      {"openssl rsa 4096 PKCS8 encrypted",
       {{"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096", "-aes-128-cbc",
         "-pass", pass_arg, "-out", "{out}"}}},
      {"openssl rsa 2048 PEM", {{"openssl", "genrsa", "-traditional", "-out", "{out}", "2048"}}},
      {"openssl rsa 2048 PEM encrypted",
       {{"openssl", "genrsa", "-traditional", "-aes128", "-passout", pass_arg, "-out", "{out}", "2048"}}},
      // With its parameters block before the key, as `ecparam -genkey`
      // writes it.
      {"openssl ec P-256 SEC1", {{"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-out", "{out}"}}},
      {"openssl ec P-384 SEC1 encrypted",
       {{"openssl", "ecparam", "-name", "secp384r1", "-genkey", "-noout", "-out", "plain.pem"},
        {"openssl", "ec", "-in", "plain.pem", "-aes256", "-passout", pass_arg, "-out", "{out}"}}},
  };
}

// The private key's armoured block in a key file (`openssl ecparam` writes
// a parameters block before it), through the end of its END line's armour;
// empty when there is none.
std::string PrivateKeyBlock(const std::string& file) {
  // Walks the armoured blocks until one is a private key: "BEGIN EC PARAMETERS" is passed over,
  // "BEGIN EC PRIVATE KEY" after it is taken.
  for (size_t begin = file.find("-----BEGIN"); begin != std::string::npos;
       begin = file.find("-----BEGIN", begin + 1)) {
    const size_t eol = file.find('\n', begin);
    // Only the BEGIN line is searched. If it has no line end, substr takes the rest of the file,
    // and the search for END below then finds nothing.
    if (file.substr(begin, eol - begin).find("PRIVATE KEY") == std::string::npos) continue;
    const size_t end_line = file.find("-----END", eol);
    if (end_line == std::string::npos) return "";
    // "-----END" is 8 characters long; starting after it skips the line's own leading dashes. For
    // "-----END PRIVATE KEY-----" the closing dashes are found at offset 20, and the 5 added below
    // bring the block to the full 25, without the newline.
    const size_t end = file.find("-----", end_line + 8);
    if (end == std::string::npos) return "";
    return file.substr(begin, end + 5 - begin);
  }
  return "";
}

base::Result<std::vector<GeneratedKey>> Generate() {
  TempDir dir("tarnwick-keys");
  std::vector<GeneratedKey> keys;
  int n = 0;
  for (const KeyRecipe& recipe : Recipes()) {
    // Every recipe gets its own file, key-1, key-2 and so on; ssh-keygen would ask before
    // overwriting an existing one.
    const std::string out = dir.File("key-" + std::to_string(++n));
    // Copied, since the placeholders are replaced in place and the recipe is const.
    for (std::vector<std::string> argv : recipe.commands) {
      for (std::string& arg : argv) {
        if (arg == "{out}") arg = out;
        // The intermediate file of a two-step recipe: the first command writes it and the second
        // reads it, both under the temporary folder.
        if (arg == "plain.pem") arg = dir.File(arg);
      }
      base::Result<std::string> program = proc::LookPath(argv[0]);
      // One missing program or failed command gives up the whole set, so callers never see a
      // partial list.
      if (!program.ok()) return base::Status::Wrap(program.status(), recipe.name);
      argv[0] = *program;
      std::string output;
      base::Status st = proc::Run(base::Context::Background(), argv, &output, std::chrono::minutes(2));
      if (!st.ok()) return base::Errorf("{}: {}: {}", recipe.name, st.message(), output);
    }
    std::string text = ReadFile(out);
    std::string block = PrivateKeyBlock(text);
    if (block.empty()) return base::Errorf("{}: no private key written: {}", recipe.name, text);
    keys.push_back({recipe.name, std::move(text), std::move(block)});
  }
  return keys;
}

// The keys file: for each key its name on a line, the length of its text
// in bytes on the next, then the text itself.
std::string Serialize(const std::vector<GeneratedKey>& keys) {
  std::string out;
  // No separator follows the text, because its length tells where the next name starts: a 5-byte
  // text "abcd\n" is stored as the name, "5", then those 5 bytes.
  for (const GeneratedKey& k : keys) out += k.name + "\n" + std::to_string(k.text.size()) + "\n" + k.text;
  return out;
}

base::Result<std::vector<GeneratedKey>> ReadKeysFile(const std::string& path) {
  // Binary, as the stored lengths count raw bytes.
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("cannot read the keys file {}", path);
  std::vector<GeneratedKey> keys;
  std::string name, length;
  while (std::getline(in, name)) {
    size_t size = 0;
    // The checks run in this order: at most 7 digits, and digits only, so stoul can neither throw
    // nor overflow; then the value itself. "1048576" is the largest accepted, while "1048577"
    // passes the digit checks and is refused by the last one.
    if (!std::getline(in, length) || length.empty() || length.size() > 7 ||
        length.find_first_not_of("0123456789") != std::string::npos ||
        (size = std::stoul(length)) > (1u << 20)) {
      return base::Errorf("{}: no length after the key {}", path, name);
    }
    std::string text(size, '\0');
    if (!in.read(text.data(), static_cast<std::streamsize>(size))) {
      return base::Errorf("{}: the key {} is cut short", path, name);
    }
    std::string block = PrivateKeyBlock(text);
    // Also catches a length of 0, whose empty text has no block.
    if (block.empty()) return base::Errorf("{}: the key {} holds no private key", path, name);
    // Moving `name` out is fine, since the next getline fills it afresh.
    keys.push_back({std::move(name), std::move(text), std::move(block)});
  }
  // Catches a file cut off between two keys, or made from a longer or shorter recipe list. Only
  // the count is compared, not the names.
  if (keys.size() != Recipes().size()) {
    return base::Errorf("{}: {} keys, not the {} made", path, keys.size(), Recipes().size());
  }
  return keys;
}

base::Result<std::vector<GeneratedKey>> MadeOrRead() {
  if (const char* file = std::getenv("TARNWICK_TEST_KEYS_FILE"); file != nullptr && *file != '\0') {
    return ReadKeysFile(file);
  }
  return Generate();
}

}  // namespace

// Both are needed, since the recipes use both.
bool HaveKeyTools() { return proc::LookPath("ssh-keygen").ok() && proc::LookPath("openssl").ok(); }

const base::Result<std::vector<GeneratedKey>>& GeneratedPrivateKeys() {
  // Built by the first caller while concurrent ones wait; a failure is kept as well and not
  // retried. It is never deleted, so the reference stays valid even during exit.
  static const auto* keys = new base::Result<std::vector<GeneratedKey>>(MadeOrRead());
  return *keys;
}

base::Status WriteGeneratedPrivateKeys(const std::string& path) {
  // Calls Generate rather than MadeOrRead, so the set is always made anew, even when the
  // environment names a keys file.
  base::Result<std::vector<GeneratedKey>> keys = Generate();
  if (!keys.ok()) return keys.status();
  const std::string text = Serialize(*keys);
  // Beside the final path, so that the rename stays within one file system and a reader finds
  // either the former file or the complete new one.
  const std::string partial = path + ".partial";
  {
    // The enclosing braces close the stream before the file is renamed.
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // A failed open or write leaves the stream in a failed state, so this one check covers them
    // too.
    if (!out.flush()) return base::Errorf("cannot write {}", partial);
  }
  if (std::rename(partial.c_str(), path.c_str()) != 0)
    return base::Errorf("cannot move {} to {}", partial, path);
  return base::Status::OK();
}

}  // namespace tarnwick::testutil
