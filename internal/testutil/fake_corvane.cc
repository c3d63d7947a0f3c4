#include "internal/testutil/fake_corvane.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/crypto.h"

namespace tarnwick::testutil {

namespace {

std::map<std::string, std::string> Form(const std::string& body) {
  httplib::Params params;
  httplib::detail::parse_query_text(body, params);
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : params) out[k] = v;
  return out;
}

void Json(httplib::Response& w, int status, const nlohmann::json& body) {
  w.status = status;
  w.set_content(body.dump(), "application/json");
}

}  // namespace

std::string FakeCorvane::MakeJWT(const std::string& claims_json) {
  return base::Base64UrlEncode("{\"alg\":\"none\"}") + "." + base::Base64UrlEncode(claims_json) + ".sig";
}

FakeCorvane::FakeCorvane() {
  httplib::Server& s = server_.server();
  auto record = [this](const httplib::Request& r) {
    std::lock_guard lock(mu_);
    bodies_[r.path].push_back(r.body);
  };
  s.Post("/user_management/authorize/device",
         [this, record](const httplib::Request& r, httplib::Response& w) {
           record(r);
           if (Form(r.body)["client_id"] != client_id) return Json(w, 400, {{"error", "invalid_client"}});
           Json(w, 200,
                {{"device_code", "dev-1"},
                 {"user_code", user_code},
                 {"verification_uri", "https://auth.example/device"},
                 {"verification_uri_complete", verification_uri},
                 {"interval", interval},
                 {"expires_in", 300}});
         });
  s.Post("/user_management/authenticate", [this, record](const httplib::Request& r, httplib::Response& w) {
    record(r);
    auto form = Form(r.body);
    if (form["client_id"] != client_id) return Json(w, 400, {{"error", "invalid_client"}});
    if (form["grant_type"] == "urn:ietf:params:oauth:grant-type:device_code") {
      std::lock_guard lock(mu_);
      if (polls_++ < pending_polls) return Json(w, 400, {{"error", "authorization_pending"}});
    } else if (form["grant_type"] == "refresh_token") {
      ++refreshes_;
      if (refresh_delay.count() > 0) std::this_thread::sleep_for(refresh_delay);
      if (refresh_status != 0) {
        w.status = refresh_status;
        w.set_content(refresh_body, "application/json");
        return;
      }
      std::lock_guard lock(mu_);
      if (form["refresh_token"] != refresh_token_ || refresh_token_.empty()) {
        return Json(w, 400,
                    {{"error", "invalid_grant"}, {"error_description", "refresh token already used"}});
      }
    } else {
      return Json(w, 400, {{"error", "unsupported_grant_type"}});
    }
    w.status = 200;
    w.set_content(IssueToken(), "application/json");
  });
  s.Get("/auth/cli/config", [this](const httplib::Request& r, httplib::Response& w) {
    {
      std::lock_guard lock(mu_);
      bodies_[r.path].push_back("");
    }
    Json(w, 200, {{"client_id", client_id}, {"gateway_url", gateway_url}});
  });
  s.Post("/auth/cli/exchange", [this, record](const httplib::Request& r, httplib::Response& w) {
    record(r);
    if (exchange_status != 0) {
      w.status = exchange_status;
      w.set_content("exchange refused", "text/plain");
      return;
    }
    Json(w, 200, {{"gateway_key", gateway_key}, {"email", email}, {"gateway_url", gateway_url}});
  });
  s.Post("/auth/cli/revoke", [record](const httplib::Request& r, httplib::Response& w) {
    record(r);
    w.status = 200;
  });
  s.Post("/auth/cli/revoke-session", [record](const httplib::Request& r, httplib::Response& w) {
    record(r);
    w.status = 204;
  });
}

bool FakeCorvane::Start() { return server_.Start(); }

std::string FakeCorvane::IssueToken() {
  std::lock_guard lock(mu_);
  ++issued_;
  refresh_token_ = "rt-" + std::to_string(issued_);
  const int64_t exp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      3600;
  nlohmann::json claims = {{"client_id", client_id}, {"exp", exp}, {"role", "member"}, {"sid", issued_}};
  nlohmann::json body = {{"access_token", MakeJWT(claims.dump())},
                         {"refresh_token", refresh_token_},
                         {"expires_in", 3600},
                         {"user", {{"id", user_id}, {"email", email}}},
                         {"organization_id", org_id}};
  return body.dump();
}

std::string FakeCorvane::CurrentRefreshToken() {
  std::lock_guard lock(mu_);
  return refresh_token_;
}

void FakeCorvane::SetRefreshToken(const std::string& token) {
  std::lock_guard lock(mu_);
  refresh_token_ = token;
}

int FakeCorvane::Count(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = bodies_.find(path);
  return it == bodies_.end() ? 0 : static_cast<int>(it->second.size());
}

std::vector<std::string> FakeCorvane::Bodies(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = bodies_.find(path);
  return it == bodies_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace tarnwick::testutil
