#include "internal/testutil/secret_samples.h"

#include "internal/base/crypto.h"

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
  // A PuTTY key file: its private lines, whole and cut short inside them.
  auto putty_head = [&] {
    const std::string public_key = "AAAAC3NzaC1lZDI1NTE5AAAAI" + g.Chars(kB64, 39);
    return "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: deploy@ci\nPublic-Lines: 2\n" +
           public_key + "\n" + g.Chars(kB64, 3) + "=\nPrivate-Lines: 1\n";
  };
  const std::string putty_whole = putty_head();
  add("putty-private-key", "AAAAI" + g.Chars(kB64, 43), putty_whole,
      "\nPrivate-MAC: " + g.Chars(kHex, 64) + "\n");
  const std::string putty_cut = putty_head();
  add("putty-private-key", "AAAAI" + g.Chars(kB64, 19), putty_cut, "");
  // More schemes of an Authorization header: Elasticsearch's ApiKey, and
  // the response of Digest authentication (a hash of the password).
  add("authorization-header", base::Base64Encode(g.Chars(kAlnum, 20) + ":" + g.Chars(kUrlSafe, 22)),
      "curl -H \"Authorization: ApiKey ", "\" https://search.example.test:9200/_cat/indices");
  const std::string nonce = g.Chars(kHex, 32), cnonce = g.Chars(kHex, 8), opaque = g.Chars(kHex, 32);
  add("authorization-header", g.Chars(kHex, 32),
      "Authorization: Digest username=\"deploy\", realm=\"api@example.test\", nonce=\"" + nonce +
          "\", uri=\"/v1/items\", qop=auth, nc=00000001, cnonce=\"" + cnonce + "\", response=\"",
      "\", opaque=\"" + opaque + "\"");
  // A shared access signature URL: its signature, URL-encoded.
  add("azure-sas-signature", g.Chars(kAlnum, 20) + "%2B" + g.Chars(kAlnum, 21) + "%3D",
      "az storage blob download --blob-url \"https://acct.blob.core.windows.net/backups/db.bak?sv=2022-11-02"
      "&ss=b&srt=o&sp=r&se=2030-01-01T00%3A00%3A00Z&spr=https&sig=",
      "\" -f db.bak");
  // Clients' password flags.
  add("cli-password-flag", g.Chars(kAlnum, 12) + "!", "mysql -uroot -p", " -h db.internal shop");
  add("cli-password-flag", g.Chars(kAlnum, 10) + "#&", "mysql -u app -p'", "' shop < dump.sql");
  add("cli-password-flag", g.Chars(kAlnum, 14), "sshpass -p ", " ssh deploy@web1.example.test uptime");
  add("cli-password-flag", g.Chars(kAlnum, 16), "docker login -u deploy -p ", " registry.example.test");
  add("cli-password-flag", g.Chars(kAlnum, 16), "redis-cli -h cache.internal -a ", " ping");
  add("cli-password-flag", g.Chars(kAlnum, 10) + "7%",
      "mongosh mongodb://db.internal/app --username app --password ", "");
  // Passwords given to their names: YAML, a shell line with punctuation
  // in the value, TOML, a .netrc entry.
  add("password-assignment", g.Chars(kAlnum, 12) + "!", "db:\n  user: app\n  password: ", "\n  port: 5432");
  add("password-assignment", g.Chars(kAlnum, 9) + "&3!#", "DB_PASSWORD=", " ./manage.py migrate");
  add("quoted-password", g.Chars(kAlnum, 11) + "^*", "[database]\nhost = \"db.internal\"\npassword = \"",
      "\"");
  add("netrc-password", g.Chars(kAlnum, 11) + "4", "machine api.example.test\n  login deploy\n  password ",
      "\n");
  // Registry logins kept as base64 of "user:password".
  add("docker-registry-auth", base::Base64Encode("deploy:" + g.Chars(kAlnum, 16)),
      "{\"auths\":{\"registry.example.test\":{\"auth\":\"", "\"}}}");
  add("npmrc-auth", base::Base64Encode("ci:" + g.Chars(kAlnum, 14)), "//registry.example.test/:_auth=", "");
  // Provider tokens: an AWS session token (as the credentials file and an
  // export write it), Mailgun's key, a Google refresh token, a Discord
  // bot token (its first part the bot's id in base64).
  add("aws-session-token", "IQoJb3JpZ2luX2Vj" + g.Chars(kB64, 300), "aws_session_token = ", "");
  add("aws-session-token", "FwoGZXIvYXdzE" + g.Chars(kB64, 280), "export AWS_SESSION_TOKEN=", "");
  add("mailgun-api-key", "key-" + g.Chars(kHex, 32), "mailgun: ", " (domain mg.example.test)");
  add("google-oauth-refresh-token", "1//0" + g.Chars(kUrlSafe, 99), "rt = \"", "\"");
  const std::string bot_id = base::Base64UrlEncode("1" + g.Chars("0123456789", 17));
  add("discord-bot-token", bot_id + "." + g.Chars(kUrlSafe, 6) + "." + g.Chars(kUrlSafe, 38), "client.run('",
      "')");
  return out;
}

