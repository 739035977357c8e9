// Where a file that reached a replica for itself goes: journals and journal
// bookmarks to the journal executor, synchronisation files to the
// synchronisation manager (hard-link information to the executor as well),
// a rewind list to the executor's rewind; configuration files and reports
// stay in the spool, where other parts take them.
//
//   void my_scenario_c::on_new_file(uint64_t, z_spool_file_c* f) { take_replica_file(*this, exec, sync, f); }
#pragma once

class rep_journal_executor_i;
class rep_sync_manager_c;
class scenario_context_i;
class z_spool_file_c;

// Takes over the caller's holder of file; executor and sync may be null (a
// journal is then notified as not applied, a synchronisation file let go).
void take_replica_file(scenario_context_i& scenario, rep_journal_executor_i* executor, rep_sync_manager_c* sync,
                       z_spool_file_c* file);
