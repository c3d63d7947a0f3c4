/*
 * Checks the S3 client from its pure helpers up to whole transfers. Encoding and addressing are
 * compared with tables of literal results. The client then talks to an in-process HTTP server
 * whose handlers play back canned XML or record the raw request, and last to an S3-compatible
 * server that checks signatures itself. In the tests with handlers, these are registered first,
 * then the server starts, and the client is built from the URL it reports. The handlers capture
 * locals of the test by reference, so what they record can be read once the client call has
 * returned.
 */
#include "internal/s3/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "internal/testutil/fake_server.h"
#include "internal/testutil/prereq.h"
#include "internal/testutil/s3fake.h"

namespace tarnwick::s3 {
namespace {

// Path and host style both sign with region "auto" here, which is why the signing test looks for
// "/auto/s3/" in the credential scope. The secret is a parameter so that a test can sign with a
// key the server does not hold while the access key id stays valid.
Config configFor(const std::string& endpoint, std::string secret = std::string(testutil::kS3FakeSecretKey)) {
  Config c;
  c.region = "auto";
  c.endpoint = endpoint;
  c.credentials.access_key_id = std::string(testutil::kS3FakeAccessKey);
  c.credentials.secret_access_key = std::move(secret);
  return c;
}

TEST(S3Encoding, URIEncodeAndCanonicalQuery) {
  const struct {
    const char* in;
    bool keep_slash;
    const char* out;
  } cases[] = {
      {"a~b_c-d.e09AZ", false, "a~b_c-d.e09AZ"},           {"dir#x/c d.jsonl", true, "dir%23x/c%20d.jsonl"},
      {"dir#x/c d.jsonl", false, "dir%23x%2Fc%20d.jsonl"}, {"x+y/z=", false, "x%2By%2Fz%3D"},
      {"\xc3\xa9?&%", false, "%C3%A9%3F%26%25"},           {"", false, ""},
  };
  // Encoding works on bytes, not characters: the two UTF-8 bytes c3 a9 of one letter become
  // "%C3%A9". A '%' in the input is encoded like any other byte, giving "%25", so text that is
  // already encoded would be encoded twice.
  for (const auto& c : cases) EXPECT_EQ(URIEncode(c.in, c.keep_slash), c.out) << c.in;

  // Sorted by name, names and values encoded: a continuation token holds
  // '+', '/' and '='.
  EXPECT_EQ(
      CanonicalQuery(
          {{"prefix", "a b/"}, {"list-type", "2"}, {"continuation-token", "x+y/z="}, {"max-keys", "2"}}),
      "continuation-token=x%2By%2Fz%3D&list-type=2&max-keys=2&prefix=a%20b%2F");
  // An empty value keeps its '=', as the canonical form requires; a bare "prefix" would be signed
  // differently by the service.
  EXPECT_EQ(CanonicalQuery({{"prefix", ""}, {"list-type", "2"}}), "list-type=2&prefix=");
  EXPECT_EQ(CanonicalQuery({}), "");
}

TEST(S3Addressing, PathStyleAndVirtualHostedURLs) {
  const struct {
    const char* endpoint;
    const char* region;
    const char* bucket;
    const char* key;
    const char* url;
  } cases[] = {
      {"http://127.0.0.1:4568", "auto", "bkt", "a b#c.jsonl", "http://127.0.0.1:4568/bkt/a%20b%23c.jsonl"},
      {"http://[::1]:9000", "auto", "bkt", "k", "http://[::1]:9000/bkt/k"},
      {"", "us-east-1", "team-logs", "claude/x.jsonl",
       "https://team-logs.s3.us-east-1.amazonaws.com/claude/x.jsonl"},
      {"https://fly.storage.tigris.dev", "auto", "logs", "p/q", "https://logs.fly.storage.tigris.dev/p/q"},
      // A dotted bucket over TLS, upper case, too short, '_': no DNS name.
      {"https://fly.storage.tigris.dev", "auto", "my.logs", "k", "https://fly.storage.tigris.dev/my.logs/k"},
      {"http://minio.local:9000/base/", "auto", "Logs", "k", "http://minio.local:9000/base/Logs/k"},
      {"http://minio.local:9000", "auto", "ab", "k", "http://minio.local:9000/ab/k"},
      {"minio.local", "auto", "a_b", "k", "https://minio.local/a_b/k"},
      // A dotted bucket without TLS may be a host name.
      {"http://minio.local", "auto", "my.logs", "k", "http://my.logs.minio.local/k"},
      {"http://minio.local", "auto", "bkt", "", "http://bkt.minio.local/"},
  };
  // The row with an empty endpoint gets the AWS host built from the region, and "minio.local"
  // without a scheme becomes https. A base path such as "/base/" stays in front of the bucket
  // without doubling the slash.
  for (const auto& c : cases) {
    Config cfg;
    cfg.endpoint = c.endpoint;
    cfg.region = c.region;
    EXPECT_EQ(RequestURL(cfg, c.bucket, c.key, ""), c.url) << c.endpoint << " " << c.bucket;
  }
  EXPECT_TRUE(UsePathStyle("10.0.0.1", false, "bucket"));
  // Four leading numbers do not make an address: the whole host must be one, or a wildcard DNS
  // name like this would lose its sub-domains.
  EXPECT_FALSE(UsePathStyle("10.0.0.1.nip.io", false, "bucket"));
  // From here on the host is an ordinary name, so the bucket alone decides: one that looks like an
  // IP address, has an empty label or starts with '-' cannot be a DNS label sequence.
  EXPECT_TRUE(UsePathStyle("s3.example.com", false, "192.168.1.1"));
  EXPECT_TRUE(UsePathStyle("s3.example.com", false, "a..b"));
  EXPECT_TRUE(UsePathStyle("s3.example.com", false, "-ab"));
  // The two sides of the length limit: 64 characters are one too many for a DNS label, 63 still
  // fit.
  EXPECT_TRUE(UsePathStyle("s3.example.com", false, std::string(64, 'a')));
  EXPECT_FALSE(UsePathStyle("s3.example.com", false, std::string(63, 'a')));
}

// The fake answers with what the test sets and records each request.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> targets;
  std::vector<std::string> authorizations;
  std::vector<std::string> payload_hashes;
  void Record(const httplib::Request& req) {
    // The server runs handlers on threads of its own, so the three vectors are appended to under
    // the lock. They grow together, which lets index i stand for the same request in each.
    std::lock_guard<std::mutex> lock(mu);
    // The raw target, as it was signed (httplib decodes the query).
    targets.push_back(req.target);
    authorizations.push_back(req.get_header_value("Authorization"));
    payload_hashes.push_back(req.get_header_value("x-amz-content-sha256"));
  }
};

// The braces mark places that page() fills in. The ETag's quotes are written as XML entities, so
// the expected value "\"abc\"" is reached only if the client decodes them.
constexpr char kPage[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>bkt</Name>"
    "<IsTruncated>{truncated}</IsTruncated>{token}"
    "<Contents><Key>{key}</Key><LastModified>2024-01-01T00:00:00.000Z</LastModified>"
    "<ETag>&quot;abc&quot;</ETag><Size>10</Size></Contents></ListBucketResult>";

// Builds a listing page with a single object. Token and key go into the XML unescaped, so callers
// must pass text without '<' or '&'.
std::string page(bool truncated, const std::string& token, const std::string& key) {
  std::string s = kPage;
  auto put = [&](const std::string& name, const std::string& value) {
    // Replaces the first occurrence only. A name that is not in the template would make find()
    // return npos and replace() throw std::out_of_range.
    s.replace(s.find(name), name.size(), value);
  };
  put("{truncated}", truncated ? "true" : "false");
  // Without a token the whole element is left out, as on the last page of a real listing, rather
  // than sent empty.
  put("{token}", token.empty() ? "" : "<NextContinuationToken>" + token + "</NextContinuationToken>");
  put("{key}", key);
  return s;
}

TEST(S3Client, SignsASortedEncodedQueryAndFollowsContinuationTokens) {
  testutil::FakeServer fake;
  Recorder rec;
  fake.server().Get("/bkt", [&](const httplib::Request& req, httplib::Response& res) {
    rec.Record(req);
    // The first request carries no token, so its presence tells the two pages apart without a
    // counter in the handler.
    const bool second = req.has_param("continuation-token");
    res.set_content(second ? page(false, "", "p/two.jsonl") : page(true, "x+y/z=", "p/one.jsonl"),
                    "application/xml");
  });
  ASSERT_TRUE(fake.Start());
  // The 2 is max_keys and must show up as "max-keys=2" in both queries. The fake ignores it and
  // sends one object per page.
  Client client(configFor(fake.Url("")), ClientOptions{2});
  base::Result<std::vector<Object>> listed = client.ListObjects(base::Context::Background(), "bkt", "p/");
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].key, "p/one.jsonl");
  EXPECT_EQ((*listed)[1].key, "p/two.jsonl");
  EXPECT_EQ((*listed)[0].size, 10);
  EXPECT_EQ((*listed)[0].etag, "\"abc\"");
  // 2024-01-01T00:00:00Z is 1704067200 seconds after the epoch, here in nanoseconds.
  EXPECT_EQ((*listed)[0].last_modified.UnixNanos(), 1704067200000000000LL);
  ASSERT_EQ(rec.targets.size(), 2u);
  EXPECT_EQ(rec.targets[0], "/bkt?list-type=2&max-keys=2&prefix=p%2F");
  // The token sorts before "list-type", so it leads the query although it is added only for the
  // second page. "x+y/z=" must be encoded exactly once: a raw '+' could be read as a space, and a
  // second pass would turn "%2B" into "%252B".
  EXPECT_EQ(rec.targets[1], "/bkt?continuation-token=x%2By%2Fz%3D&list-type=2&max-keys=2&prefix=p%2F");
  for (size_t i = 0; i < 2; ++i) {
    // rfind() with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(rec.authorizations[i].rfind("AWS4-HMAC-SHA256 Credential=S3RVER/", 0), 0u)
        << rec.authorizations[i];
    EXPECT_NE(rec.authorizations[i].find("/auto/s3/aws4_request"), std::string::npos);
    // The header's name appears in the Authorization value only if it is among the signed headers,
    // so this shows that the payload marker checked next is covered by the signature.
    EXPECT_NE(rec.authorizations[i].find("x-amz-content-sha256"), std::string::npos);
    EXPECT_EQ(rec.payload_hashes[i], "UNSIGNED-PAYLOAD");
  }
}

