#include "internal/testutil/secret_samples.h"

namespace tarnwick::testutil {

namespace {

constexpr std::string_view kUpper32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
constexpr std::string_view kHex = "0123456789abcdef";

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
    out.push_back({std::move(rule), std::move(secret), std::move(line)});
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
  return out;
}

}  // namespace tarnwick::testutil
