// The process's "Sync" pool ("TotalNumberSyncThreads", default 30): the
// snapshot builder, the synchronisers and the preparation of sync jobs run
// on it. Made and started on first use.
#pragma once

class thread_pool_c;

thread_pool_c* get_sync_thread_pool();
// The pool when it exists, else null (making none).
thread_pool_c* sync_thread_pool_if_any();
// Ends the pool when it holds no executor (true); a later use makes it again.
bool release_sync_thread_pool();