// Every answer claims to be truncated and hands out the same token, so a client that merely
// followed tokens would loop for ever.
TEST(S3Client, ARepeatedContinuationTokenEndsTheListingWithAnError) {
  testutil::FakeServer fake;
  fake.server().Get("/bkt", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(page(true, "same", "k.jsonl"), "application/xml");
  });
  ASSERT_TRUE(fake.Start());
  Client client(configFor(fake.Url("")));
  base::Result<std::vector<Object>> listed = client.ListObjects(base::Context::Background(), "bkt", "");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.status().message(), "ListObjectsV2: the service repeated a continuation token");
  // The first answer introduces the token, the second request sends it and gets it back, and the
  // listing stops there. A third request would mean the repeat was noticed too late.
  EXPECT_EQ(fake.requests(), 2);
}

// The fake echoes the request's signature inside the error document, as the real service does, so
// the client must pick out Code and Message instead of quoting the body.
TEST(S3Client, FailuresNameTheServiceErrorButNeverTheSecretOrSignature) {
  const std::string secret = "wJalrXUtnFEMI-very-secret";
  testutil::FakeServer fake;
  std::string authorization;
  fake.server().Get("/bkt", [&](const httplib::Request& req, httplib::Response& res) {
    authorization = req.get_header_value("Authorization");
    res.status = 403;
    res.set_content(
        "<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we "
        "calculated does not match the signature you provided.</Message><SignatureProvided>" +
            authorization.substr(authorization.rfind('=') + 1) + "</SignatureProvided></Error>",
        "application/xml");
  });
  fake.server().Get("/bkt/short.jsonl", [&](const httplib::Request&, httplib::Response& res) {
    // Five bytes of an announced hundred, then the connection ends.
    res.set_content_provider(100, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("short", 5);
      // Returning false aborts the response, leaving 95 announced bytes unsent.
      return false;
    });
  });
  ASSERT_TRUE(fake.Start());
  Client client(configFor(fake.Url(""), secret));
  base::Result<std::vector<Object>> listed = client.ListObjects(base::Context::Background(), "bkt", "");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(
      listed.status().message(),
      "ListObjectsV2: StatusCode: 403, api error SignatureDoesNotMatch: The request signature we calculated "
      "does not match the signature you provided.");
  // If the handler had never run, the signature taken below would be meaningless and the searches
  // for it would prove nothing.
  ASSERT_FALSE(authorization.empty());
  const std::string signature = authorization.substr(authorization.rfind('=') + 1);
  EXPECT_EQ(listed.status().message().find(signature), std::string::npos);
  EXPECT_EQ(listed.status().message().find(secret), std::string::npos);

  std::string body;
  base::Status got =
      client.GetObject(base::Context::Background(), "bkt", "short.jsonl", [&](std::string_view c) {
        body.append(c);
        return base::Status::OK();
      });
  EXPECT_FALSE(got.ok()) << "a truncated body must not count as the object";
  // The sink may have seen the five bytes before the failure was known, so a caller has to discard
  // what it collected when the status is not OK.
  EXPECT_LE(body.size(), 5u);

  // No handler matches this key, so the server answers 404. A HEAD response has no body, hence the
  // error code "NotFound" has to come from the status alone.
  base::Result<Object> head = client.HeadObject(base::Context::Background(), "bkt", "missing.jsonl");
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.status().message(), "HeadObject: StatusCode: 404, api error NotFound");

  Config no_credentials = configFor(fake.Url(""));
  no_credentials.credentials = {};
  listed = Client(no_credentials).ListObjects(base::Context::Background(), "bkt", "");
  ASSERT_FALSE(listed.ok());
  EXPECT_NE(listed.status().message().find("no AWS credentials"), std::string::npos);
}

