// The router's sending of backup-information files to its kids.
#include <sys/stat.h>

#include <atomic>
#include <memory>

#include "replication/backup_info_link.h"
#include "replication/rep_router.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/z_connect_data.h"
#include "transport/z_file.h"
#include "transport/z_receiver.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/dir_content.h"
#include "utl/file.h"
#include "utl/file_mode.h"
#include "utl/proxy_setting.h"
#include "utl/root_dir.h"
#include "utl/stream.h"

namespace {

constexpr const char* info_file = "BackupInfoDB.xml";
// The filter of a root directory that names directories.
constexpr int filter_dir_path = 2;

// Adapts a z_sender_c to the link interface that _send_backup_file works with. The sender may have
// no duplex, so both is_connected and disconnect test for one before using it, which also lets the
// destructor disconnect a link that was never connected.
class transport_backup_link_c : public backup_info_link_i {
 public:
  explicit transport_backup_link_c(uint64_t own_index)
      : _sender(own_index, z_connect_data_c::prod_replication, 0) {}
  ~transport_backup_link_c() override { disconnect(); }
  bool is_connected() override { return _sender.duplex() && _sender.duplex()->is_connected(); }
  int32_t connect(uint32_t address, uint16_t port, z_connect_data_c& connect_data,
                  const zknet_proxy_setting_s* proxy) override {
    return _sender.connect(address, port, connect_data, nullptr, proxy, true, true);
  }
  int32_t send_file_sync(z_file_c& file, z_data_c* reply) override { return _sender.send_file_sync(file, reply); }
  void disconnect() override {
    if (_sender.duplex()) _sender.duplex()->disconnect();
  }

 private:
  z_sender_c _sender;
};

// Existence is judged by opening the file for reading, so a file this process may not read counts
// as absent and is passed over like a missing one.
bool file_exists(const std::string& path) {
  FILE_c f;
  return f.open(path.c_str(), "r");
}

// A file the kid answers with a passing error is sent this many times at most.
constexpr uint32_t max_backup_file_sends = 20;

// The last value read; true until a value is read.
std::atomic<bool> stop_if_utility_failed{true};

// Looked up again at each call, so the setting that counts is the one found when a kid reports a
// failure, not one from start-up.
bool read_stop_if_utility_failed() {
  if (cfg_value_c* v = cfg_find_value("StopSCIfMRVUtilityFailed", nullptr)) stop_if_utility_failed = v->as_bool();
  return stop_if_utility_failed;
}

}  // namespace

// The caller owns the link; _send_Q5Q_backup_conf_file holds it in a unique_ptr.
backup_info_link_i* new_transport_backup_link(uint64_t own_index) { return new transport_backup_link_c(own_index); }

backup_info_link_i* rep_router_c::_new_backup_link() { return new_transport_backup_link(_host_index); }

// False only when the configuration's own lookup fails. Without a configuration the answer is true
// with use_proxy false, and proxy is left as the caller passed it.
bool rep_router_c::if_use_proxy_server(uint64_t host, bool& use_proxy, zknet_proxy_setting_s& proxy) {
  use_proxy = false;
  mtk_lock_c l(&_conf_lock);
  if (!_conf) return true;
  return _conf->if_use_proxy_server(host, &use_proxy, &proxy);
}

// Kid 0 stands for all direct children of this host. The first kid that fails ends the round, so
// the ones after it get nothing; a host without children succeeds.
bool rep_router_c::send_Q5Q_backup_conf_file(mtk_event_c* stop, uint64_t kid) {
  ZKTR_ENTRY("rep_router_c::send_Q5Q_backup_conf_file");
  // A signal left over from an earlier run would make _connect_executor give up before its first
  // attempt.
  if (stop) stop->reset();
  if (kid != 0) return _send_Q5Q_backup_conf_file(stop, kid);
  std::vector<uint64_t> kids;
  {
    // The indices are collected first so that _conf_lock is not held during the sends, which can
    // wait on the network for a long time.
    mtk_lock_c l(&_conf_lock);
    if (!_conf) return false;
    for (uint64_t k = _conf->first_child_host_index(_host_index); k != 0; k = _conf->next_sibling_host_index(k))
      kids.push_back(k);
  }
  bool ok = true;
  for (uint64_t k : kids) {
    ok = _send_Q5Q_backup_conf_file(stop, k);
    if (!ok) break;
  }
  return ok;
}

