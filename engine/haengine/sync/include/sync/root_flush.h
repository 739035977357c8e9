// Synchronisation data lands below a replica's root directories without a
// flush per file (the transport acknowledges synchronisation files and the job
// executor writes aggregated ones without one): before the replica reports a
// root, or the whole synchronisation, finished, everything written on the
// root's file system goes to disk in one pass. A synchronisation interrupted
// before that is done again.
#pragma once
#include <string>

namespace sync_flush_n {

// root: an engine path ("C:/copy"); one that does not exist has nothing to
// flush. False with errno set when it cannot be opened or flushed. Tests watch the flush through transport_env().sync_received
// (called with the root's descriptor and directory true).
bool flush_root(const std::string& root);

}  // namespace sync_flush_n
