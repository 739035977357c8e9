/*
 * Takes the captured journals of one scenario from the capture side and either sends them to the
 * replicas as spool files or measures them for an assessment report. All receivers share one
 * process-wide thread pool, which asks has_waiting_tasks when a receiver is due and then runs
 * execute_task, at most one journal a run. _next_exec_ms paces this: zero means due at once, and
 * the capture's ready callback zeroes it to cut an idle wait short. In scheduled mode run() leaves
 * the receiver off the pool until start() is called, and a stopping timestamp, guarded by
 * _schdl_lock, ends the capture at the journal that carries it.
 */
#include "journal_svc/fsmon_journal_receiver.h"

#include <cstring>
#include <limits>

#include "fsmon/fsmon.h"
#include "fsmon/fsmon_jour_map.h"
#include "platform/wall_clock.h"
#include "replication/scenario_context.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_file.h"
#include "transport/z_message.h"
#include "transport/zip_packet_maker.h"
#include "utl/basic_file.h"
#include "utl/config.h"
#include "utl/cont_map_packet_maker.h"
#include "utl/content_map.h"
#include "utl/file.h"
#include "utl/file_manipulation.h"
#include "utl/message.h"
#include "utl/mono_clock.h"
#include "utl/path.h"
#include "utl/utl_n.h"

namespace {

// Rows of the scenario definition read here.

// The one-second poll while nothing is waiting, the pause after a stop request.
constexpr int64_t idle_delay_ms = 1000;
constexpr int64_t stop_request_delay_ms = 5000;

// The stop reason of a scenario stopped for an error (scenario_stats_c's name of reason 1).
constexpr const char* stop_reason_by_error = "ByError";

// Allocated once and never freed, so the lock stays usable even while static objects are being
// destroyed at process exit.
mtk_crit_section_c& pool_lock() {
  static auto* lock = new mtk_crit_section_c;
  return *lock;
}

// Atomic because pool() and suspend() read the slot without pool_lock(); creating and deleting the
// pool happen under that lock. Null means that no pool exists yet or that it was shut down, and
// the next pool() call makes one.
std::atomic<thread_pool_c*>& pool_slot() {
  static std::atomic<thread_pool_c*> slot{nullptr};
  return slot;
}

// The source journal named by its mount-point form when it has one.
std::string journal_display_name(content_map_c* map) {
  const char* source = map->source_name().c_str();
  char mounted[path_n::max_path] = "";
  if (path_n::volume_guid_path_to_mount_path(source, mounted)) return mounted;
  return source;
}

}  // namespace

// Fallback for an owner without report handling of its own: the path is only logged, and the
// report file stays where it is.
void journal_receiver_owner_i::handle_report(int64_t, const char* path) {
  ZKTR_ENTRY("journal_receiver_owner_i::handle_report");
  ZKTR_PRINT(TR_ERROR, "No report handling for %s\n", path);
}

// A plain forward to the monitor, like the other methods of this class except take_capture_gap,
// which also converts the result.
bool fsmon_receiver_capture_c::should_scenario_be_stopped(uint32_t scenario_id) {
  return _monitor.should_scenario_be_stopped(scenario_id);
}
content_map_c* fsmon_receiver_capture_c::get_next_journal(uint32_t scenario_id) {
  return _monitor.get_next_journal(scenario_id);
}
bool fsmon_receiver_capture_c::stop_scenario(uint32_t scenario_id, bool remove_collector_content) {
  return _monitor.stop_scenario(scenario_id, remove_collector_content);
}
// On false the caller's gap is left untouched; on true its file lists are replaced, not added to.
bool fsmon_receiver_capture_c::take_capture_gap(uint32_t scenario_id, capture_gap_s* gap) {
  fsmon_capture_gap_s found;
  if (!_monitor.take_capture_gap(scenario_id, &found)) return false;
  gap->any_file = found.any_file;
  gap->files.clear();
  // The receiver's form keys roots by 32 bits. A larger id is left out, since cutting it would
  // name another root: 4294967296 would become 0.
  for (auto& [root, names] : found.files)
    if (root <= UINT32_MAX) gap->files[static_cast<uint32_t>(root)].assign(names.begin(), names.end());
  return true;
}
void fsmon_receiver_capture_c::set_journal_ready(uint32_t scenario_id, std::function<void()> ready) {
  _monitor.set_journal_ready(scenario_id, std::move(ready));
}

