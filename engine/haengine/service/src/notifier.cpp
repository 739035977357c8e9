/*
 * Files notifications and reports: each becomes one line in the log and is kept in a bounded list
 * in memory. A notification raised here goes through record(), which builds its text, files it and
 * then passes it to the registry for forwarding; one received from another host enters at
 * file_received() with its text already made. Nothing is filed before init() or after done(). One
 * mutex guards the flag, both lists and the log writes. The separate notif_destination_n part
 * holds a replaceable destination under a lock of its own.
 */
#include "service/notifier.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <deque>
#include <mutex>

#include "mtk/sync.h"
#include "platform/host_root.h"
#include "platform/wall_clock.h"
#include "service/engine_env.h"
#include "service/notification_registry.h"
#include "tlog/zktr.h"
#include "transport/z_message.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/stream.h"

namespace {

std::mutex notifier_lock;
bool initialised = false;
// Both lists are created by init() and deleted by done(), so they are null outside that span; use
// them only under notifier_lock.
std::deque<notification_s>* recorded_list = nullptr;
std::deque<report_notification_s>* recorded_report_list = nullptr;

// An engine runs for months: the oldest of the kept ones goes.
template <typename T>
void keep(std::deque<T>& list, T item) {
  // The new item goes in before the size check, so the one dropped is the oldest and the list
  // never stays above recorded_limit.
  list.push_back(std::move(item));
  if (list.size() > notifier_c::recorded_limit) list.pop_front();
}

// Local time, such as "2024-05-01 13:45:00"; a time that cannot be converted gives an empty
// string.
std::string time_stamp(time_t when) {
  char stamp[32] = "";
  tm local{};
  if (localtime_r(&when, &local)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return stamp;
}

// One line per notification, appended; the log is the user's record.
void append_to_log(const std::string& line) {
  const std::string dir = plat::host_path("log");
  plat::make_dirs(dir);
  int fd = ::open((dir + "/notifications.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  // A log that cannot be opened is no reason to fail: the notification is still kept in memory and
  // counts as filed.
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// Logs and keeps one notification; its text is built here unless it came with one.
bool file(notification_s n) {
  ZKTR_ENTRY("notifier_c::file");
  std::lock_guard<std::mutex> l(notifier_lock);
  if (!initialised) return false;
  // Only a notification that arrives without text is built from its id and parameters. Those from
  // record() and most from the wire carry their text already.
  if (n.text.empty()) {
    message_c m(n.id.c_str());
    for (const auto& p : n.params) m << p.c_str();
    n.text = m.text();
  }
  // A time of 0 means none was given, and the current time takes its place. The value is stored
  // back so that the kept copy agrees with the log line.
  const time_t when = n.time ? static_cast<time_t>(n.time) : static_cast<time_t>(plat::wall_time_s());
  n.time = when;
  std::string line = time_stamp(when) + " " + n.id + " scenario " + std::to_string(n.scenario_id) + " host " +
                     std::to_string(n.host_index) + ": " + n.text + "\n";
  ZKTR_PRINT(TR_LOG, "Notification %s", line.c_str());
  append_to_log(line);
  // The move comes last because line and the trace above still read from n.
  keep(*recorded_list, std::move(n));
  return true;
}

// Up the scenario's tree, outside the notifier's lock: the forwarder only queues.
void forward(const notification_s& n, uint64_t filed_by) {
  // The registry works with 32-bit scenario ids. Checking the range before the cast keeps a larger
  // id from being cut down to that of another scenario.
  if (n.scenario_id <= 0 || n.scenario_id > 0xFFFFFFFFll) return;
  if (notification_registry_c* registry = engine_env().notifications.load())
    registry->forward(static_cast<uint32_t>(n.scenario_id), filed_by, n);
}

// Common path of notify() and send_notify_msg_directly(). Returns true once the notification is
// filed; whether a forwarder took it does not show in the result.
bool record(int64_t scenario_id, uint64_t host_index, const char* message_id,
            const std::vector<std::string>& params) {
  ZKTR_ENTRY("notifier_c::notify");
  if (!message_id || !*message_id) return false;
  notification_s n{message_id, scenario_id, host_index, params, {}, 0};
  {
    // An early look that saves building the text when the notifier is off. The lock is released
    // again, since file() takes the same non-recursive mutex, and file() repeats the check because
    // done() may run in between.
    std::lock_guard<std::mutex> l(notifier_lock);
    if (!initialised) return false;
  }
  message_c m(message_id);
  for (const auto& p : params) m << p.c_str();
  n.text = m.text();
  // Set before filing because file() works on its own copy: the forwarded notification must carry
  // a time too.
  n.time = plat::wall_time_s();
  if (!file(n)) return false;
  forward(n, host_index);
  return true;
}

mtk_crit_section_c cell_lock;
// A heap cell that holds the pointer to the destination. The cell belongs to this code, the
// destination does not.
notif_destination_interface_c** cell = nullptr;

}  // namespace

bool notifier_c::init() {
  ZKTR_ENTRY("notifier_c::init");
  // Texts are built from the message store, so it has to be loaded first; otherwise init() fails
  // and changes nothing.
  if (!message_store_c::is_loaded()) return false;
  std::lock_guard<std::mutex> l(notifier_lock);
  // A repeated init() keeps what was recorded so far, as a list is made only when there is none.
  if (!recorded_list) recorded_list = new std::deque<notification_s>;
  if (!recorded_report_list) recorded_report_list = new std::deque<report_notification_s>;
  initialised = true;
  return true;
}

bool notifier_c::is_initialised() {
  std::lock_guard<std::mutex> l(notifier_lock);
  return initialised;
}

// The flag and the lists change under one lock, so a filing thread sees either a working notifier
// or one switched off. The recorded entries are lost; a later init() starts with empty lists.
void notifier_c::done() {
  std::lock_guard<std::mutex> l(notifier_lock);
  initialised = false;
  delete recorded_list;
  recorded_list = nullptr;
  delete recorded_report_list;
  recorded_report_list = nullptr;
}

bool notifier_c::handle_report(const report_notification_s& report) {
  ZKTR_ENTRY("notifier_c::handle_report");
  std::lock_guard<std::mutex> l(notifier_lock);
  // A report without a path is refused, since the path is what the record is about.
  if (!initialised || report.path.empty()) return false;
  const std::string line = time_stamp(static_cast<time_t>(plat::wall_time_s())) + " report scenario " +
                           std::to_string(report.scenario_id) + " host " + std::to_string(report.host_index) + ": " +
                           report.path + " of kind " + std::to_string(report.kind) + " for host " +
                           std::to_string(report.report_host) + " (" + report.host_name + ")\n";
  ZKTR_PRINT(TR_LOG, "Notification %s", line.c_str());
  append_to_log(line);
  keep(*recorded_report_list, report);
  return true;
}

// Returns a copy made under the lock, which the caller can read at leisure while new reports come
// in. After done() it is empty.
std::vector<report_notification_s> notifier_c::recorded_reports() {
  std::lock_guard<std::mutex> l(notifier_lock);
  if (!recorded_report_list) return {};
  return std::vector<report_notification_s>(recorded_report_list->begin(), recorded_report_list->end());
}

bool notifier_c::notify(int64_t scenario_id, uint64_t host_index, const char* message_id,
                        const std::vector<std::string>& params) {
  return record(scenario_id, host_index, message_id, params);
}

// The host name is ignored here; both entry points do the same work.
bool notifier_c::send_notify_msg_directly(int64_t scenario_id, uint64_t host_index, const char*,
                                          const char* message_id, const std::vector<std::string>& params) {
  return record(scenario_id, host_index, message_id, params);
}

// filed_by selects the forwarder and can differ from received.host_index, which stays the host the
// notification is about.
bool notifier_c::file_received(const notification_s& received, uint64_t filed_by) {
  ZKTR_ENTRY("notifier_c::file_received");
  if (received.id.empty() || !file(received)) return false;
  forward(received, filed_by);
  return true;
}

void notifier_c::to_wire(const notification_s& n, uint64_t recipient, const std::string& host_name, z_data_c& out) {
  // The first letter of the id gives the type: "WR00214" yields 'W', and an empty id counts as
  // 'I'. It travels as an integer and also decides the severity name.
  const char type = n.id.empty() ? 'I' : n.id[0];
  out.add_generic_value("SequentialId", 0ull);
  out.add_generic_value("ScenarioID", static_cast<unsigned int>(n.scenario_id));
  out.add_generic_value("ScenarioName", "");
  out.add_generic_value("HostIndex", static_cast<unsigned long long>(n.host_index));
  out.add_generic_value("Recipient", static_cast<unsigned long long>(recipient));
  out.add_generic_value("HostName", host_name.c_str());
  out.add_generic_value("Timestamp", static_cast<long long>(n.time));
  out.add_generic_value("ID", n.id.c_str());
  out.add_generic_value("Type", static_cast<int>(type));
  out.add_generic_value("Severity", message_severity_name(type));
  out.add_generic_value("Message", n.text.c_str());
}

// Only the ID is required. A scenario, host index or time that is absent stays 0, and an absent
// message becomes empty text. n must not be null, while host_name may be.
bool notifier_c::from_wire(z_data_c& in, notification_s* n, std::string* host_name) {
  utl_stream_c id, message, host;
  if (!in.get_generic_value("ID", id) || !id.length()) return false;
  unsigned int scenario = 0;
  unsigned long long index = 0;
  long long when = 0;
  in.get_generic_value("ScenarioID", scenario);
  in.get_generic_value("HostIndex", index);
  in.get_generic_value("Timestamp", when);
  in.get_generic_value("Message", message);
  in.get_generic_value("HostName", host);
  n->id = id.c_str();
  n->scenario_id = scenario;
  n->host_index = index;
  n->time = when;
  n->text = message.c_str() ? message.c_str() : "";
  // The parameters are not sent, only the finished text, so old ones in a reused object must not
  // remain.
  n->params.clear();
  if (host_name) *host_name = host.c_str() ? host.c_str() : "";
  return true;
}

std::vector<notification_s> notifier_c::recorded() {
  std::lock_guard<std::mutex> l(notifier_lock);
  if (!recorded_list) return {};
  return std::vector<notification_s>(recorded_list->begin(), recorded_list->end());
}

// The qualified call matters: without notifier_c:: the method would call itself without end.
bool notifier_GUI_c::send_notify_msg_directly(int64_t scenario_id, uint64_t host_index, const char* host_name,
                                              const char* message_id, const std::vector<std::string>& params) {
  return notifier_c::send_notify_msg_directly(scenario_id, host_index, host_name, message_id, params);
}

bool notifier_GUI_c::notify(int64_t scenario_id, uint64_t host_index, const char* message_id,
                            const std::vector<std::string>& params) {
  return notifier_c::notify(scenario_id, host_index, message_id, params);
}

namespace notif_destination_n {

void set(notif_destination_interface_c* destination) {
  mtk_lock_c l(&cell_lock);
  // The cell is made on the first set(), also when the destination is null.
  if (!cell) cell = new notif_destination_interface_c*(nullptr);
  *cell = destination;
}

notif_destination_interface_c* get() {
  mtk_lock_c l(&cell_lock);
  return cell ? *cell : nullptr;
}

// Frees only the cell; the destination itself is not touched. A later set() makes a new cell.
void release_cell() {
  mtk_lock_c l(&cell_lock);
  delete cell;
  cell = nullptr;
}

bool notify(int64_t scenario_id, uint64_t host_index, const char* message_id,
            const std::vector<std::string>& params) {
  // The lock is held through the destination's own notify(), so set() on another thread waits
  // until the call is over and cannot swap the destination under it.
  mtk_lock_c l(&cell_lock);
  // False when no destination is set, and also for scenario 0, which is not passed on.
  if (!cell || !*cell || scenario_id == 0) return false;
  return (*cell)->notify(scenario_id, host_index, message_id, params);
}

}  // namespace notif_destination_n