// Runs listing, metadata and bodies end to end, with the server computing the signatures
// independently of the client.
TEST(S3Client, AgainstAnS3CompatibleServer) {
  TW_REQUIRE_PREREQ(testutil::S3FakeAvailable(), "the S3 fake is not installed (run scripts/setup)");
  base::Result<std::unique_ptr<testutil::S3Fake>> fake = testutil::S3Fake::Start();
  ASSERT_TRUE(fake.ok()) << fake.status().message();
  testutil::S3Fake& s3 = **fake;
  ASSERT_TRUE(s3.CreateBucket("bkt").ok());
  // Keys that need escaping, seven of them so that pages of two carry
  // continuation tokens.
  const std::vector<std::string> keys = {"p/a b.jsonl", "p/c#d.jsonl", "p/e+f=g.jsonl",   "p/sub/h.jsonl",
                                         "p/i%j.jsonl", "p/k~l.jsonl", "p/\xc3\xa9.jsonl"};
  for (const std::string& key : keys) ASSERT_TRUE(s3.PutObject("bkt", key, "body of " + key).ok()) << key;
  // Lies outside the prefix "p/" and must not turn up in the listing.
  ASSERT_TRUE(s3.PutObject("bkt", "q/other.jsonl", "x").ok());

  Client client(configFor(s3.Endpoint()), ClientOptions{2});
  base::Result<std::vector<Object>> listed = client.ListObjects(base::Context::Background(), "bkt", "p/");
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  // Compared as a set because the keys above are not written in listing order: "p/sub/h.jsonl"
  // stands before "p/i%j.jsonl".
  std::set<std::string> got;
  for (const Object& o : *listed) {
    got.insert(o.key);
    // Sizes count bytes: "body of p/a b.jsonl" is 8 + 11 = 19, and the accented letter in the last
    // key counts as two.
    EXPECT_EQ(o.size, static_cast<int64_t>(std::string("body of " + o.key).size())) << o.key;
    EXPECT_FALSE(o.last_modified.IsZero());
  }
  EXPECT_EQ(got, std::set<std::string>(keys.begin(), keys.end()));

  for (const std::string& key : keys) {
    // Each key now travels in the URL path. A '#' or '%' left unencoded there would address
    // another object or break the signature.
    base::Result<Object> head = client.HeadObject(base::Context::Background(), "bkt", key);
    ASSERT_TRUE(head.ok()) << key << ": " << head.status().message();
    EXPECT_EQ(head->size, static_cast<int64_t>(("body of " + key).size()));
    EXPECT_EQ(head->etag.front(), '"');
    std::string body;
    base::Status st = client.GetObject(base::Context::Background(), "bkt", key, [&](std::string_view c) {
      body.append(c);
      return base::Status::OK();
    });
    ASSERT_TRUE(st.ok()) << key << ": " << st.message();
    EXPECT_EQ(body, "body of " + key);
  }

  // The access key id is still known to the server, so the failure comes from comparing signatures
  // and not from an unknown user.
  Client wrong(configFor(s3.Endpoint(), "not-the-secret"));
  listed = wrong.ListObjects(base::Context::Background(), "bkt", "p/");
  ASSERT_FALSE(listed.ok());
  EXPECT_NE(listed.status().message().find("403, api error SignatureDoesNotMatch"), std::string::npos)
      << listed.status().message();
  EXPECT_EQ(listed.status().message().find("not-the-secret"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::s3
