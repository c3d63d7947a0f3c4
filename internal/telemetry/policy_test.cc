/*
 * Pins down what the privacy rules let out, from the smallest unit to the largest: a value, an
 * installation ID, the common properties, a queued message, the JSON body of a batch and the HTTP
 * call that carries it. At message level one bad property refuses the whole message, while the
 * wire filter cuts out the bad parts and lets the rest go. The transport test puts a recording
 * transport beneath the filter and reads back what would have gone out.
 */
#include "internal/telemetry/policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/telemetry/client.h"
#include "internal/telemetry/telemetry.h"

namespace tarnwick::telemetry {
namespace {

using json = nlohmann::json;

// Version 4 shows in the third group, which starts with 4 (469f), and the standard variant in the
// fourth, which must start with 8, 9, a or b (a165).
constexpr char kInstallationID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The integers are cast because Value keeps the exact type and the rule depends on it: int8_t{1}
// is refused while int32_t{5} passes. 1 << 63 is one more than the largest int64_t, so a check
// made through a signed type would see it as negative.
TEST(SafeValueTest, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Value v;
    bool safe;
  } cases[] = {
      {"bool", true, true},
      {"int64 zero", int64_t{0}, true},
      {"int64 negative", int64_t{-1}, false},
      {"int32 negative", int32_t{-5}, false},
      {"int32", int32_t{5}, true},
      {"uint64", uint64_t{1} << 63, true},
      {"uint32", uint32_t{7}, true},
      {"int8", int8_t{1}, false},
      {"int16", int16_t{1}, false},
      {"uint8", uint8_t{1}, false},
      {"uint16", uint16_t{1}, false},
      {"double", 1.5, true},
      {"float", 2.5f, true},
      {"negative double", -0.5, false},
      {"NaN", std::nan(""), false},
      {"infinity", inf, false},
      {"text", "ok_text.1:2-3", true},
      {"text with a space", "a b", false},
      {"text of 80", std::string(80, 'a'), true},
      {"text of 81", std::string(81, 'a'), false},
      {"leading dot", ".hidden", false},
      {"empty text", "", false},
      {"none", Value(), false},
      {"list", Value::List{Value(int64_t{1})}, false},
      {"map", Value::Object(std::make_shared<Properties>()), false},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeValue(c.v), c.safe) << c.name;
}

TEST(InstallationIDTest, VersionFourInAnyCase) {
  EXPECT_TRUE(ValidInstallationID(kInstallationID));
  EXPECT_TRUE(ValidInstallationID("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_FALSE(ValidInstallationID("0f8fad5b-d9cb-169f-a165-70867728950e"));  // version 1
  EXPECT_FALSE(ValidInstallationID("0f8fad5b-d9cb-469f-c165-70867728950e"));  // other variant
  EXPECT_FALSE(ValidInstallationID("not-a-uuid"));
  EXPECT_FALSE(ValidInstallationID(""));
}

TEST(CommonPropertiesTest, UnusualTextsAreLeftOut) {
  TelemetryConfig cfg;
  cfg.app_version = "v0.9.3";
  cfg.app_commit = "3f2a9c1";
  cfg.os = "linux";
  cfg.arch = "amd64";
  cfg.surface = "cli_web";
  cfg.build_kind = "release";
  cfg.run_runtime_v1 = true;
  Properties p = CommonProperties(cfg);
  EXPECT_EQ(std::get<int64_t>(p.at("schema_version").v), 1);
  EXPECT_EQ(std::get<std::string>(p.at("source").v), "tarnwick_app");
  EXPECT_EQ(std::get<bool>(p.at("run_runtime_v1").v), true);
  EXPECT_EQ(std::get<bool>(p.at("$process_person_profile").v), false);
  EXPECT_EQ(std::get<std::string>(p.at("app_version").v), "v0.9.3");
  EXPECT_EQ(std::get<std::string>(p.at("build_kind").v), "release");
  // Six keys are looked up by name above, so the count requires four more and fails when a
  // property is added or lost.
  EXPECT_EQ(p.size(), 10u);
  // The space, the plus sign and the empty text each break the SafeText rule, and the key must
  // then be absent rather than present with a blank or altered value.
  for (const char* version : {"1.0 beta", "1.0+local", ""}) {
    cfg.app_version = version;
    EXPECT_EQ(CommonProperties(cfg).count("app_version"), 0u) << version;
  }
}

TEST(FinalPrivacyFilterTest, Table) {
  auto msg = [](std::string event, Properties p) {
    Message m;
    m.distinct_id = kInstallationID;
    m.event = std::move(event);
    m.properties = std::move(p);
    return m;
  };
  // msg leaves type at "capture", so the rows differ in event and properties alone. The count row
  // holds a safe value and can fail only on its key; app_version is a common key, so the last row
  // fails on the space in its value.
  struct Case {
    const char* name;
    Message m;
    bool keep;
  } cases[] = {
      {"allowed with common keys",
       msg("app_run_started", {{"kind", "chat"}, {"source", "tarnwick_app"}, {"$lib", "x"}}), true},
      {"unknown event", msg("app_other", {}), false},
      {"key of another event", msg("app_run_started", {{"count", int64_t{1}}}), false},
      {"forbidden key in capitals", msg("app_run_started", {{"Session_ID", "x"}}), false},
      {"server mode property", msg("app_run_started", {{"$is_server", true}}), false},
      {"unsafe common value", msg("app_run_started", {{"app_version", "1.0 beta"}}), false},
  };
  for (Case& c : cases) EXPECT_EQ(FinalPrivacyFilter(c.m), c.keep) << c.name;
  // The event name is the one accepted in the first row, which leaves the type as the reason to
  // refuse.
  Message identify = msg("app_run_started", {});
  identify.type = "identify";
  EXPECT_FALSE(FinalPrivacyFilter(identify));
}

// Four events go in and two come out. The first loses attempts (negative), unknown, email, status
// (a space) and archive_enqueued (null), besides its type, library and $set. The second has an
// unknown name and the third an ID that is no UUID, so both go whole. The fourth stays, without
// its empty uuid and with its text properties replaced by an empty object. At the top level
// sent_at is dropped.
TEST(FilterWireBatchTest, KeepsOnlyWhatMayLeave) {
  const std::string body =
      json{
          {"api_key", "phc_test"},
          {"historical_migration", true},
          {"sent_at", "2026-01-01T00:00:00Z"},
          {"batch",
           json::array({
               {{"type", "capture"},
                {"event", "app_run_finished"},
                {"distinct_id", kInstallationID},
                {"uuid", "u-1"},
                {"timestamp", "2026-01-01T00:00:00Z"},
                {"library", "x"},
                {"$set", {{"email", "a@b.c"}}},
                {"properties",
                 {{"kind", "chat"},
                  {"duration_ms", 12},
                  {"attempts", -1},
                  {"unknown", 1},
                  {"email", "a@b.c"},
                  {"status", "with space"},
                  {"source", "tarnwick_app"},
                  {"$geoip_disable", true},
                  {"archive_enqueued", nullptr}}}},
               {{"event", "app_not_allowed"}, {"distinct_id", kInstallationID}, {"properties", json::object()}},
               {{"event", "app_run_started"}, {"distinct_id", "someone"}, {"properties", json::object()}},
               {{"event", "app_telemetry_enabled"},
                {"distinct_id", kInstallationID},
                {"uuid", ""},
                {"properties", "not an object"}},
           })},
      }
          .dump();
  base::Result<std::string> out = FilterWireBatch(body);
  ASSERT_TRUE(out.ok()) << out.status().message();
  const json got = json::parse(*out);
  EXPECT_EQ(
      got,
      (json{{"api_key", "phc_test"},
            {"historical_migration", true},
            {"batch",
             json::array({
                 {{"event", "app_run_finished"},
                  {"distinct_id", kInstallationID},
                  {"uuid", "u-1"},
                  {"timestamp", "2026-01-01T00:00:00Z"},
                  {"properties",
                   {{"kind", "chat"},
                    {"duration_ms", 12},
                    {"source", "tarnwick_app"},
                    {"$geoip_disable", true}}}},
                 {{"event", "app_telemetry_enabled"}, {"distinct_id", kInstallationID}, {"properties", json::object()}},
             })}}))
      << *out;

  // A batch that loses its last event is still a success and keeps an empty array. The text itself
  // is compared here, so the output must be compact JSON.
  base::Result<std::string> empty = FilterWireBatch(R"({"api_key":"k","batch":[{"event":"nope"}]})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, R"({"api_key":"k","batch":[]})");
}

TEST(FilterWireBatchTest, Errors) {
  // Broken JSON and a batch that is not an array share one message prefix; an array element that
  // is not an object has its own.
  struct Case {
    const char* body;
    const char* prefix;
  } cases[] = {
      {"{not json", "decoding PostHog batch for privacy filter: "},
      {R"({"api_key":"k","batch":{}})", "decoding PostHog batch for privacy filter: "},
      {R"({"api_key":"k","batch":[1]})", "decoding PostHog event for privacy filter: "},
  };
  for (const Case& c : cases) {
    base::Result<std::string> out = FilterWireBatch(c.body);
    ASSERT_FALSE(out.ok()) << c.body;
    EXPECT_EQ(out.status().message().rfind(c.prefix, 0), 0u) << out.status().message();
  }
}

class RecordingTransport : public Transport {
 public:
  // Keeps a copy of the call, so the test can inspect it after the filter has returned.
  base::Result<fetch::Reply> RoundTrip(const fetch::Call& call) override {
    calls.push_back(call);
    fetch::Reply r;
    r.status = 200;
    return r;
  }
  std::vector<fetch::Call> calls;
};

TEST(PrivacyTransportTest, FiltersBatchRequestsOnly) {
  auto base = std::make_shared<RecordingTransport>();
  std::shared_ptr<Transport> t = NewPrivacyTransport(base);
  const std::string raw = R"({"api_key":"k","batch":[{"event":"nope","distinct_id":"x"}]})";
  fetch::Call other;
  other.method = "POST";
  other.url = "http://127.0.0.1:1/decide/";
  other.body = raw;
  // Must survive on the calls passed through, but vanish from the filtered one: its body is
  // rewritten, and an old length would no longer describe it.
  other.headers = {"Content-Length: 99"};
  ASSERT_TRUE(t->RoundTrip(other).ok());
  fetch::Call get = other;
  get.method = "GET";
  get.url = "http://127.0.0.1:1/batch/";
  ASSERT_TRUE(t->RoundTrip(get).ok());
  fetch::Call batch = other;
  batch.url = "http://127.0.0.1:1/batch/?ver=1";
  ASSERT_TRUE(t->RoundTrip(batch).ok());
  ASSERT_EQ(base->calls.size(), 3u);
  EXPECT_EQ(base->calls[0].body, raw);
  EXPECT_EQ(base->calls[0].headers, other.headers);
  EXPECT_EQ(base->calls[1].body, raw);
  EXPECT_EQ(base->calls[2].body, R"({"api_key":"k","batch":[]})");
  EXPECT_TRUE(base->calls[2].headers.empty());

  // A body that cannot be parsed must not go out unfiltered: the call fails and the base transport
  // still counts 3.
  fetch::Call bad = batch;
  bad.body = "[";
  EXPECT_FALSE(t->RoundTrip(bad).ok());
  EXPECT_EQ(base->calls.size(), 3u);
}

}  // namespace
}  // namespace tarnwick::telemetry
