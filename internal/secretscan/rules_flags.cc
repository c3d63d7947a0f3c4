// Passwords given to clients on their command line: one table of programs
// and the flag (or the place among their arguments) that takes the
// password, plus curl's user and header flags. A flag alone prompts for
// the password, and a variable ("$PW", "${PW}", "%PW%") or a stand-in is
// no finding.
#include <string>

#include "internal/secretscan/rule_parts.h"

namespace tarnwick::secretscan::rules {

namespace {

// How the password stands after its flag.
enum class Value {
  // In single quotes, in double quotes (either escaped too, as a tool's
  // JSON input holds them), or bare.
  kPassword,
  // The same, bare only when it is no other switch ("/user:", "*").
  kNotSwitch,
  // "user:password", either side maybe quoted on its own.
  kUserPassword,
  // An API key given as the user, with an empty password ("key:").
  kKeyAsUser,
  // OpenSSL's "pass:<password>" (other sources, "env:", "file:", name no
  // password).
  kOpensslPass,
  // A header of curl's: an Authorization's credentials, or an API key's
  // or token's header.
  kHeader,
};

struct ClientFlag {
  const char* id = "cli-password-flag";
  // RE2: the program's name (and the subcommand the flag belongs to);
  // none for a flag of any command.
  const char* command = nullptr;
  std::vector<std::string> keywords;
  std::string_view keyword_next = {};
  // RE2: the flag and what joins it to its value; for a password among the
  // arguments, the arguments before it.
  const char* flag;
  Value value = Value::kPassword;
  // The flag comes right after the command, not anywhere in it.
  bool next_to_command = false;
  // RE2: what follows the password.
  const char* after = "";
  // The command goes on over lines ended by a backslash.
  bool continued = true;
  bool ignore_case = false;
  int back = 0;
  int forward = 1600;
  bool (*precheck)(std::string_view) = nullptr;
  bool (*check)(std::string_view) = FlagPasswordLooksReal;
  float min_entropy = 1.5f;
};

// After the "login" of a registry client's command: a blank, and a "-p"
// flag further on its line.
bool registryLoginAhead(std::string_view s) {
  if (s.empty() || !IsBlank(s[0])) return false;
  return s.substr(0, std::min(s.find('\n'), s.size())).find("-p") != std::string_view::npos;
}

// After "-a " or "--auth": a user and ":" before the argument ends.
bool userPasswordAhead(std::string_view s) {
  size_t i = 0;
  SkipWhile(
      s, &i, [](char c) { return IsBlank(c) || c == '=' || c == '"' || c == '\'' || c == '\\'; }, 6);
  for (size_t k = 0; i < s.size() && k < 130; ++i, ++k) {
    if (s[i] == ':') return true;
    if (s[i] == ' ' || s[i] == '\t' || s[i] == '\n') return false;
  }
  return i >= s.size();
}

// An API key given as curl's user: a token's length, a digit, some
// entropy, no stand-in.
bool keyAsUserLooksReal(std::string_view v) {
  return v.size() >= 8 && FlagPasswordLooksReal(v) &&
         v.find_first_of("0123456789") != std::string_view::npos && ShannonEntropy(v) >= 3.0f;
}

// A header's credentials: no variable, no stand-in, some entropy.
bool headerValueLooksReal(std::string_view v) {
  return FlagPasswordLooksReal(v) && ShannonEntropy(v) >= 2.5f;
}

// The words of one command: no line break, pipe or list operator between
// the command and its flag; or, for a command that goes on over lines
// ended by a backslash (as READMEs write curl), those line breaks too.
constexpr std::string_view kSameCommand = R"([^\n|;&]*?\s)";
constexpr std::string_view kContinuedCommand = R"((?:[^\n|;&\\]|\\[^\r\n]|\\+\r?\n)*?\s)";

std::string valuePattern(Value v) {
  switch (v) {
    case Value::kPassword:
      return R"re((?:\\?'([^'\\\n]{3,128})\\?'|\\?"([^"\\\n]{3,128})\\?"|([^\s'"\\`$<{-][^\s'"\\`]{2,127})))re";
    case Value::kNotSwitch:
      return R"re((?:\\?'([^'\\\n]{3,128})\\?'|\\?"([^"\\\n]{3,128})\\?"|([^\s'"\\`$<{/*-][^\s'"\\`]{2,127})))re";
    case Value::kUserPassword:
      return R"re((?:\\?["'])?[^\s:"'\\]{0,128}(?:\\?["'])?:(?:\\?["'])?([^\s"'\\$<{][^\s"'\\]{2,255}))re";
    case Value::kKeyAsUser:
      return R"re((?:\\?["'])?([^\s:"'\\$<{][^\s:"'\\]{7,255}):(?:\\?["']|\s|$))re";
    case Value::kOpensslPass:
      return R"re((?:\\?'pass:([^'\\\n]{3,128})\\?'|\\?"pass:([^"\\\n]{3,128})\\?"|pass:([^\s'"\\`$<{][^\s'"\\`]{2,127})))re";
    case Value::kHeader:
      return R"re(\\?["'](?:(?:Proxy-)?Authorization[ \t]*:[ \t]*(?:(?:Basic|Bearer|Token|Api-Token)[ \t]+)?([A-Za-z0-9=~@.+/_-]{8,})|(?:[A-Za-z0-9-]*-)?(?:Api-?Key|Token)[ \t]*:[ \t]*([A-Za-z0-9=~@.+/_-]{8,}))\\?["'])re";
  }
  return "";
}

int alternatives(Value v) {
  switch (v) {
    case Value::kUserPassword:
    case Value::kKeyAsUser:
      return 1;
    case Value::kHeader:
      return 2;
    default:
      return 3;
  }
}

RuleDef flagRule(const ClientFlag& row) {
  std::string pattern = row.ignore_case ? "(?i)" : "";
  if (row.command == nullptr) {
    pattern += R"((?m)(?:^|[\s"']))";
  } else {
    pattern += R"(\b(?:)" + std::string(row.command) + R"()\b)";
    if (!row.next_to_command) pattern += row.continued ? kContinuedCommand : kSameCommand;
  }
  pattern += "(" + std::string(row.flag) + valuePattern(row.value) + ")" + row.after;
  return {.id = row.id,
          .pattern = std::move(pattern),
          .keywords = row.keywords,
          .keyword_next = row.keyword_next,
          .secret_group = 2,
          .secret_alternatives = alternatives(row.value),
          .min_entropy = row.min_entropy,
          .match_group = 1,
          .stopwords = {"password", "pass", "passwd", "pwd", "secret", "admin", "user", "test", "guest",
                        "bearer", "basic", "token"},
          .back = row.back,
          .forward = row.forward,
          .single_line = !row.continued,
          .precheck = row.precheck,
          .check = row.check,
          .check_group = RuleDef::kSecretPart};
}

// After a command's last argument: the end of its line, of the text or of
// the string that holds it, or a shell operator. Prose that names the
// command ("htpasswd -b only in scripts; it …") reads on.
#define TW_LAST_ARGUMENT R"re((?:[ \t]*(?:[;&|)>\r\n\\"'\x60]|$)))re"

// An argument of a command: quoted (maybe with escaped quotes) or bare.
#define TW_ARG R"re((?:\\?'[^'\n]*'|\\?"[^"\n]*"|[^\s'"|;&\\]+))re"

const std::vector<ClientFlag>& clientFlags() {
  static const auto* rows = new std::vector<ClientFlag>{
      // The password right after the flag ("mysql -pSECRET", "mysql
      // -p'SECRET'"): -p with a blank is another option.
      {.command =
           "mysql|mysqldump|mysqladmin|mysqlimport|mysqlshow|mysqlcheck|mysqlslap|mysqlsh|mariadb|mariadb-"
           "dump|mariadb-admin",
       .keywords = {"ysql", "iadb"},
       .flag = "(?:-p|--password=)",
       .back = 3},
      {.command = "sshpass", .keywords = {"hpass"}, .flag = "-p[ \t]{0,4}", .back = 3},
      {.command = R"((?:docker|podman|nerdctl|buildah|skopeo|helm|oras)\b[^\n|;&]*?\blogin)",
       .keywords = {"ogin"},
       .flag = "(?:-p|--password)(?:=|[ \t]{1,4})",
       .back = 256,
       .precheck = registryLoginAhead},
      {.command = "redis-cli", .keywords = {"s-cli"}, .flag = "(?:-a|--pass)[ \t]{1,4}", .back = 5},
      {.command = "sqlcmd", .keywords = {"sqlcmd"}, .flag = "-P[ \t]{0,4}"},
      {.command = "ldap(?:search|add|modify|delete|whoami|passwd|compare|modrdn|exop|url)",
       .keywords = {"ldap"},
       .flag = "-w[ \t]{0,4}"},
      {.command = "openssl",
       .keywords = {"openssl"},
       .flag = "-(?:passout|passin|pass|kpass)[ \t]{1,4}",
       .value = Value::kOpensslPass},
      // HTTPie: "http -a user:password".
      {.command = "http|https|xh|xhs",
       .keywords = {"-a ", "--auth"},
       .keyword_next = "abcdefghijklmnopqrstuvwxyz0123456789_.-'\":\\= \t",
       .flag = "(?:-a|--auth)(?:=|[ \t]{1,4})",
       .value = Value::kUserPassword,
       .back = 256,
       .precheck = userPasswordAhead},
      // htpasswd's batch mode: "htpasswd -b <file> <user> <password>", or
      // with -n (to the terminal) no file.
      {.command = "htpasswd",
       .keywords = {"htpasswd"},
       .flag = "(?:[ \t]+-[A-Za-z]+)*?[ \t]+-[A-Za-z]*(?:n[A-Za-z]*b|b[A-Za-z]*n)[A-Za-z]*(?:[ "
               "\t]+-[A-Za-z]+)*[ \t]+" TW_ARG "[ \t]+",
       .next_to_command = true,
       .after = TW_LAST_ARGUMENT,
       .check = BarePasswordLooksReal},
      {.command = "htpasswd",
       .keywords = {"htpasswd"},
       .flag = "(?:[ \t]+-[A-MO-Za-mo-z]+)*?[ \t]+-[A-MO-Za-mo-z]*b[A-MO-Za-mo-z]*(?:[ "
               "\t]+-[A-MO-Za-mo-z]+)*[ \t]+" TW_ARG "[ \t]+" TW_ARG "[ \t]+",
       .next_to_command = true,
       .after = TW_LAST_ARGUMENT,
       .check = BarePasswordLooksReal},
      {.command = "rabbitmqctl",
       .keywords = {"rabbitmqctl"},
       .flag = "(?:add_user|change_password)[ \t]+" TW_ARG "[ \t]+",
       .after = TW_LAST_ARGUMENT,
       .check = BarePasswordLooksReal},
      // Windows' "net use": the password after the share, or after the
      // user switch.
      {.command = "net[ \t]+use",
       .keywords = {"net use"},
       .flag = R"((?:[ \t]+[A-Za-z*]:)?[ \t]+\\{2,}[^\s]+[ \t]+)",
       .value = Value::kNotSwitch,
       .next_to_command = true,
       .after = R"([ \t]+/user:)",
       .ignore_case = true,
       .check = BarePasswordLooksReal},
      {.command = "net[ \t]+use",
       .keywords = {"net use"},
       .flag = R"(/user:[^\s]+[ \t]+)",
       .value = Value::kNotSwitch,
       .ignore_case = true,
       .check = BarePasswordLooksReal},
      // Any command's long password flag; its value must read as a
      // password, so that prose ("the --password flag") is none.
      {.keywords = {"--pass"},
       .flag = "--pass(?:word|wd)?(?:=|[ \t]{1,4})",
       .back = 1,
       .forward = 200,
       .check = BarePasswordLooksReal},
      // curl's "-u user:password" (and --user, and the proxy's -U and
      // --proxy-user; "-su", after switches that take no value), the flag
      // anywhere in the command, its lines continued or not. A user alone
      // and an empty password (curl asks for it) are no findings, unless
      // the user is an API key.
      {.id = "curl-user-password",
       .command = "curl",
       .keywords = {"curl"},
       .flag = R"((?:-[sSLkvfiIgjnq]*u|--user|--proxy-user)(?:[ \t]{1,4}|=)?)",
       .value = Value::kUserPassword,
       .continued = true,
       .ignore_case = true,
       .forward = 1600},
      {.id = "curl-user-password",
       .command = "curl",
       .keywords = {"curl"},
       .flag = R"((?:-[sSLkvfiIgjnq]*u|--user|--proxy-user)(?:[ \t]{1,4}|=)?)",
       .value = Value::kKeyAsUser,
       .continued = true,
       .ignore_case = true,
       .forward = 1600,
       .check = keyAsUserLooksReal},
      // curl's "-H": an Authorization header's credentials, or an API
      // key's or a token's header, however short.
      {.id = "curl-auth-header",
       .command = "curl",
       .keywords = {"curl"},
       .flag = R"((?:-[sSLkvfiIgjnq]*H|--header)(?:[ \t]{1,4}|=))",
       .value = Value::kHeader,
       .continued = true,
       .ignore_case = true,
       .forward = 1600,
       .check = headerValueLooksReal,
       .min_entropy = 2.5f},
  };
  return *rows;
}

#undef TW_ARG
#undef TW_LAST_ARGUMENT

}  // namespace

void AddPasswordFlagRules(std::vector<RuleDef>* out) {
  for (const ClientFlag& row : clientFlags()) out->push_back(flagRule(row));
}

}  // namespace tarnwick::secretscan::rules
