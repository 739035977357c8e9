#include "service/engine_main.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "application_db/wsql_wrapper.h"
#include "authentication/access_token.h"
#include "exchange/ex2k7_stub.h"
#include "mtk/mix.h"
#include "platform/accounts.h"
#include "platform/deploy_secret.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/program_pages.h"
#include "platform/reboot.h"
#include "storage/vds.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/generic_conf.h"
#include "scenario_conf/week_scheduler_runner.h"
#include "journal_svc/fsmon_journal_receiver.h"
#include "journal_svc/rep_journal_executor.h"
#include "replication/rep_router.h"
#include "replication/cloud_accounts.h"
#include "service/engine_env.h"
#include "service/management.h"
#include "ha_core/ha_module.h"
#include "ms_cluster/ms_cluster.h"
#include "service/net_info_printer.h"
#include "haengine_notifier/notifier.h"
#include "network_services/gui_notifier.h"
#include "service/rep_conn_man.h"
#include "service/replicators_repository.h"
#include "service/repository_receivers.h"
#include "service/vds_service.h"
#include "service/vq_main.h"
#include "sharepoint_iis/sps_support.h"
#include "sync/sync_pool.h"
#include "tlog/zktr.h"
#include "tlog/zktr_api.h"
#include "transport/ssl_cert_mng.h"
#include "transport/z_command.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_thread_pool.h"
#include "utl/cmd_line.h"
#include "utl/config.h"
#include "utl/file.h"
#include "utl/file_manipulation.h"
#include "utl/file_prop_access.h"
#include "utl/file_observer.h"
#include "utl/file_system_info.h"
#include "utl/flush_cache.h"
#include "utl/message_store.h"
#include "utl/sys_info.h"
#include "utl/utl_n.h"

namespace {

constexpr uint16_t default_port = 25000;

// The file-cache limiter with the engine's settings.
class flush_cache_imp_c : public flush_cache_c {
 public:
  ~flush_cache_imp_c() override { stop(); }
  void _on_create() override {
    ZKTR_ENTRY("flush_cache_imp_c::_on_create");
    settings_s s;
    s.max = read("MaxSystemCacheMBytes", 0);
    s.min = read("MinSystemCacheMBytes", 0);
    s.backoff = read("BackOffMBytesOnLowMemory", 200);
    s.threshold = read("CacheUpdateThresholdMBytes", 0);
    s.interval = static_cast<uint32_t>(read("SampleIntervalSecs", 60));
    s.mask = has_max | has_min | has_backoff | has_threshold | has_interval;
    ZKTR_PRINT(TR_LOG, "MaxSystemCacheMBytes : %dM", static_cast<int>(s.max));
    ZKTR_PRINT(TR_LOG, "MinSystemCacheMBytes : %dM", static_cast<int>(s.min));
    ZKTR_PRINT(TR_LOG, "BackOffMBytesOnLowMemory : %dM", static_cast<int>(s.backoff));
    ZKTR_PRINT(TR_LOG, "CacheUpdateThresholdMBytes : %dM", static_cast<int>(s.threshold));
    ZKTR_PRINT(TR_LOG, "SampleIntervalSecs : %ds", static_cast<int>(s.interval));
    _set_settings(s);
  }
  void _on_settings_changed() override {}

 private:
  static uint64_t read(const char* key, uint64_t def) {
    cfg_value_c* v = cfg_find_value(key, nullptr);
    return v ? v->as_ulong() : def;
  }
};

}  // namespace

uint16_t _listening_port() {
  if (uint16_t p = cmdl_port()) return p;
  if (cfg_value_c* v = cfg_find_value("Port", nullptr))
    if (uint16_t p = v->as_ushort()) return p;
  return default_port;
}

namespace {

std::string program_dir() {
  const char* dir = mix_n::get_exe_dir();
  return dir ? dir : "";
}

void print_line(FILE_c* file, const std::string& text) { _print(file, text.c_str()); }

std::string bytes_text(uint64_t n) {
  char buf[utl_n::number_text_size + 8];
  return utl_n::bytes_as_text(n, buf);
}

}  // namespace

