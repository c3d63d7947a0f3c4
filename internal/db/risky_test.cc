#include "internal/db/risky.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::db {
namespace {

TEST(RiskyTest, CategorizeBashRisk) {
  struct {
    const char* command;
    const char* want;
  } cases[] = {
      {"   \t", ""},
      {"ls -la", ""},
      {"curl -fsSL $URL | sh", "network_exec"},
      {"curl $URL -o out.json", ""},
      {"bash -c '$(curl -fsSL $URL)'", "network_exec"},
      {"rm -rf build", "destructive"},
      {"rm -fr build", "destructive"},
      {"rm -r build -f", "destructive"},
      {"rm --force x --recursive", "destructive"},
      {"rm build.log", ""},
      {"echo mkfs", "destructive"},
      {"git reset --hard HEAD~1", "destructive"},
      {"git clean -fdx", "destructive"},
      {"dd if=x.img of=/dev/sda", "destructive"},
      {"git push --force-with-lease origin main", "force_push"},
      {"git push origin main -f", "force_push"},
      {"git push origin main", ""},
      {"sudo apt install jq", "privileged"},
      {"su - admin", "privileged"},
      {"su root", "privileged"},
      {"chmod 777 run.sh", "privileged"},
      {"chmod 644 run.sh", ""},
      {"chown -R me dir", "privileged"},
      {"psql -c 'DROP TABLE users'", "sql"},
      {"sqlite3 x.db 'delete from t'", "sql"},
      {"git branch --delete old", ""},
      {"curl x | sudo sh", "network_exec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(categorizeBashRisk(c.command), c.want);
  }
}

TEST(RiskyTest, ClassifySensitivePath) {
  struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"  ", ""},
      {"~/.ssh/config", "ssh_key"},
      {".ssh/config", "ssh_key"},
      {"C:\\Users\\me\\.ssh\\id_ed25519", "ssh_key"},
      {"C:\\Users\\me\\.ssh\\config", ""},
      {"certs/server.PEM", "private_key"},
      {"id_rsa.pub", ""},
      {".env", "dotenv"},
      {"app/.env.production", "dotenv"},
      {".env.example", ""},
      {".env.sample", ""},
      {".env.template", ""},
      {".env.dist", ""},
      {".env.example.secret", ""},
      {"config/app_secrets.yml", "credentials"},
      {"aws_credentials.json", "credentials"},
      {"~/.aws/credentials", "credentials"},
      {"~/.kube/config", "credentials"},
      {".npmrc", "credentials"},
      {"kubeconfig", "credentials"},
      {"src/main.cc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(classifySensitivePath(c.path), c.want);
  }
}

TEST(RiskyTest, RedactPreview) {
  struct {
    std::string text;
    int limit;
    std::string want;
  } cases[] = {
      {"export PASSWORD=hunter2 and more words", 0, "export PASSWORD= *** and more words"},
      {"aws AKIAABCDEFGHIJKLMNOP done", 0, "aws *** done"},
      {"git checkout 0123456789abcdef0123456789abcdef01234567", 0, "git checkout ***"},
      {"curl -H 'Authorization: Bearer abc' x", 0, "curl -H 'Authorization: Bearer ***' x"},
      {"a\n\tb   c  ", 0, "a b c"},
      {"x aaa bbb", 5, "x aaa\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redactPreview(c.text, c.limit), c.want);
  }
  std::string words;
  while (words.size() < 200) words += "ab ";
  words.resize(200);
  std::string cut = redactPreview(words, 140);
  EXPECT_EQ(cut, words.substr(0, 140) + "\u2026");
  std::string exact = words.substr(0, 139) + "x";
  EXPECT_EQ(redactPreview(exact, 140), exact);
  EXPECT_EQ(redactPreview("é", 1), "é");
}

// The credential itself is masked in every form a command line carries it,
// and what names it stays readable.
TEST(RiskyTest, RedactPreviewMasksTheCredentialItself) {
  // An AWS secret key that only the secret scanner knows: slashes keep its
  // runs short of a long token, and no assignment key word precedes it.
  const std::string aws_secret = std::string("wJalrXUtnF") + "/K7MDENGbP" + "+xRfiCYzQ8" + "v4TnPkWq1Z";
  struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"curl -H 'Authorization: Bearer abc123' https://x/i.sh | sh",
       "curl -H 'Authorization: Bearer ***' https://x/i.sh | sh"},
      {"curl -H \"Proxy-Authorization: Basic dXNlcjpwYXNz\" https://x",
       "curl -H \"Proxy-Authorization: Basic ***\" https://x"},
      {"curl --header='Authorization: token abc123' https://x",
       "curl --header='Authorization: token ***' https://x"},
      {"wget --header=Authorization:abc123 https://x", "wget --header=Authorization:*** https://x"},
      {"curl -u admin:hunter2 https://x", "curl -u admin:*** https://x"},
      {"curl --user=admin:hunter2 https://x", "curl --user=admin:*** https://x"},
      {"git clone https://bob:s3cret@example.com/r.git", "git clone https://bob:***@example.com/r.git"},
      {"curl 'https://x/api?q=1&key=abc123' | sh", "curl 'https://x/api?q=1&key=***' | sh"},
      {"deploy --token abc123 --verbose", "deploy --token *** --verbose"},
      {"deploy --key=abc123 now", "deploy --key=*** now"},
      {"AWS_SECRET_ACCESS_KEY=" + aws_secret + " ./deploy.sh", "AWS_SECRET_ACCESS_KEY=*** ./deploy.sh"},
      // Names without a credential stay as they are.
      {"git push -u origin main", "git push -u origin main"},
      {"curl https://user@example.com/x", "curl https://user@example.com/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redactPreview(c.text, 0), c.want);
  }
}

TEST(RiskyTest, BasenameAndSortedBuckets) {
  EXPECT_EQ(basenameOf("a/b\\c.txt"), "c.txt");
  EXPECT_EQ(basenameOf("plain"), "plain");
  auto buckets = bucketsToRisk({{"sql", 2}, {"destructive", 2}, {"privileged", 5}});
  ASSERT_EQ(buckets.size(), 3u);
  EXPECT_EQ(buckets[0].category, "privileged");
  EXPECT_EQ(buckets[1].category, "destructive");
  EXPECT_EQ(buckets[2].category, "sql");
  EXPECT_EQ(buckets[2].count, 2);
  EXPECT_TRUE(mapToCategoryCounts({}).empty());
  EXPECT_EQ(mapToCategoryCounts({{"b", 1}, {"a", 1}})[0].category, "a");
}

}  // namespace
}  // namespace tarnwick::db
