#include "replica_tasks/ar_subsystems.h"

#include <strings.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "exchange/ex2k_info.h"
#include "exchange/ex2k_users.h"
#include "platform/atomic_file.h"
#include "platform/cluster.h"
#include "platform/host_root.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

namespace {

constexpr const char* hosts_file = "hosts";
constexpr const char* hosts_copy = "hosts.zkar";
// A hosts file is a few lines; more is not one this engine wrote.
constexpr std::streamsize max_hosts_file = 1 << 20;

bool read_small(const std::string& path, std::string& text, bool& exists) {
  std::ifstream in(path, std::ios::binary);
  exists = static_cast<bool>(in);
  text.clear();
  if (!in) return true;
  std::vector<char> buffer(static_cast<size_t>(max_hosts_file) + 1);
  in.read(buffer.data(), max_hosts_file + 1);
  if (in.gcount() > max_hosts_file) return false;
  text.assign(buffer.data(), static_cast<size_t>(in.gcount()));
  return true;
}

// Whether the resolver reads the line as naming `name`: it ends the line at
// "#" or NUL wherever they stand, so a name before either still counts.
bool names_entry(const std::string& line, const std::string& name) {
  std::istringstream words(line.substr(0, line.find_first_of(std::string("#\0", 2))));
  std::string address, word;
  if (!(words >> address)) return false;
  while (words >> word)
    if (word.size() == name.size() && strncasecmp(word.c_str(), name.c_str(), name.size()) == 0) return true;
  return false;
}

}  // namespace

bool ar_subsystems_c::is_alive(uint32_t application, scenario_conf_c*, const std::string&, std::string& reason) {
  if ((application >= 1 && application <= 10) || application == 12) {
    reason += "The application's database services are not available on this host.";
    return false;
  }
  return true;
}

bool ar_subsystems_c::start_service_with_mount(uint32_t, scenario_conf_c*, uint64_t, const std::string&) {
  ZKTR_ENTRY("ar_subsystems_c::start_service_with_mount");
  ZKTR_PRINT(TR_ERROR, "The application's database services are not available on this host\n");
  return false;
}

bool ar_subsystems_c::stop_services(uint32_t, scenario_conf_c*, uint64_t, const std::string&) {
  ZKTR_ENTRY("ar_subsystems_c::stop_services");
  ZKTR_PRINT(TR_ERROR, "The application's database services are not available on this host\n");
  return false;
}

std::unique_ptr<ex2k_ad_info_c> ar_subsystems_c::ex2k_ad_info(const std::string& server) {
  ZKTR_ENTRY("ar_subsystems_c::ex2k_ad_info");
  auto info = std::make_unique<ex2k_ad_info_c>();
  utl_stream_c err;
  if (info->init(server.c_str(), false, err, nullptr)) return info;
  ZKTR_PRINT(TR_ERROR, "The directory entries of Exchange server %s: %s\n", server.c_str(), err.c_str());
  return nullptr;
}

bool ar_subsystems_c::switch_exch_spn(const ex2k_ad_info_c& source, const ex2k_ad_info_c& target) {
  return switch_ex2k_users::switch_exch_spn(source, target, nullptr, 0, true);
}

bool ar_subsystems_c::is_cluster() { return plat::is_cluster_node(); }

bool ar_subsystems_c::update_hosts_file(const std::string& name, const std::string& address) {
  ZKTR_ENTRY("ar_subsystems_c::update_hosts_file");
  if (name.empty() || address.empty() || name.find_first_of(" \t\r\n#") != std::string::npos ||
      address.find_first_of(" \t\r\n#") != std::string::npos)
    return false;
  std::string text;
  bool exists = false;
  if (!read_small(plat::host_path(hosts_file), text, exists)) return false;
  // The first copy is the one to go back to.
  std::string copy;
  bool copied = false;
  if (!read_small(plat::host_path(hosts_copy), copy, copied)) return false;
  if (!copied && !plat::write_file_atomic(plat::host_path(hosts_copy), text, 0644)) return false;
  std::istringstream lines(text);
  std::string line, out;
  while (std::getline(lines, line))
    if (!names_entry(line, name)) out += line + "\n";
  out += address + "\t" + name + "\n";
  return plat::write_file_atomic(plat::host_path(hosts_file), out, 0644);
}

bool ar_subsystems_c::restore_hosts_file() {
  ZKTR_ENTRY("ar_subsystems_c::restore_hosts_file");
  std::string copy;
  bool exists = false;
  if (!read_small(plat::host_path(hosts_copy), copy, exists) || !exists) return false;
  if (!plat::write_file_atomic(plat::host_path(hosts_file), copy, 0644)) return false;
  return std::remove(plat::host_path(hosts_copy).c_str()) == 0;
}