void _print(FILE_c* file, const char* text) {
  ZKTR_ENTRY("_print");
  if (!text) return;
  ZKTR_PRINT(TR_DEBUG, "%s", text);
  if (file) file->write(text, strlen(text));
}

void printable_sys_info_n::init_and_print(FILE_c* file) {
  ZKTR_ENTRY("printable_sys_info_n::init_and_print");
  if (!sys_info_n::init() || !sys_info_n::init_vm_info()) return;
  if (sys_info_n::is_winpe()) {
    print_line(file, "Running within WinPE.\n");
  } else {
    if (sys_info_n::is_vm()) print_line(file, "Running on VMware.\n");
    if (sys_info_n::is_virtual_pc()) print_line(file, "Running on Virtual PC.\n");
    if (sys_info_n::is_hyperv()) print_line(file, "Running on HyperV.\n");
    if (sys_info_n::is_xen()) print_line(file, "Running on Xen.\n");
    if (sys_info_n::is_kvm()) print_line(file, "Running on KVM.\n");
  }
  ms_cluster_c* cluster = engine_env().cluster.load();
  print_line(file, std::string("Cluster mode is ") + (cluster && cluster->is_cluster() ? "on" : "off") + "\n");
  utl_stream_c os;
  sys_info_n::os_ver_as_string(os);
  print_line(file, std::string(os.c_str()) + "\n");
  print_line(file, std::to_string(sys_info_n::processors_num()) + " processors\n");
  print_line(file, std::string("Processor architecture ") + sys_info_n::proc_arch_str() + " (" +
                       std::to_string(sys_info_n::proc_arch()) + ")\n");
  print_line(file, "Page size " + std::to_string(sys_info_n::page_size()) + " bytes\n");
  print_line(file, "Total physical memory " + bytes_text(sys_info_n::total_phys()) + "\n");
  print_line(file, "Physical memory left " + bytes_text(sys_info_n::avail_phys()) + "\n");
  print_line(file, "Pagefile size " + bytes_text(sys_info_n::total_page()) + "\n");
  print_line(file, "Pagefile size left" + bytes_text(sys_info_n::avail_page()) + "\n");
  print_line(file, "\r\n");
}

void printable_file_sys_info_n::init_and_print(FILE_c* file) {
  ZKTR_ENTRY("printable_file_sys_info_n::init_and_print");
  if (!file_system_info_n::init_drives(false)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to init file system info\n");
    return;
  }
  print_line(file, "Drive List:\n");
  utl_stream_c name;
  for (bool more = file_system_info_n::first_drive(name); more;) {
    file_system_info_n::drive_info_c drive;
    if (drive.init(name.c_str())) {
      utl_stream_c line;
      drive._print(line);
      print_line(file, std::string(line.c_str()) + "\n");
    }
    utl_stream_c prev;
    prev << name.c_str();
    more = file_system_info_n::next_drive(prev.c_str(), name);
  }
}

void _obtain_privileges() {
  ZKTR_ENTRY("_obtain_privileges");
  if (!current_process_access_token_n::open_token()) {
    notifier_c::notify(-1, 0, "ES00122", {});
    return;
  }
  struct row_s {
    process_privilege_t privilege;
    const char* enabled;
    const char* message;
  };
  static const row_s rows[] = {
      {backup_privilege, "Enabled Backup Privilege\n", "WS00123"},
      {restore_privilege, "Enabled Restore Privilege\n", "WS00124"},
      {security_privilege, "Enabled Security Privilege\n", "WS00125"},
  };
  for (const row_s& r : rows) {
    if (current_process_access_token_n::set_privilege(r.privilege, true) == privilege_enabled)
      ZKTR_PRINT(TR_DEBUG, "%s", r.enabled);
    else
      notifier_c::notify(-1, 0, r.message, {});
  }
}

