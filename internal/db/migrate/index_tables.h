// Every table the program keeps in the index file, and what a full resync
// does with each. The resync builds a new file from the sources; whatever
// the sources cannot give back must be carried from the old file, or the
// swap loses it for good. A test holds this list against the tables of a
// freshly made index (those of the schema script and those other packages
// make in the same file), so a table added later cannot be forgotten.
#ifndef TARNWICK_INTERNAL_DB_MIGRATE_INDEX_TABLES_H_
#define TARNWICK_INTERNAL_DB_MIGRATE_INDEX_TABLES_H_

#include <span>
#include <string_view>

namespace tarnwick::db {

enum class TableFate {
  // Filled again from the agents' sources by the rebuild. The sessions
  // whose sources are gone, and what the user did to sessions (trash,
  // renames, stars, pins), are carried by steps of their own.
  kRebuilt,
  // Made again from other tables or by the rebuild itself: search tables,
  // counters and markers of one-time work, the skip cache.
  kDerived,
  // Only the index holds it, and a step of its own carries it.
  kCarried,
  // Only the index holds it: carried row for row by
  // CopyRemainingTablesFrom, made first in the new file from the old
  // file's definition when the new file lacks it.
  kCarriedWhole,
  // SQLite's counters of the AUTOINCREMENT tables: each ends no lower than
  // in the old file, so that no id of a deleted row comes back.
  kIdCounters,
};

struct IndexTable {
  std::string_view name;
  TableFate fate;
};

// In no particular order. A table of the old file that is not listed here
// (made by another edition) is carried whole too.
std::span<const IndexTable> IndexTables();

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_MIGRATE_INDEX_TABLES_H_
