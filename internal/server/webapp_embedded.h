// The web application compiled into the program: every file of web/dist,
// turned into a table at build time (library tarnwick_webassets). A build
// without web/dist gets an empty table, which the server refuses at start.
//
// Thread safety: the table is constant; any thread may read it.
#ifndef TARNWICK_INTERNAL_SERVER_WEBAPP_EMBEDDED_H_
#define TARNWICK_INTERNAL_SERVER_WEBAPP_EMBEDDED_H_

#include "internal/server/webapp.h"

namespace tarnwick::server {

// The compiled-in tree, names relative to web/dist.
const EmbeddedTree& EmbeddedWebApp();

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_WEBAPP_EMBEDDED_H_