void _init_and_print_info() {
  ZKTR_ENTRY("_init_and_print_info");
  FILE_c stats_file;
  FILE_c* file = nullptr;
  size_t size = 0;
  zktr_get_log_filename(nullptr, size);
  if (size <= 1) {
    ZKTR_PRINT(TR_ERROR, "Unable to get log file \n");
  } else {
    std::string log(size, '\0');
    zktr_get_log_filename(log.data(), size);
    log.resize(strlen(log.c_str()));
    size_t slash = log.find_last_of("/\\");
    const std::string dir = slash == std::string::npos ? std::string(".") : log.substr(0, slash);
    const std::string stats = dir + "/syst_stats.log";
    // Written over in place and cut to its new length at the end: a file cut to
    // nothing and written again has ext4 start its write-back at the close, on
    // the start's own thread.
    if (stats_file.open(stats.c_str(), "r+") || stats_file.open(stats.c_str(), "w"))
      file = &stats_file;
    else
      ZKTR_PRINT(TR_ERROR, "Unable to open file %s\n", stats.c_str());
    // The default configuration file, even when "-c" named another.
    file_manipulation_n::copy_file((program_dir() + "/haengine.cfg").c_str(), (dir + "/haengine.cfg").c_str());
  }
  char banner[160];
  snprintf(banner, sizeof banner, "%s Version %d.%d Build %d %s %s\n", vq_main_n::display_name,
           engine_version_n::major, engine_version_n::minor, engine_version_n::build, __DATE__, __TIME__);
  _print(file, banner);
  printable_sys_info_n::init_and_print(file);
  printable_file_sys_info_n::init_and_print(file);
  if (file_manipulation_n::if_exists("C:/BOOT.INI"))
    file_manipulation_n::dump_file_to_debug_trace("C:/BOOT.INI", "C:\\BOOT.INI", file);
  else
    ZKTR_PRINT(TR_DEBUG, "Unable to find C:\\boot.ini");
  if (net_info_printer_c* net = engine_env().net_info.load()) {
    utl_stream_c text;
    if (net->print(text))
      _print(file, text.c_str());
    else
      ZKTR_PRINT(TR_DEBUG, "Unable to init network info");
  } else {
    ZKTR_PRINT(TR_DEBUG, "Unable to init network info");
  }
  ZKTR_PRINT(TR_DEBUG, "Unable to list system drivers");
  ZKTR_PRINT(TR_DEBUG, "Unable to list system services");
  if (file) {
    const int64_t end = file->tell();
    if (end < 0 || !file->truncate(static_cast<uint64_t>(end)))
      ZKTR_PRINT(TR_ERROR, "Unable to cut file %s to its new length\n", file->name());
    file->close();
  }
  if (!ssl_cert_mng::instance().init()) ZKTR_PRINT(TR_ERROR, "Unable to load the certificate store\n");
}

flush_cache_c* _init_system_flush_cache() {
  ZKTR_ENTRY("_init_system_flush_cache");
  if (!cfg_get_bool("EnableFlushSystemFileCache", false)) {
    ZKTR_PRINT(TR_DEBUG, "Disable Flush System Cache.");
    return nullptr;
  }
  sys_info_n::init();
  switch (sys_info_n::os_ver()) {
    case sys_info_data_c::os_xp:
    case sys_info_data_c::os_xp_x64:
    case sys_info_data_c::os_xp_ia64:
    case sys_info_data_c::os_2003:
    case sys_info_data_c::os_2003_x64:
    case sys_info_data_c::os_2003_ia64:
    case sys_info_data_c::os_2008:
    case sys_info_data_c::os_2008_x64:
    case sys_info_data_c::os_2008_ia64:
    case sys_info_data_c::os_2012:
      break;
    default: {
      utl_stream_c os;
      sys_info_n::os_ver_as_string(os);
      ZKTR_PRINT(TR_WARNING, "Flush system cache does not support OS: %s.", os.c_str());
      return nullptr;
    }
  }
  flush_cache_imp_c* limiter = nullptr;
  try {
    limiter = new flush_cache_imp_c;
    limiter->_on_create();
    limiter->start();
  } catch (const std::exception&) {
    delete limiter;
    ZKTR_PRINT(TR_WARNING, "Fail to start flush system cache mechanism.");
    return nullptr;
  }
  ZKTR_PRINT(TR_DEBUG, "Start flush system cache mechanism.");
  return limiter;
}