// Both modes are fixed here for the receiver's lifetime; without a configuration neither is set.
// _schdl_lock exists exactly when _scheduled is true, so code that locks it must check the mode
// first.
fsmon_journal_receiver_c::fsmon_journal_receiver_c(scenario_context_i& scenario, journal_receiver_owner_i& owner,
                                                   journal_marks_i& marks)
    : _scenario_id(scenario.scenario_id()),
      _host_index(scenario.host_index()),
      _scenario(scenario),
      _owner(owner),
      _marks(marks) {
  ZKTR_ENTRY("fsmon_journal_receiver_c::fsmon_journal_receiver_c");
  const uint64_t host_index = _host_index;
  _task_name << "JourRotator: " << _scenario_id;
  scenario_conf_c* conf = scenario.conf();
  if (conf && conf->replication_mode() == VKF_REPL_SCHEDULING) {
    _scheduled = true;
    _schdl_lock = std::make_unique<mtk_crit_section_c>();
  }
  if (conf && conf->config_mode() == config_mode_assessment) {
    _assessment = true;
    _report.reset(owner.new_assessment_report(*conf, host_index, scenario.spool_dir(), scenario.stats_timestamp()));
    _compress_for_assessment = scenario_context_i::conf_host_flag(conf, host_row::compress, host_index);
  }
  // Makes the shared pool if there is none yet; the receiver itself joins it only in start().
  pool();
}

fsmon_journal_receiver_c::~fsmon_journal_receiver_c() {
  ZKTR_ENTRY("fsmon_journal_receiver_c::~fsmon_journal_receiver_c");
  // Has to come first: the ready callback holds this object's pointer and a pool thread may be
  // using _report, so both ties are cut before anything is torn down.
  suspend();
  if (_report) {
    utl_stream_c path;
    _report->get_report_path(path);
    const bool closed = _report->close();
    if (closed && path.is_not_empty()) {
      ZKTR_PRINT(TR_DEBUG, "assessment report <%s> for scenario %u / %llu sent to notifications\n", path.c_str(),
                 _scenario_id, static_cast<unsigned long long>(_host_index));
      _owner.handle_report(plat::wall_time_s(), path.c_str());
    } else if (!closed && path.is_not_empty()) {
      // A report that did not close properly is deleted, never handed to the owner.
      file_manipulation_n::remove_path(path.c_str());
      ZKTR_PRINT(TR_ERROR, "Failed to close assessment report for scenario %u / %llu\n", _scenario_id,
                 static_cast<unsigned long long>(_host_index));
    }
    _report.reset();
  }
}

thread_pool_c* fsmon_journal_receiver_c::pool() {
  if (thread_pool_c* p = pool_slot().load()) return p;
  mtk_lock_c l(&pool_lock());
  // Looked at again under the lock, as another thread may have stored a pool since the first look.
  thread_pool_c* p = pool_slot().load();
  if (!p) {
    uint64_t threads = default_pool_threads;
    if (cfg_value_c* v = cfg_find_value("NumberRepFsmonThreads", nullptr)) threads = v->as_uint();
    p = new thread_pool_c(pool_name, threads ? threads : default_pool_threads);
    p->run();
    // Stored only once the pool runs, because readers without the lock use whatever they find here
    // at once.
    pool_slot().store(p);
  }
  return p;
}

// The slot is emptied before the pool is deleted, and the lock is held throughout, so a concurrent
// pool() that finds the slot empty waits and then makes a new pool. Pointers obtained earlier from
// pool() do not survive this call.
void fsmon_journal_receiver_c::shut_down_pool() {
  mtk_lock_c l(&pool_lock());
  delete pool_slot().exchange(nullptr);
}

// False only for an assessment whose report is missing or cannot be initialised. True does not
// mean that journals are being taken: a scheduled receiver still waits for start().
bool fsmon_journal_receiver_c::run() {
  ZKTR_ENTRY("fsmon_journal_receiver_c::run");
  if (_assessment && (!_report || !_report->init())) {
    const message_c reason("IG00441");
    _scenario.notify("ER00110", {reason.text()});
    _report.reset();
    return false;
  }
  if (!_scheduled) start();
  return true;
}

void fsmon_journal_receiver_c::start() {
  ZKTR_ENTRY("fsmon_journal_receiver_c::start");
  thread_pool_c* p = pool();
  p->insert_task_executor(this);
  // A queued map is taken at once, not at the next idle poll (up to a second later).
  if (receiver_capture_i* capture = _owner.capture())
    capture->set_journal_ready(_scenario_id, [this] {
      _zero_next_exec();
      wake_up_dispatcher();
    });
  p->wake_up_dispatcher();
}

void fsmon_journal_receiver_c::suspend() {
  ZKTR_ENTRY("fsmon_journal_receiver_c::suspend");
  if (receiver_capture_i* capture = _owner.capture()) capture->set_journal_ready(_scenario_id, nullptr);
  // Reads the slot instead of calling pool(), so that suspending never creates a pool.
  if (thread_pool_c* p = pool_slot().load()) p->remove_task_executor(this);
}