// One link serves all root directories of the kid. It is connected by the first file that really
// exists, reused for the rest and closed at the end, so a kid with nothing to send is never
// contacted.
bool rep_router_c::_send_Q5Q_backup_conf_file(mtk_event_c* stop, uint64_t kid) {
  ZKTR_ENTRY("rep_router_c::_send_Q5Q_backup_conf_file");
  const bool by_subdir = _scenario_bool(scenario_row::parent_root_dir_checked);
  std::unique_ptr<backup_info_link_i> link(_new_backup_link());
  // Remains false when the configuration has no root directory at all.
  bool result = false;
  for (uint64_t i = 0;; ++i) {
    std::string own_path, kid_path;
    std::unique_ptr<root_dir_c> own_root;
    {
      // The lock is taken anew for each root and let go before sending. The configuration may
      // therefore disappear or change its root count between two rounds, which is why both are
      // checked every time.
      mtk_lock_c l(&_conf_lock);
      if (!_conf) {
        ZKTR_PRINT(TR_ERROR, "VKF tree is missing\n");
        break;
      }
      if (i >= _conf->master_root_dir_count()) break;
      root_dir_c* own = _conf->get_root_dir(i, _host_index);
      root_dir_c* theirs = _conf->get_root_dir(i, kid);
      if (own && theirs && own->path() && theirs->path()) {
        own_path = own->path();
        kid_path = theirs->path();
        // A copy, because its filter is still read by _get_candidate_backup_dir_list after the
        // lock is gone.
        own_root = std::make_unique<root_dir_c>(*own);
      }
    }
    if (!own_root) {
      result = false;
      continue;
    }
    if (by_subdir) {
      std::vector<std::string> names;
      if (!_get_candidate_backup_dir_list(own_path, names, own_root.get())) {
        result = false;
        break;
      }
      // A listing without a single candidate is a success: there is just nothing to send for this
      // root.
      result = true;
      // With own root /data, kid root /copy and j = 0 for "db1", /data/db1/BackupInfoDB.xml is
      // sent with the remote path /copy/db1 and sub 0. The sub number is the position in this
      // listing, not a lasting id.
      for (size_t j = 0; j < names.size() && result; ++j)
        result = _send_backup_file(link.get(), stop, kid, own_path + "/" + names[j] + "/" + info_file,
                                   kid_path + "/" + names[j], i, int64_t(j));
      if (!result) break;
    } else {
      // Sub -1 marks a file lying directly in the root, so no sub number enters its directory
      // name.
      result = _send_backup_file(link.get(), stop, kid, own_path + "/" + info_file, kid_path, i, -1);
      if (!result) break;
    }
  }
  if (link && link->is_connected()) link->disconnect();
  return result;
}

