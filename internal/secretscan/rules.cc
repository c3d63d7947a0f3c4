// The default rule set: the credentials people paste into agent sessions,
// one table per family (rules_keys.cc, rules_tokens.cc, rules_named.cc,
// rules_config.cc, rules_flags.cc, rules_generic.cc). Specific formats come
// first (they win a tie at one position); the generic assignment rule is
// last and needs a random-looking value.
//
// A rule's keywords are the rarest stretch of its fixed words ("ysql" of
// "mysql", "ogin" of "login", "pass" for every password name), the match
// reaching back before them. The pass over the text stops wherever four
// bytes of a keyword occur (of a longer keyword, the four least common in
// prose): a keyword of three bytes names the bytes that may follow it
// (`keyword_next`), which make its four-byte forms, so that a common
// stretch ("pat" of "path") costs a cheap test, never a regex.
#include "internal/secretscan/rule_parts.h"

namespace tarnwick::secretscan {

const std::vector<RuleDef>& DefaultRules() {
  static const auto* rules = [] {
    auto* out = new std::vector<RuleDef>();
    rules::AddPrivateKeyRules(out);
    rules::AddPrefixedTokenRules(out);
    rules::AddProviderNamedRules(out);
    rules::AddConfigRules(out);
    rules::AddPasswordFlagRules(out);
    rules::AddGenericRules(out);
    return out;
  }();
  return *rules;
}

}  // namespace tarnwick::secretscan