// Returns the timestamp it replaces, or 0 when none was set or the mode is not scheduled. Passing
// 0 withdraws a pending stop.
uint64_t fsmon_journal_receiver_c::set_schdl_sync_stopping_jouranl(uint64_t timestamp) {
  ZKTR_ENTRY("fsmon_journal_receiver_c::set_schdl_sync_stopping_jouranl");
  if (!_scheduled) {
    ZKTR_PRINT(TR_ERROR, "calling to set stopping journal time stamp, but synchronization schedule mode isn't on\n");
    return 0;
  }
  mtk_lock_c l(_schdl_lock.get());
  const uint64_t previous = _stopping_timestamp;
  _stopping_timestamp = timestamp;
  if (timestamp)
    ZKTR_PRINT(TR_DEBUG, "Stopping journal timestamp %llu on synchronization schedule mode has been set, previous %llu\n",
               static_cast<unsigned long long>(timestamp), static_cast<unsigned long long>(previous));
  return previous;
}

void fsmon_journal_receiver_c::_set_next_exec_delay() { _next_exec_ms.store(mono_clock_n::now_ms() + idle_delay_ms); }

// A receiver on the pool always reports work and expresses idleness through the wait. With
// _next_exec_ms at 5000 and the clock at 4200 it asks for 800 ms; a zero or past time gives 0, due
// now.
bool fsmon_journal_receiver_c::has_waiting_tasks(uint32_t* wait_ms) {
  *wait_ms = 0;
  // Loaded once, since the ready callback may zero the value on another thread between the test
  // and the subtraction.
  const int64_t next = _next_exec_ms.load();
  if (next != 0) {
    const int64_t delay = next - mono_clock_n::now_ms();
    if (delay > 0)
      *wait_ms = delay > int64_t(std::numeric_limits<uint32_t>::max()) ? std::numeric_limits<uint32_t>::max()
                                                                       : static_cast<uint32_t>(delay);
  }
  return true;
}

void fsmon_journal_receiver_c::execute_task() {
  ZKTR_ENTRY("fsmon_journal_receiver_c::execute_task");
  receiver_capture_i* capture = _owner.capture();
  if (!capture) {
    _set_next_exec_delay();
    return;
  }
  if (capture->should_scenario_be_stopped(_scenario_id)) {
    z_command_c stop(z_cmd::stop, 'P', 0);
    stop.set_id(utl_n::sequential_number());
    stop.data()->add_generic_value("Reason", stop_reason_by_error);
    _scenario.send_command(stop);
    // Right after a journal was taken (zero) the receiver stays due at once.
    _next_exec_ms.fetch_add(stop_request_delay_ms);
    // Leaves before get_next_journal, so a scenario that is to stop has no further journal taken
    // from the capture.
    return;
  }
  // Changes made while capture was away are in no journal: the replicas are
  // synchronised again, the journals since then follow.
  if (capture_gap_s gap; capture->take_capture_gap(_scenario_id, &gap)) _marks.on_capture_gap(gap);
  // The idle delay goes first: a map queued once the queue was found empty
  // zeroes it again, and is not left waiting for the next idle poll.
  _set_next_exec_delay();
  content_map_c* map = capture->get_next_journal(_scenario_id);
  if (!map) return;
  // More maps may be queued behind this one, so the next run is due at once; the idle delay set
  // above stays only when the queue was empty.
  _zero_next_exec();
  const uint32_t number = utl_n::sequential_number();
  auto* jmap = dynamic_cast<fsmon_jour_map_c*>(map);
  // A map of another type has no timestamp and gets 0, which can never match a stopping timestamp.
  const uint64_t timestamp = jmap ? jmap->timestamp() : 0;
  char spool_path[4096] = {};
  const bool named = _scenario.create_spool_file_name(zft_jour_map, _scenario_id, _host_index, spool_path, number);
  if (!named || !map->save_on_disk(spool_path)) {
    _scenario.notify("ER00080", {map->source_name().c_str(), spool_path});
    // An assessment feeds no replicas, so a lost journal puts none out of step.
    if (!_assessment) _journal_lost(map->source_name().c_str(), "the journal could not be spooled");
    // Tested for a failed journal too: if this is the one to stop at, the capture would otherwise
    // run on past it.
    if (_scheduled) _stop_fsmon_on_schdl_sync_stopping_jouranl(timestamp, number);
    map->clear(true, false);
    delete map;
    // A refused name may hold a cut path naming another file: only a name given is ours.
    if (named) file_manipulation_n::remove_path(spool_path);
    return;
  }
  _handle_saved_map(map, timestamp, number, spool_path);
}

