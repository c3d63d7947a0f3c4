// The default rule set: the credentials people paste into agent sessions,
// one table per family (rules_keys.cc, rules_tokens.cc, rules_named.cc,
// rules_config.cc, rules_flags.cc, rules_generic.cc). Specific formats come
// first (they win a tie at one position); the generic assignment rule is
// last and needs a random-looking value.
//
// A rule's keywords are the rarest stretch of its fixed words ("ysql" of
// "mysql", "ogin" of "login", "pass" for every password name), the match
// reaching back before them. The pass over the text stops wherever the
// first four bytes of a keyword of four bytes or more occur, and wherever
// the first two of a shorter one do: a keyword of two or three bytes must
// be a rare pair, or name the bytes that may follow it (`keyword_next`),
// so that a common pair ("my", "lo", "ke") never slows every scan.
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