// Appends the subdirectories that hold an info file and are not filtered out. False only when the
// directory cannot be listed.
bool rep_router_c::_get_candidate_backup_dir_list(const std::string& directory, std::vector<std::string>& names,
                                                  root_dir_c* root) {
  ZKTR_ENTRY("rep_router_c::_get_candidate_backup_dir_list");
  dir_content_c listing(nullptr);
  if (!listing.init(directory.c_str(), false, "*")) {
    ZKTR_PRINT(TR_ERROR, "Fail to enumerator the directory %s subdirectories.\n", directory.c_str());
    return false;
  }
  const root_dir_c::filter_c* filter = root ? root->get_filter(filter_dir_path) : nullptr;
  file_prop_data_s entry;
  while (listing.next_entry(entry, false)) {
    const std::string name = entry.name.c_str() ? entry.name.c_str() : "";
    if (name.empty() || name == "." || name == "..") continue;
    // Links and reparse points are left out since they can lead outside the root or back into it.
    if (!entry.mode.is_dir() || entry.mode.is_reparse() || entry.mode.is_link()) continue;
    if (!file_exists(directory + "/" + name + "/" + info_file)) continue;
    // Only an excluding filter removes candidates; with an including one they all stay. Testing it
    // after the file's existence keeps the log message to directories that would otherwise have
    // been sent.
    if (filter && filter->is_exclude() && filter->filt_match(name.c_str(), false, true, false)) {
      ZKTR_PRINT(TR_LOG, "Q5Q Directory %s/%s has been excluded filtered.\n", directory.c_str(), name.c_str());
      continue;
    }
    names.push_back(name);
  }
  return true;
}

// True means the caller may go on, which includes a missing local file and, depending on the
// setting, a failure the kid reported. False ends the sending to this kid.
bool rep_router_c::_send_backup_file(backup_info_link_i* link, mtk_event_c* stop, uint64_t kid,
                                     const std::string& local, const std::string& remote, uint64_t root,
                                     int64_t sub) {
  ZKTR_ENTRY("rep_router_c::_send_backup_file");
  if (!file_exists(local)) {
    ZKTR_PRINT(TR_LOG, "Q5Q backup info file %s does not exist.\n", local.c_str());
    return true;
  }
  z_file_c file(zft_misc, local.c_str(), 'P', 0);
  z_data_c* d = file.data();
  d->add_generic_value("ScenarioID", static_cast<unsigned int>(_scenario_id));
  // The receiving kid's index, not this host's.
  d->add_generic_value("HostIndex", static_cast<unsigned long long>(kid));
  d->add_generic_value("RootDirID", static_cast<unsigned long long>(root));
  d->add_generic_value("RootDirPath", remote.c_str());
  d->add_generic_value("MiscFileType", "Q5Q");
  d->add_generic_value("name", info_file);
  // Scenario 7, kid 2, root 0 and sub 3 give "Q5Q/7_2_0_3", and without a sub "Q5Q/7_2_0". The
  // files all share one name, so the directory is what keeps them apart.
  std::string dir = "Q5Q/" + std::to_string(_scenario_id) + "_" + std::to_string(kid) + "_" + std::to_string(root);
  if (sub >= 0) dir += "_" + std::to_string(sub);
  d->add_generic_value("Directory", dir.c_str());
  std::string address;
  {
    // The address is needed only for the text of ER00105 and stays empty when it is not known.
    mtk_lock_c l(&_conf_lock);
    utl_stream_c text;
    if (_conf && _conf->get_host_data_ip(kid, text) && text.c_str()) address = text.c_str();
  }
  // Counts sends, not connection attempts. Connecting inside the loop lets a round that follows a
  // broken link make it again.
  for (uint32_t sends = 1;; ++sends) {
    if (!link || (!link->is_connected() && !_connect_executor(link, kid, stop))) return false;
    z_data_c reply;
    const int32_t code = link->send_file_sync(file, &reply);
    if (code == zknet_ok) {
      int result = 0;
      // A reply without "Result" counts as success.
      if (!reply.get_generic_value("Result", result)) result = 0;
      // The file arrived but the kid failed to act on it. Sending it again is not tried; the
      // setting alone decides whether this is a failure or just a warning.
      if (result != 0) {
        const bool fail = read_stop_if_utility_failed();
        ZKTR_PRINT(TR_WARNING,
                   "Ok to send the Q5Q backup info file %s, but fail to execute on replica error=0x%08x "
                   "(StopSCIfMRVUtilityFailed=%d)\n",
                   local.c_str(), unsigned(result), int(fail));
        return !fail;
      }
      ZKTR_PRINT(TR_LOG, "Ok to send the Q5Q backup info file %s\n", local.c_str());
      return true;
    }
    ZKTR_PRINT(TR_WARNING, "Fail to send the Q5Q backup info file %s due to error %d.\n", local.c_str(), code);
    // The first group is reported to the user and given up at once; codes not listed here are
    // tried again.
    switch (code) {
      case zknet_not_enough_disk_space:
      case zknet_bad_app_params:
      case zknet_cannot_write_dest_file:
      case zknet_bad_file_format:
      case zknet_file_to_send_missing:
      case zknet_file_to_send_cannot_open: {
        utl_stream_c text;
        get_transfer_error_text(code, text);
        _notify("ER00105", {local, address, text.c_str() ? text.c_str() : ""});
        return false;
      }
      case zknet_permission_denied:
        // The kid refuses this host's files: sending again changes nothing.
        return false;
      default:
        if (stop && stop->signaled()) return false;
        // Sends start at 1, so the twentieth failure is the last.
        if (sends >= max_backup_file_sends) {
          ZKTR_PRINT(TR_ERROR, "The Q5Q backup info file %s was sent %u times without success, giving up.\n",
                     local.c_str(), unsigned(sends));
          return false;
        }
        // A broken link is made again at once by the next round; one that
        // stays up and fails again waits a moment first.
        if (link->is_connected() && stop && (stop->wait(500) == mtk_event_signaled || stop->signaled())) return false;
    }
  }
}

