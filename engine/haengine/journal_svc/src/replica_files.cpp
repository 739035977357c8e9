#include "journal_svc/replica_files.h"

#include <mutex>

#include "journal_svc/rep_journal_executor_i.h"
#include "replication/rep_spool.h"
#include "replication/scenario_context.h"
#include "sync/rep_sync_manager.h"
#include "tlog/zktr.h"
#include "transport/z_file.h"

void take_replica_file(scenario_context_i& scenario, rep_journal_executor_i* executor, rep_sync_manager_c* sync,
                       z_spool_file_c* file) {
  ZKTR_ENTRY("take_replica_file");
  if (!file) return;
  const int32_t kind = file->kind();
  switch (kind) {
    case zft_report:
    case zft_config:
    case zft_cloud_config:
    case zft_updated_config:
      // Other parts take these from the spool.
      file->release_do_not_delete_file();
      return;
    case zft_jour_bookmark: {
      bool start = false, found = false;
      {
        // A kid's sender may be changing this message on its thread.
        std::lock_guard<std::mutex> hold(file->message_lock());
        found = file->message().data() && file->message().data()->get_generic_value("Start_vs_finish", start);
      }
      if (!found)
        ZKTR_PRINT(TR_ERROR, "missing data %s for journal bookmark %s. ASSUMING start journal bookmark.",
                   "Start_vs_finish", file->name().c_str());
      ZKTR_PRINT(TR_DEBUG, "replicator receive journal bookmark start_vs_finish(%d), %s.", start ? 1 : 0,
                 file->name().c_str());
      [[fallthrough]];
    }
    case zft_journal:
      if (executor) {
        executor->add_new_journal(file);
        return;
      }
      scenario.notify("ER00074", {file->name()});
      file->release();
      return;
    case zft_rewind_by_list:
      // Applied by the executor, not here: the router's reader lock is held.
      if (executor) {
        executor->add_rewind_list(file);
        return;
      }
      scenario.notify("SR00489", {});
      file->release();
      return;
    case zft_dir_snapshot:
    case zft_sync_job:
    case zft_sync_bin_diff:
    case zft_share_snapshot:
    case zft_sync_job_data:
    case zft_hardlink_info:
      if (kind == zft_hardlink_info && executor) {
        // The executor releases its own hold.
        file->add_holder();
        executor->on_new_hlink_info(file);
      }
      if (sync) {
        sync->on_received_file(file);
        return;
      }
      // No synchronisation manager: the file is let go, not kept silently.
      ZKTR_PRINT(TR_ERROR, "Synchronization file %s released: no synchronization manager\n", file->name().c_str());
      file->release();
      return;
    default:
      ZKTR_PRINT(TR_ERROR, "Should never been here");
      file->release();
      return;
  }
}
