#include "service/notifier.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "mtk/sync.h"
#include "platform/host_root.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/message_store.h"

namespace {

std::mutex notifier_lock;
bool initialised = false;
std::vector<notification_s>* recorded_list = nullptr;
std::vector<report_notification_s>* recorded_report_list = nullptr;

std::string time_stamp() {
  char stamp[32] = "";
  time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return stamp;
}

// One line per notification, appended; the log is the user's record.
void append_to_log(const std::string& line) {
  const std::string dir = plat::host_path("log");
  plat::make_dirs(dir);
  int fd = ::open((dir + "/notifications.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

bool record(int64_t scenario_id, uint64_t host_index, const char* message_id,
            const std::vector<std::string>& params) {
  ZKTR_ENTRY("notifier_c::notify");
  if (!message_id || !*message_id) return false;
  std::lock_guard<std::mutex> l(notifier_lock);
  if (!initialised) return false;
  message_c m(message_id);
  for (const auto& p : params) m << p.c_str();
  std::string line = time_stamp() + " " + message_id + " scenario " + std::to_string(scenario_id) +
                     " host " + std::to_string(host_index) + ": " + m.text() + "\n";
  ZKTR_PRINT(TR_LOG, "Notification %s", line.c_str());
  append_to_log(line);
  recorded_list->push_back({message_id, scenario_id, host_index, params});
  return true;
}

mtk_crit_section_c cell_lock;
notif_destination_interface_c** cell = nullptr;

}  // namespace

bool notifier_c::init() {
  ZKTR_ENTRY("notifier_c::init");
  if (!message_store_c::is_loaded()) return false;
  std::lock_guard<std::mutex> l(notifier_lock);
  if (!recorded_list) recorded_list = new std::vector<notification_s>;
  if (!recorded_report_list) recorded_report_list = new std::vector<report_notification_s>;
  initialised = true;
  return true;
}

bool notifier_c::is_initialised() {
  std::lock_guard<std::mutex> l(notifier_lock);
  return initialised;
}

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
  if (!initialised || report.path.empty()) return false;
  const std::string line = time_stamp() + " report scenario " + std::to_string(report.scenario_id) + " host " +
                           std::to_string(report.host_index) + ": " + report.path + " of kind " +
                           std::to_string(report.kind) + " for host " + std::to_string(report.report_host) + " (" +
                           report.host_name + ")\n";
  ZKTR_PRINT(TR_LOG, "Notification %s", line.c_str());
  append_to_log(line);
  recorded_report_list->push_back(report);
  return true;
}

std::vector<report_notification_s> notifier_c::recorded_reports() {
  std::lock_guard<std::mutex> l(notifier_lock);
  return recorded_report_list ? *recorded_report_list : std::vector<report_notification_s>();
}

bool notifier_c::notify(int64_t scenario_id, uint64_t host_index, const char* message_id,
                        const std::vector<std::string>& params) {
  return record(scenario_id, host_index, message_id, params);
}

bool notifier_c::send_notify_msg_directly(int64_t scenario_id, uint64_t host_index, const char*,
                                          const char* message_id, const std::vector<std::string>& params) {
  return record(scenario_id, host_index, message_id, params);
}

std::vector<notification_s> notifier_c::recorded() {
  std::lock_guard<std::mutex> l(notifier_lock);
  return recorded_list ? *recorded_list : std::vector<notification_s>();
}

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
  if (!cell) cell = new notif_destination_interface_c*(nullptr);
  *cell = destination;
}

notif_destination_interface_c* get() {
  mtk_lock_c l(&cell_lock);
  return cell ? *cell : nullptr;
}

void release_cell() {
  mtk_lock_c l(&cell_lock);
  delete cell;
  cell = nullptr;
}

bool notify(int64_t scenario_id, uint64_t host_index, const char* message_id,
            const std::vector<std::string>& params) {
  mtk_lock_c l(&cell_lock);
  if (!cell || !*cell || scenario_id == 0) return false;
  return (*cell)->notify(scenario_id, host_index, message_id, params);
}

}  // namespace notif_destination_n