// Takes over the map: _assess deletes it, while on the sending path it passes to send_file.
void fsmon_journal_receiver_c::_handle_saved_map(content_map_c* map, uint64_t timestamp, uint32_t number,
                                                 const char* spool_path) {
  ZKTR_ENTRY("fsmon_journal_receiver_c::_handle_saved_map");
  if (_report) {
    _assess(map, timestamp, spool_path);
    return;
  }
  ZKTR_PRINT(TR_DEBUG, "Map for journal %s timestamp %llu id %u saved to %s, and send to all\n",
             journal_display_name(map).c_str(), static_cast<unsigned long long>(timestamp), number, spool_path);
  map->clear(true, false);
  if (auto* jmap = dynamic_cast<fsmon_jour_map_c*>(map); jmap && jmap->has_vss_bookmark())
    _marks.on_fsmon_bookmark(jmap->bookmark_text(), timestamp);
  z_data_c values;
  values.add_generic_value("ID", static_cast<unsigned int>(number));
  values.add_generic_value("Timestamp", static_cast<unsigned long long>(timestamp));
  // Copied beforehand, because the map must not be touched after send_file, and the name is still
  // needed if the send is refused.
  const std::string journal = map->source_name().c_str() ? map->source_name().c_str() : "";
  // Refused, the router dropped the map but not its saved file.
  if (!_scenario.send_file(map, &values)) {
    file_manipulation_n::remove_path(spool_path);
    _journal_lost(journal, "the router took no journal");
  }
  if (_scheduled) _stop_fsmon_on_schdl_sync_stopping_jouranl(timestamp, number);
}

// The journal's changes reach no replica: each is synchronised again.
void fsmon_journal_receiver_c::_journal_lost(const std::string& journal, const char* reason) {
  for (uint64_t kid : _scenario.kids()) _scenario.out_of_step(kid, journal, reason);
}

// Finds the compressed size by really zipping the journal into a temporary file beside the spool
// file. The size stays 0 when compression is off or a step fails, and the journal is reported all
// the same. Nothing is sent, so the map, the temporary file and the spool file all go at the end.
void fsmon_journal_receiver_c::_assess(content_map_c* map, uint64_t timestamp, const char* spool_path) {
  ZKTR_ENTRY("fsmon_journal_receiver_c::_assess");
  uint64_t compressed = 0;
  if (_compress_for_assessment) {
    if (!map->open_cm_source_file_for_read()) {
      ZKTR_PRINT(TR_ERROR, "Unable to open Content Map source file %s\n", spool_path);
    } else {
      const std::string zip_path = std::string(spool_path) + ".tmp_zip";
      auto* maker = new zip_packets_maker_c(
          new cont_map_packets_maker_c(map, static_cast<uint64_t>(basic_file_c::chunk_length()), true), false);
      if (maker->compress_and_save(zip_path.c_str())) {
        FILE_c zipped;
        if (zipped.open(zip_path.c_str(), "r")) {
          const int64_t size = zipped.size();
          compressed = size > 0 ? static_cast<uint64_t>(size) : 0;
          zipped.close();
        }
      } else {
        _scenario.notify("ER00012", {map->map_file_name().c_str()});
      }
      delete maker;
      file_manipulation_n::remove_path(zip_path.c_str());
    }
  }
  ZKTR_PRINT(TR_DEBUG, "Journal %s of %llu bytes (%llu compressed) measured for the assessment report\n",
             journal_display_name(map).c_str(), static_cast<unsigned long long>(map->data_size()),
             static_cast<unsigned long long>(compressed));
  // Reported before the map is cleared, as its data size is read here.
  _report->report_on_journal_event(timestamp, static_cast<uint64_t>(map->data_size()), compressed, false);
  map->clear(true, false);
  delete map;
  file_manipulation_n::remove_path(spool_path);
}

// Call only in scheduled mode, since the lock exists only then. With a stopping timestamp of 700,
// journals stamped 698 and 699 return false and the capture goes on; the one stamped 700 asks the
// capture to stop and returns true.
bool fsmon_journal_receiver_c::_stop_fsmon_on_schdl_sync_stopping_jouranl(uint64_t timestamp, uint32_t number) {
  ZKTR_ENTRY("fsmon_journal_receiver_c::_stop_fsmon_on_schdl_sync_stopping_jouranl");
  mtk_lock_c l(_schdl_lock.get());
  // 0 is "none set", never a journal to stop at.
  if (_stopping_timestamp == 0 || timestamp != _stopping_timestamp) return false;
  receiver_capture_i* capture = _owner.capture();
  if (capture && capture->stop_scenario(_scenario_id, false)) {
    ZKTR_PRINT(TR_DEBUG, "Stopped fsmon scenario on synchronization schedule mode, stopping journal timestamp %llu id %u\n",
               static_cast<unsigned long long>(timestamp), number);
    // From this receiver's own run: the pool does not wait for it.
    leave_pool();
  }
  // One stop per setting: later journals are not compared again until a new timestamp is set.
  _stopping_timestamp = 0;
  return true;
}