// Reads the kid's port, address and security level under the lock, then connects without it, as
// the attempts can go on for long.
bool rep_router_c::_connect_executor(backup_info_link_i* link, uint64_t host, mtk_event_c* stop) {
  ZKTR_ENTRY("rep_router_c::_connect_executor");
  uint16_t port = 0;
  uint32_t address = 0;
  bool secure = false;
  {
    mtk_lock_c l(&_conf_lock);
    if (!_conf) return false;
    vkf_value_c v;
    _conf->get_host_data(host_row::port, host, v);
    // A failed lookup leaves the port at 0.
    if (!v.lookup_failed()) port = static_cast<uint16_t>(v.as_uint());
    vkf_value_c level;
    _conf->get_host_data(host_row::secure_comm_level, host, level);
    secure = !level.lookup_failed() && level.as_int() != 0;
    address = _conf->get_host_data_ip_address(host);
  }
  bool use_proxy = false;
  zknet_proxy_setting_s proxy;
  if (!if_use_proxy_server(host, use_proxy, proxy)) {
    ZKTR_PRINT(TR_WARNING, "Unable to load proxy info data from scenario conf, assuming no proxy is used.\n");
    use_proxy = false;
  }
  // The kid's engine executor takes the file (its scenario's connection is
  // held by the kid connector); the kid's own security level, as that uses it.
  z_connect_data_c connect_data;
  connect_data.prod = z_connect_data_c::prod_management;
  // It proves it belongs to the deployment: without a logon the kid takes the
  // file only from its scenario's proven parent.
  connect_data.engine_auth = true;
  connect_data.cfg_id = _scenario_id;
  connect_data.host_id = host;
  connect_data.enable_ssl = secure;
  // Asked before the first attempt because the loop looks at the event only after a failure.
  if (stop && stop->signaled()) return false;
  // There is no limit on attempts: every 500 ms it tries again until the link is up, the
  // scenario's state is stop or the event is signaled. A caller without an event gets a single
  // attempt.
  for (;;) {
    if (link->connect(address, port, connect_data, use_proxy ? &proxy : nullptr) == zknet_ok) return true;
    bool pending = false;
    if (stats.get_state(&pending) == scenario_stats_c::st_stop) {
      ZKTR_PRINT(TR_WARNING, "the scenario states is stop, pending is %d(bool), so quit to connect.\n", int(pending));
      return false;
    }
    if (!stop) return false;
    if (stop->wait(500) == mtk_event_signaled || stop->signaled()) return false;
  }
}