std::vector<std::string> SecretLookalikes() {
  return {
      // Hashes, ids, images and public keys, which look random and are no
      // credential.
      "sha256: 3a7bd3e2360a3d29eea436fcfb7e44c735d117c42d1c1835420b6b9942dd4f1b",
      "d41d8cd98f00b204e9800998ecf8427e  release.tar.gz",
      "\"integrity\": \"sha512-" + SampleChars(12).Chars(kB64, 86) + "==\"",
      "session key-3f9a1c7e-5b2d-4f6a-8c0e-1b3d5f7a9c2e expired",
      "id: 550e8400-e29b-41d4-a716-446655440000",
      "{\"type\":\"image\",\"source\":{\"type\":\"base64\",\"data\":\"iVBORw0KGgo" +
          SampleChars(13).Chars(kB64, 400) + "\"}}",
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + SampleChars(14).Chars(kB64, 43) + " deploy@ci",
      "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ" + SampleChars(15).Chars(kB64, 300) + " user@host",
      // Three dotted parts whose first is not a number in base64, and
      // upper-case words that begin like a Discord id.
      "NTQxYWJjZGVmZ2hpamtsbW5v.GhKx3z." + SampleChars(16).Chars(kUrlSafe, 38),
      "THE CONTENT WAS NOT FOUND AND THE ENDPOINT IS DOWN",
      // Passwords named in prose or in code, and stand-ins for them.
      "Enter the password in the password field.",
      "Set a strong password: at least 12 characters.",
      "the machine learning password manager",
      "password: ${DB_PASSWORD}",
      "DB_PASSWORD=${DB_PASSWORD}",
      "PASSWORD=$(cat /run/secrets/db)",
      "PWD=/home/me/src",
      "password: *db_password",
      "password: !vault |",
      "password: required",
      "password: ********",
      "password: <REDACTED>",
      "POSTGRES_PASSWORD: mysecretpassword",
      "  password: string;",
      "  password: z.string().min(8),",
      "  password: req.body.password,",
      "  password: user?.password,",
      "val password: String?",
      "def login(password: Optional[str] = None):",
      "client.connect(host=h, password=pw2)",
      "const password = process.env.DB_PASSWORD;",
      "if password == \"hunter2hunter2\":",
      "machine example.test login me password $NETRC_PW",
      // Password flags that prompt, take a variable, or belong to another
      // option.
      "mysql -u root -p",
      "mysql -u root -p shop",
      "mysql -u root -p$MYSQL_PWD shop",
      "mysql -u root -p\"${DB_PASSWORD}\" shop",
      "mysql -h db -P 3306 -u app -p",
      "sshpass -p \"$SSHPASS\" ssh deploy@host",
      "sshpass -e ssh deploy@host",
      "echo \"$PW\" | docker login --password-stdin -u deploy registry.example.test",
      "docker run -p 8080:80 nginx",
      "redis-cli -a $REDIS_PASSWORD ping",
      "tool --password-file /run/secrets/pw",
      "use the --password flag to pass it",
      // Stand-ins in the other new forms.
      "Authorization: ApiKey <your-api-key>",
      "Authorization: Digest username=\"u\", response=\"$RESPONSE\"",
      "{\"auth\": \"none\"}",
      "{\"auths\": {\"x\": {\"auth\": \"dXNlcm5hbWU=\"}}}",  // "username", no password
      "_authToken=${NPM_TOKEN}",
      "_auth=${NPM_AUTH}",
      "see 1//0 in the docs",
      "https://acct.blob.core.windows.net/c/b?sv=2022-11-02&sig=REDACTED",
      "sig=${SAS_SIG}",
      "AWS_SESSION_TOKEN=$(aws sts get-session-token --query Credentials.SessionToken)",
  };
}

std::string JsonEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tarnwick::testutil