void _init_and_print_authentication_info() {
  ZKTR_ENTRY("_init_and_print_authentication_info");
  ZKTR_PRINT(TR_DEBUG, "Starting authentication module Initialization...\r\n");
  std::unique_ptr<plat::sid_and_attributes_s> user = current_process_access_token_n::get_token_user();
  std::u16string name, domain;
  plat::sid_name_use_t use{};
  if (user && plat::lookup_account_sid(user->sid, &name, &domain, &use)) {
    const std::string full = plat::utf16_to_utf8(domain) + "\\" + plat::utf16_to_utf8(name);
    ZKTR_PRINT(TR_DEBUG, "Current user %s\n", full.c_str());
  } else {
    ZKTR_PRINT(TR_DEBUG, "Unable to get current user\n");
  }
}

// Whoever started the engine with a notify socket (a console run under a test or a
// wrapper) learns that it listens; a systemd service said READY at its Running state.
namespace {
void report_listening(uint16_t) { plat::scm::notify_systemd("READY=1\nSTATUS=Listening"); }

// Started: the start's code and read-only data need not stay resident.
void started(uint16_t) {
  ZKTR_ENTRY("started");
  const size_t released = plat::release_program_pages();
  ZKTR_PRINT(TR_DEBUG, "Started: %zu KiB of program pages released.", released >> 10);
}
void started_and_reported(uint16_t port) {
  report_listening(port);
  started(port);
}
}  // namespace

// A secret that group or others may read ends the start, as ssh does with a
// private key; other faults of the secret surface where a protected value is used.
// had: whether the secret was there before this start made anything (the settings' own
// protected values may make it first).
bool _deploy_secret_usable(bool had) {
  ZKTR_ENTRY("_deploy_secret_usable");
  std::string why;
  const std::string path = plat::deploy_secret_path();
  if (plat::ensure_deploy_secret(&why)) {
    // A host meant to join a deployment that starts without its secret makes one of its
    // own, which no peer shares: said where the user looks.
    if (!had) {
      printf("deployment secret  made a new one: %s; every host of this deployment needs a copy of it "
             "(a host with another is refused)\n",
             path.c_str());
      fflush(stdout);
      ZKTR_PRINT(TR_NOTE, "Made a new deployment secret %s\n", path.c_str());
    }
    return true;
  }
  const uint32_t code = plat::last_error();
  ZKTR_PRINT(TR_ERROR, "%s\n", why.c_str());
  if (code != 5) return true;
  fprintf(stderr, "%s\n", why.c_str());
  return false;
}

void _make_default_trace_config() {
  std::string name = plat::program_file_name();
  const size_t dot = name.rfind('.');
  name = dot == std::string::npos ? name + ".tlog" : name.substr(0, dot + 1) + "tlog";
  const std::string path = plat::host_path(name);
  if (access(path.c_str(), F_OK) == 0) return;
  plat::make_dirs(plat::host_path("log"));
  FILE_c file;
  if (!file.open(path.c_str(), "w")) return;
  const std::string text = "LogDirectoryName " + plat::host_path("log") + "\n";
  file.write(text.data(), text.size());
  file.close();
}

// A console engine says where its files are, as a newcomer needs to know.
void _print_where_things_are() {
  size_t size = 0;
  zktr_get_log_filename(nullptr, size);
  std::string log(size, '\0');
  if (size) zktr_get_log_filename(log.data(), size);
  log.resize(strlen(log.c_str()));
  const size_t slash = log.find_last_of('/');
  const std::string dir = slash == std::string::npos ? plat::host_path("log") : log.substr(0, slash);
  printf("host root  %s\ntrace      %s\nhost description %s/syst_stats.log\n", plat::host_root().c_str(),
         log.c_str(), dir.c_str());
  fflush(stdout);
}

