// Machine-generated ("automated") sessions: the test on a session's first
// message, and the SQL condition of the two list filters built on the flag.
// Pure functions over constant tables; safe from any thread.
#ifndef TARNWICK_INTERNAL_DB_AUTOMATED_H_
#define TARNWICK_INTERNAL_DB_AUTOMATED_H_

#include <string>
#include <string_view>

namespace tarnwick::db {

// True when the first message reads as written by a tool rather than a
// person: the trimmed text is one of a few fixed texts, or the untrimmed
// text begins with a known prompt opening or contains a known marker.
// Callers apply it only to sessions with at most one user message.
bool IsAutomatedSession(std::string_view first_message);

// The condition (without a leading " AND ") for excluding one-shot and/or
// automated sessions, with the given SQL literals for true and false; "" when
// neither flag is set. Holds no placeholders.
std::string OneShotAutomatedFilter(bool exclude_one_shot, bool exclude_automated,
                                   std::string_view true_literal, std::string_view false_literal);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_AUTOMATED_H_
