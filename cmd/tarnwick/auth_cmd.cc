/*
 * Implements the auth subcommands on top of the config library, which does the network calls and
 * stores the credentials. RunAuth picks a subcommand by its first word; login gets a device code,
 * polls for a token and trades it for a gateway key, logout revokes and clears what is stored, and
 * status may refresh an expired token first. Failures that leave nothing useful to do end the
 * process through fatal, while the others become warnings and the command carries on.
 */
#include "cmd/tarnwick/auth_cmd.h"

#include <fmt/core.h>

#include "cmd/tarnwick/cmds_shared.h"
#include "cmd/tarnwick/flags.h"
#include "cmd/tarnwick/serve.h"
#include "cmd/tarnwick/signals.h"
#include "internal/base/context.h"
#include "internal/config/auth.h"
#include "internal/config/config.h"
#include "internal/proc/proc.h"

namespace tarnwick::cmd {

namespace {

using config::Config;

// Applies to each revoke request separately, so a logout that sends both has a budget of 20
// seconds in all.
constexpr std::chrono::seconds kRevokeLimit{10};

// fatal ends the process, which is why the value can be taken below it without a second check.
Config MustLoad(std::ostream& err) {
  base::Result<Config> cfg = config::LoadMinimal();
  if (!cfg.ok()) fatal(err, "loading config: " + cfg.status().message());
  return std::move(cfg).value();
}

std::string MustURL(base::Result<std::string> url, std::ostream& err) {
  if (!url.ok()) fatal(err, url.status().message());
  return std::move(url).value();
}

// Opens the address in the user's browser, without waiting and ignoring
// every failure. Only https addresses are opened: the address comes from the
// identity provider, and xdg-open would run whatever a file: or custom-scheme
// handler does with it.
void openBrowser(const std::string& url) {
  // The address has already been printed by the time this runs, so giving up here still leaves the
  // user a way to sign in.
  if (!url.starts_with("https://")) return;
  base::Result<std::string> opener = proc::LookPath("xdg-open");
  if (!opener.ok()) return;
  (void)proc::LaunchDetached({*opener, url});
}

int RunAuthLogin(std::ostream& out, std::ostream& err) {
  Config cfg = MustLoad(err);
  StopSignals signals;
  (void)signals.Start();
  // This one context goes to every network call of the login, from the client ID lookup to the
  // token exchange.
  const base::Context& ctx = signals.ctx();
  const std::string base_url = MustURL(config::HostedServiceURL(cfg), err);
  const std::string idp = MustURL(config::IdentityProviderURL(cfg), err);

  // A configured client ID wins; the hosted service is asked only when there is none. `fetched`
  // remembers that case so that the ID is saved at the end.
  std::string client_id = config::ResolveClientID(cfg);
  bool fetched = false;
  if (client_id.empty()) {
    base::Result<config::CLIConfig> remote = config::FetchCLIConfig(ctx, base_url);
    if (!remote.ok()) {
      fatal(err, "could not fetch auth config from corvane: " + remote.status().message() +
                     "\nAlternatively, set TARNWICK_WORKOS_CLIENT_ID or add workos_client_id to "
                     "~/.tarnwick/config.toml");
    }
    client_id = remote->client_id;
    // An empty ID in the answer leaves `fetched` false, and the check below ends the login.
    fetched = !client_id.empty();
  }
  if (client_id.empty()) fatal(err, "WorkOS client ID not available");

  base::Result<config::DeviceCodeResponse> device =
      config::RequestDeviceCode(ctx, client_id, idp + std::string(config::kDeviceAuthorizationPath));
  if (!device.ok()) fatal(err, "auth login: " + device.status().message());
  out << "\nOpen this URL in your browser:\n\n";
  out << "  " << StripControl(device->verification_uri_complete) << "\n\n";
  out << "Confirmation code: " << StripControl(device->user_code) << "\n\n";
  out << "Waiting for authentication...\n";
  // Polling can last as long as the user takes to confirm, so the address and code must leave the
  // buffer before it starts.
  out.flush();
  openBrowser(device->verification_uri_complete);

  base::Result<config::TokenResponse> token =
      config::PollForToken(ctx, client_id, *device, idp + std::string(config::kAuthenticatePath));
  if (!token.ok()) fatal(err, "auth login: " + token.status().message());
  config::AuthCredentials creds = config::CredentialsFromToken(*token);

  base::Result<config::ExchangeResponse> exchange = config::ExchangeToken(ctx, base_url, creds.access_token);
  // A failed exchange does not undo the sign-in: the credentials are saved without a gateway key,
  // and status then prints "Gateway: not configured".
  if (!exchange.ok()) {
    err << "warning: gateway key provisioning failed: " << exchange.status().message() << "\n";
    err << "You can retry with 'tarnwick auth login'.\n";
  } else {
    creds.gateway_key = exchange->gateway_key;
    creds.gateway_url = exchange->gateway_url;
    // The email from the exchange replaces the one from the token only when it is not empty.
    if (!exchange->email.empty()) creds.user_email = exchange->email;
  }
  // Saving the credentials is what login is for, so failure is fatal. Failing to save the client
  // ID below only warns, as a later login can fetch it again.
  if (base::Status s = config::SaveCredentials(&cfg, creds); !s.ok()) {
    fatal(err, "saving credentials: " + s.message());
  }
  if (fetched) {
    if (base::Status s = cfg.SaveSettings({{"workos_client_id", config::TomlValue(client_id)}}); !s.ok()) {
      err << "warning: could not persist workos_client_id: " << s.message() << "\n";
    }
  }
  out << "Logged in as " << creds.user_email << "\n";
  signals.Release();
  return 0;
}

int RunAuthLogout(std::ostream& out, std::ostream& err) {
  Config cfg = MustLoad(err);
  // Tested before the lock is taken, so a logout with nothing stored does not wait for another
  // process.
  if (cfg.auth.access_token.empty()) {
    out << "Not logged in.\n";
    return 0;
  }
  // Held until the credentials are gone: no process refreshes or saves a
  // token meanwhile.
  std::function<void()> release = config::RefreshLock(&cfg);
  // Revoke what is stored now, also when another process refreshed since
  // this one loaded.
  (void)cfg.ReloadAuthCredentials();
  const config::AuthCredentials creds = cfg.auth;
  base::Result<std::string> base_url = config::HostedServiceURL(cfg);
  // Neither a bad service address nor a failed revoke stops the logout: each prints a warning, and
  // the local credentials are still cleared below.
  if (!base_url.ok()) {
    err << "warning: could not revoke session: " << base_url.status().message() << "\n";
  } else {
    // Tested again because the reload may have changed what was loaded at the start.
    if (!creds.access_token.empty()) {
      base::WithCancelResult limit = base::WithTimeout(base::Context::Background(), kRevokeLimit);
      if (base::Status s = config::RevokeSession(limit.ctx, *base_url, creds.access_token); !s.ok()) {
        err << "warning: could not revoke session: " << s.message() << "\n";
      }
    }
    if (!creds.gateway_key.empty()) {
      // A fresh limit, so a slow session revoke does not use up the time for the key.
      base::WithCancelResult limit = base::WithTimeout(base::Context::Background(), kRevokeLimit);
      if (base::Status s = config::RevokeKey(limit.ctx, *base_url, creds.gateway_key, creds.user_email);
          !s.ok()) {
        err << "warning: could not revoke gateway key: " << s.message() << "\n";
      }
    }
  }
  if (base::Status s = cfg.ClearAuthCredentials(); !s.ok())
    fatal(err, "clearing credentials: " + s.message());
  out << "Logged out.\n";
  release();
  return 0;
}

// Prints the account from the configuration as first loaded, then tries to refresh an expired
// token before it judges the session. A failed refresh does not change the exit status; it only
// shows in the last line.
int RunAuthStatus(std::ostream& out, std::ostream& err) {
  Config cfg = MustLoad(err);
  if (cfg.auth.access_token.empty()) {
    out << "Not logged in.\n";
    out << "Run 'tarnwick auth login' to authenticate.\n";
    return 0;
  }
  out << "Email:   " << cfg.auth.user_email << "\n";
  out << "User ID: " << cfg.auth.user_id << "\n";
  if (!cfg.auth.org_id.empty()) out << "Org ID:  " << cfg.auth.org_id << "\n";
  if (!cfg.auth.gateway_key.empty()) {
    out << "Gateway: active (" << cfg.auth.gateway_url << ")\n";
  } else {
    out << "Gateway: not configured\n";
  }
  if (config::IsExpired(cfg.auth)) {
    std::string client_id = config::ResolveClientID(cfg);
    // Unlike login, this does not save a client ID it had to fetch. If none can be found, the
    // refresh is skipped.
    if (client_id.empty()) {
      if (base::Result<std::string> base_url = config::HostedServiceURL(cfg); base_url.ok()) {
        base::Result<config::CLIConfig> remote =
            config::FetchCLIConfig(base::Context::Background(), *base_url);
        if (remote.ok()) client_id = remote->client_id;
      }
    }
    if (!client_id.empty()) {
      base::Result<config::AuthCredentials> fresh =
          config::EnsureValidToken(base::Context::Background(), &cfg, client_id, "");
      if (fresh.ok()) {
        // The session line is judged on the configuration as it is stored after the refresh, so it
        // is loaded again.
        base::Result<Config> again = config::LoadMinimal();
        if (!again.ok()) fatal(err, "reloading config: " + again.status().message());
        cfg = std::move(again).value();
      }
    }
  }
  // Evaluated anew after the possible refresh. With an expired token, a stored refresh token and
  // no reachable service, the second branch is taken.
  if (!config::IsExpired(cfg.auth)) {
    out << "Session: active\n";
  } else if (!cfg.auth.refresh_token.empty()) {
    out << "Session: expired (will refresh automatically)\n";
  } else {
    out << "Session: expired (run 'tarnwick auth login')\n";
  }
  return 0;
}

// Standard output carries the key and a newline and nothing else, so a caller can capture it;
// messages go to the error stream with status 1.
int RunAuthGatewayKey(std::ostream& out, std::ostream& err) {
  std::optional<Config> cfg = oneshot::LoadConfigOrSay(err);
  if (!cfg) return 1;
  if (cfg->auth.gateway_key.empty()) {
    err << "not logged in\n";
    return 1;
  }
  out << cfg->auth.gateway_key << "\n";
  return 0;
}

}  // namespace

// Works on bytes and drops newlines and tabs too, so the result stays on one line. "AB\x07CD"
// becomes "ABCD", while ESC followed by "[2J" leaves the harmless text "[2J".
std::string StripControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // U+0080..U+009F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size()) {
      // Only the pair is dropped. C2 A0, a no-break space, is kept, and so is a C2 that ends the
      // text.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        // Skips the second byte of the pair; the loop's own step skips the first.
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

int RunAuth(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "usage: tarnwick auth <login|logout|status>\n";
    return 1;
  }
  const std::string& word = args[0];
  if (IsHelpArg(word)) {
    out << CommandUsageText("tarnwick auth <login|logout|status>",
                            "Authentication with Tarnwick platform.\n\n"
                            "Commands:\n"
                            "  login   Authenticate with the Tarnwick gateway and sync server\n"
                            "  logout  Clear stored credentials\n"
                            "  status  Show current auth status (also: whoami)");
    return 0;
  }
  // The account commands take no arguments; asking one of them for help
  // answers with its usage and does nothing else.
  if (args.size() > 1 && IsHelpArg(args[1])) {
    static constexpr std::pair<std::string_view, std::string_view> kHelp[] = {
        {"login", "Authenticate with the Tarnwick gateway and sync server."},
        {"logout", "Clear stored credentials."},
        {"status", "Show current auth status."},
        {"whoami", "Show current auth status."},
        {"gateway-key", "Print the gateway key of the signed-in account."},
    };
    // A word that is not in the table falls through to the dispatch below, so asking for help on
    // an unknown command is still an error.
    for (const auto& [name, description] : kHelp) {
      if (word != name) continue;
      out << CommandUsageText("tarnwick auth " + std::string(name), description);
      return 0;
    }
  }
  if (word == "login") return RunAuthLogin(out, err);
  if (word == "logout") return RunAuthLogout(out, err);
  if (word == "status" || word == "whoami") return RunAuthStatus(out, err);
  if (word == "gateway-key") return RunAuthGatewayKey(out, err);
  err << "unknown auth command: " << word << "\n";
  return 1;
}

}  // namespace tarnwick::cmd
