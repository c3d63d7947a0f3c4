// PostgreSQL's client library (libpq), opened the first time a connection
// string is parsed or a connection made.
//
// Only the `pg` commands and a configured push use PostgreSQL, so the program
// does not link libpq (with its TLS, Kerberos and LDAP libraries) for every
// start. LoadLibPq() binds the functions below once per process; the table is
// read-only afterwards and may be used from any thread.
#ifndef TARNWICK_INTERNAL_POSTGRES_LIBPQ_H_
#define TARNWICK_INTERNAL_POSTGRES_LIBPQ_H_

#include <libpq-fe.h>

#include "internal/base/dynlib.h"
#include "internal/base/status.h"

namespace tarnwick::postgres {

#define TW_LIBPQ_FUNCTIONS(X) \
  X(PQcancel)                 \
  X(PQclear)                  \
  X(PQcmdTuples)              \
  X(PQconnectPoll)            \
  X(PQconnectStart)           \
  X(PQconninfoFree)           \
  X(PQconninfoParse)          \
  X(PQerrorMessage)           \
  X(PQexec)                   \
  X(PQexecParams)             \
  X(PQfinish)                 \
  X(PQfreeCancel)             \
  X(PQfreemem)                \
  X(PQgetCancel)              \
  X(PQgetResult)              \
  X(PQgetisnull)              \
  X(PQgetlength)              \
  X(PQgetvalue)               \
  X(PQntuples)                \
  X(PQputCopyData)            \
  X(PQputCopyEnd)             \
  X(PQresultErrorField)       \
  X(PQresultErrorMessage)     \
  X(PQresultStatus)           \
  X(PQsetNoticeProcessor)     \
  X(PQsocket)                 \
  X(PQstatus)                 \
  X(PQtransactionStatus)

struct LibPq {
  TW_DYNLIB_MEMBERS(TW_LIBPQ_FUNCTIONS)
};

// The bound table, or why the library could not be loaded ("loading
// libpq.so.5: ..."; the same answer on every call). Every way to a
// connection or a result starts here and returns that error; a connection
// and its results keep the table they were made through.
const base::Result<const LibPq*>& LoadLibPq();

}  // namespace tarnwick::postgres

#endif  // TARNWICK_INTERNAL_POSTGRES_LIBPQ_H_