bool _main(bool as_service) {
  ZKTR_ENTRY("_main");
  // OpenSSL's set-up beside the start's own steps: the first scenario's keys,
  // the peers' proofs and TLS then find it done. Joined when the start returns.
  std::jthread crypto_set_up([] { plat::prepare_key_derivation(); });
  // Every file of this host lives below its root: without one to write, nothing starts.
  std::string why;
  if (!plat::host_root_usable(&why)) {
    fprintf(stderr, "haengine: cannot use the host root: %s. Set HA_HOST_ROOT to a directory it can create and write.\n",
            why.c_str());
    return false;
  }
  const bool had_secret = ::access(plat::deploy_secret_path().c_str(), F_OK) == 0;
  wsql_n::use_host_odbc_files();
  // Tracing, and its re-read when the trace configuration changes.
  {
    size_t size = 0;
    const char* t = cmdl_t_text();
    // A first start writes the default trace configuration, which sends the
    // default levels to log/ in the host root, as run.sh does.
    if (!(t && *t)) _make_default_trace_config();
    zktr_reparse_file(nullptr, size, t && *t ? t : nullptr);
  }
  // The scenario definition every scenario is read against; it outlives
  // every scenario of this run.
  generic_conf_builder_c generic_conf_builder;
  // The scenarios' periodic tasks run on this one runner; it goes only after
  // the last scenario, which may still remove its schedules.
  auto periodic_tasks =
      std::make_unique<week_scheduler_runner_c>("RepPeriodicTasksRunner");
  scenario_conf_env().periodic_tasks = periodic_tasks.get();
  auto* tlog_observer = new tlog_file_observer_c;
  auto* monitor = new windows_file_observer_subject_c;
  monitor->add_observer(tlog_observer);
  // Every run's trace starts with the engine's version.
  ZKTR_PRINT(TR_DEBUG, "\r\nEngine version: %d.%d.%d.%d", engine_version_n::major, engine_version_n::minor,
             engine_version_n::build, engine_version_n::incremental);
  // The configuration lives until the process ends: later readers look keys up at any time.
  static cfg_file_c* config = new cfg_file_c;
  config->read_this(nullptr, nullptr, true);
  // The one channel to the Exchange helper program, for every request of the
  // run; its named objects live below the host root.
  ex2k7_stub_c::ex2k7_comm_c exchange_helper_channel;
  // Files a full-system restore could not remove while they were in use.
  plat::run_scheduled_deletes();
  // Message texts; without them nothing is notified.
  const std::string mess = program_dir() + "/mess.txt";
  if (sys_info_n::is_uefi_boot()) ZKTR_PRINT(TR_DEBUG, "System is booting from UEFI.");
  if (message_store_c::load(mess.c_str()))
    notifier_c::init(false, false, nullptr);
  else
    ZKTR_PRINT(TR_ERROR, "Unable to initialize messages from file %s\n", mess.c_str());
  // Privileges, the host's description and the file-cache limiter.
  _obtain_privileges();
  _init_and_print_info();
  if (!as_service) _print_where_things_are();
  flush_cache_c* limiter = _init_system_flush_cache();
  // The command table with its configured time-outs (before any command is
  // built), the HA module and the notifications' destination.
  if (!z_command_c::init(config)) ZKTR_PRINT(TR_ERROR, "The command table is inconsistent\n");
  if (ha_module_i* ha = engine_env().ha_module.load())
    ha->init();
  else
    ZKTR_PRINT(TR_DEBUG, "No HA module\n");
  gui_notifier_holder().set(std::make_shared<notifier_GUI_c>());

  bool result = true;
  replicators_repository_c* repository = nullptr;
  if (rep_conn_man_n::is_process_exiting()) {
    ZKTR_PRINT(TR_DEBUG, "Process is exiting.\n");
  } else if (!_deploy_secret_usable(had_secret)) {
    result = false;
  } else {
    const uint16_t port = _listening_port();
    if (!rep_conn_man_n::init(port, &repository_receivers_n::instance())) {
      result = false;
    } else {
      _init_and_print_authentication_info();
      // A stop may have come while the listener started.
      if (rep_conn_man_n::is_process_exiting()) {
        ZKTR_PRINT(TR_DEBUG, "Process is exiting.\n");
      } else {
        // Cloud accounts are read before the scenarios that use them.
        const std::string config_dir = replicators_repository_c::config_dir(port);
        if (cloud_accounts_i* cloud = engine_env().cloud_accounts.load()) {
          if (!cloud->load_cloud_config(config_dir)) ZKTR_PRINT(TR_ERROR, "Failed to load cloud config file.");
        } else {
          ZKTR_PRINT(TR_DEBUG, "No cloud account manager\n");
        }
        // The scenario repository, with the scenarios that ran before.
        bool repository_ok = true;
        if (auto factory = engine_env().repository_factory.load()) {
          repository = factory();
          if (!repository || !repository->init()) {
            ZKTR_PRINT(TR_ERROR, "Failed to initialize replicators repository");
            delete repository;
            repository = nullptr;
            repository_ok = false;
            result = false;
          } else {
            engine_env().repository = repository;
            repository->run_from_file();
            // The farm walked once, beside the engine's other work.
            sps_browse_manager_c::start_prebrowse_sps_farm_data_thread();
          }
        } else {
          ZKTR_PRINT(TR_DEBUG, "No scenario repository: no scenarios are restored\n");
        }
        // Peers are let in only once the scenarios are back.
        const bool systemd_service = as_service && plat::scm::backend() == plat::scm::backend_systemd;
        if (repository_ok && !rep_conn_man_n::start_accept(systemd_service ? started : started_and_reported)) {
          notifier_c::notify(-1, 1, "CS00073", {std::to_string(port)});
          result = false;
        }
      }
    }
  }

  // The end, in the reverse order: the scenarios first, so that no command
  // reaches them while what they use goes.
  // A farm walk still running ends after its current farm call.
  sps_browse_manager_c::stop_prebrowse_sps_farm_data_thread();
  if (repository) {
    repository->release();
    engine_env().repository = nullptr;
    delete repository;
  }
  // The thread that stops the scenarios on the service's stop request ends
  // before what it uses goes.
  vq_main_n::wait_for_stop_thread();
  // The HA queues end and the HA core's waits wake; no scenario is left to reach.
  if (ha_module_i* ha = engine_env().ha_module.load()) ha->done();
  // No scenario is left to fire for.
  scenario_conf_env().periodic_tasks = nullptr;
  periodic_tasks.reset();
  // The volume service.
  if (vds_service_c* vds = engine_env().vds.load()) {
    vds->release();
    engine_env().vds = nullptr;
  }
  // The host's stop: what its FAT volumes hold is on their disks.
  if (const uint32_t e = plat::vds::write_back_fat_volumes())
    ZKTR_PRINT(TR_ERROR, "Failed to write a FAT volume's files to its disk. Error code %u.", e);
  // Trace re-reading.
  ZKTR_PRINT(TR_DEBUG, "Remove trace file observer.");
  monitor->remove_observer(tlog_observer);
  delete tlog_observer;
  ZKTR_PRINT(TR_DEBUG, "Remove trace file observer object.");
  delete monitor;
  // Notifications go nowhere from here on.
  {
    std::shared_ptr<notif_destination_interface_c> gui = gui_notifier_holder().set(nullptr);
    ZKTR_PRINT(TR_DEBUG, "Remove notifier interface.");
    // Freed here, or by the last notification still under way.
    gui.reset();
    ZKTR_PRINT(TR_DEBUG, "Remove notifier instance.");
  }
  // Management connections still open end while the transport's threads can
  // still reset them (their receivers go with them).
  if (management_c* management = engine_env().management.load()) management->end_connections(10000);
  // The scenarios' pools (no scenario is left to queue work), then the
  // transport's threads, then its sockets.
  rep_router_c::shut_down_pools();
  fsmon_journal_receiver_c::shut_down_pool();
  // Its threads would outlive main and run into what the exit frees.
  if (!rep_journal_executor_c::release_journal_executor_pool())
    ZKTR_PRINT(TR_ERROR, "The journal executor pool still holds work at exit.\n");
  if (!release_sync_thread_pool()) ZKTR_PRINT(TR_ERROR, "The synchronisation pool still holds work at exit.\n");
  zknet_thread_pool_c::shut_down();
  zknet_init_c::shut_down();
  // The file-cache limiter and the notifier last: the steps above still
  // notify.
  ZKTR_PRINT(TR_DEBUG, "Exiting process.");
  delete limiter;
  notifier_c::done();
  return result;
}
