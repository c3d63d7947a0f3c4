#include "internal/testutil/secret_samples.h"

namespace tarnwick::testutil {

namespace {

constexpr std::string_view kUpper32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string SampleChars::Chars(std::string_view alphabet, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    out.push_back(alphabet[(state_ >> 33) % alphabet.size()]);
  }
  return out;
}

std::vector<SecretSample> SecretSamples() {
  SampleChars g(74);
  std::vector<SecretSample> out;
  auto add = [&](std::string rule, std::string secret, const std::string& before, const std::string& after) {
    std::string line = before + secret + after;
    out.push_back({std::move(rule), std::move(secret), std::move(line), before + "<REDACTED>" + after});
  };
  add("aws-access-key-id", "AK" + std::string("IA") + g.Chars(kUpper32, 16), "export AWS_ACCESS_KEY_ID=", "");
  add("github-token", "gh" + std::string("p_") + g.Chars(kAlnum, 36), "gh auth login --with-token <<< ", "");
  add("openai-api-key",
      "sk-" + std::string("proj-") + g.Chars(kUrlSafe, 40) + "T3Blbk" + "FJ" + g.Chars(kUrlSafe, 40),
      "OPENAI_API_KEY=", " python run.py");
  add("npm-access-token", "np" + std::string("m_") + g.Chars(kAlnum, 36),
      "//registry.npmjs.org/:_authToken=", "");
  add("sendgrid-api-key", "S" + std::string("G.") + g.Chars(kUrlSafe, 22) + "." + g.Chars(kUrlSafe, 43),
      "curl -H 'Authorization: Bearer ", "' https://api.sendgrid.com/v3/mail/send");
  add("digitalocean-token", "do" + std::string("p_v1_") + g.Chars(kHex, 64), "doctl auth init -t ", "");
  add("shopify-token", "shp" + std::string("at_") + g.Chars(kHex, 32), "X-Shopify-Access-Token: ", "");
  add("pypi-upload-token", "py" + std::string("pi-") + "AgEIcHlwaS5vcmc" + g.Chars(kUrlSafe, 80),
      "twine upload -p ", " dist/*");
  add("quoted-password", g.Chars(kAlnum, 10) + "&!", "db:\n  password: \"", "\"\n");
  add("authorization-header", g.Chars(kAlnum, 40), "curl -H \"Authorization: Bearer ",
      "\" https://api.example.com/v1/items");
  add("openai-api-key", "sk-" + std::string("proj-") + g.Chars(kUrlSafe, 48), "export OPENAI_API_KEY=", "");
  // Passwords inside the words that name them, which stay readable.
  add("curl-user-password", g.Chars(kAlnum, 14), "curl -u admin:", " https://api.example.test/v1/items");
  add("curl-user-password", g.Chars(kAlnum, 11) + "#",
      "curl -s --user=deploy:", " -X POST https://ci.example.test/hook");
  add("connection-url-password", g.Chars(kAlnum, 16),
      "git clone https://deploy:", "@git.example.test/team/app.git");
  add("connection-url-password", g.Chars(kAlnum, 20), "REDIS_URL=redis://:", "@cache.internal:6379/0");
  add("authorization-header", g.Chars(kHex, 40), "curl -H \"Authorization: token ",
      "\" https://api.github.example/user");
  // A tool's JSON input, where a line break is the escape "\n".
  add("connection-url-password", g.Chars(kAlnum, 18), R"({"command":"echo ready\nmysql://app:)",
      R"(@db.internal:3306/shop"})");
  add("connection-url-password", g.Chars(kAlnum, 18), R"({"command":"cat notes.txt\nmongodb+srv://svc:)",
      R"(@cluster0.example.net/app\n"})");
  add("github-token", "gh" + std::string("p_") + g.Chars(kAlnum, 36),
      R"({"file_path":"/srv/app/.tokens","content":"# deploy\n)", R"(\n"})");
  // A private key cut short before its END line: masked from its BEGIN
  // line to the end.
  add("private-key",
      "-----BEGIN RSA " + std::string("PRIVATE KEY-----\nMIIEow") + g.Chars(kB64, 58) + "\n" +
          g.Chars(kB64, 40),
      "the deploy key:\n", "");
  // A PuTTY key file: its private lines.
  add("putty-private-key", "AAAAI" + g.Chars(kB64, 43),
      "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: deploy@ci\nPublic-Lines: 2\n"
      "AAAAC3NzaC1lZDI1NTE5AAAAI" +
          g.Chars(kB64, 39) + "\n" + g.Chars(kB64, 3) + "=\nPrivate-Lines: 1\n",
      "\nPrivate-MAC: " + g.Chars(kHex, 64) + "\n");
  return out;
}

}  // namespace tarnwick::testutil
