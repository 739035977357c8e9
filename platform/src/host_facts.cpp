#include "platform/host_facts.h"

#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>

#include "platform/clock.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/text_lines.h"
#include "platform/win_error.h"

namespace plat {
namespace {

// Where Linux shows the firmware's (SMBIOS) system manufacturer.
constexpr const char* dmi_vendor_path = "/sys/class/dmi/id/sys_vendor";

std::string host_trim(const std::string& s) { return std::string(trimmed(s, white_space)); }

std::string host_lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The record file's entries by lowered key; empty when there is no file.
std::map<std::string, std::string> read_facts_in(const std::string& path, bool* present) {
  std::map<std::string, std::string> facts;
  std::ifstream in(path);
  *present = bool(in);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = host_lower(host_trim(line.substr(0, eq)));
    if (!key.empty()) facts[key] = host_trim(line.substr(eq + 1));
  }
  return facts;
}

std::map<std::string, std::string> read_facts(bool* present) {
  return read_facts_in(host_path(host_facts_file_name), present);
}

bool parse_number(const std::string& text, uint64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end) return false;
  *out = v;
  return true;
}

bool is_yes(const std::string& text) {
  const std::string t = host_lower(text);
  return t == "yes" || t == "1" || t == "true" || t == "on";
}

std::u16string utf16_of(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      cp = (c & 0x1Fu) << 6 | (s[i + 1] & 0x3F);
      n = 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
      cp = (c & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3F);
      n = 3;
    } else if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
      cp = (c & 0x07u) << 18 | (s[i + 1] & 0x3Fu) << 12 | (s[i + 2] & 0x3Fu) << 6 | (s[i + 3] & 0x3F);
      n = 4;
    }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

struct version_s {
  uint32_t major = 6, minor = 3, build = 9600;
};

// The real version of the record; false for a version that does not read.
bool real_version(const std::map<std::string, std::string>& facts, version_s* v) {
  const auto it = facts.find("version");
  if (it == facts.end()) return true;
  uint64_t parts[3] = {0, 0, 0};
  size_t n = 0, pos = 0;
  const std::string& t = it->second;
  while (n < 3) {
    const size_t dot = t.find('.', pos);
    if (!parse_number(t.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos), &parts[n]))
      return false;
    ++n;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  if (n < 2) return false;
  v->major = uint32_t(parts[0]);
  v->minor = uint32_t(parts[1]);
  v->build = uint32_t(parts[2]);
  return true;
}

std::string fact(const std::map<std::string, std::string>& facts, const char* key) {
  const auto it = facts.find(key);
  return it == facts.end() ? std::string() : it->second;
}

// This machine's packages from the kernel's CPU topology: logical processors
// and distinct cores per physical package id.
std::vector<processor_package_s> machine_packages() {
  std::map<long, std::pair<std::set<long>, int64_t>> by_package;
  if (DIR* d = ::opendir("/sys/devices/system/cpu")) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() < 4 || n.compare(0, 3, "cpu") != 0 || n.find_first_not_of("0123456789", 3) != std::string::npos)
        continue;
      const std::string topo = std::string("/sys/devices/system/cpu/") + n + "/topology/";
      long package = -1, core = -1;
      std::ifstream p(topo + "physical_package_id"), c(topo + "core_id");
      if (!(p >> package) || !(c >> core)) continue;  // offline
      auto& entry = by_package[package];
      entry.first.insert(core);
      ++entry.second;
    }
    ::closedir(d);
  }
  std::vector<processor_package_s> out;
  for (const auto& [id, entry] : by_package) out.push_back({int64_t(entry.first.size()), entry.second});
  if (out.empty()) {
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    out.push_back({cpus > 0 ? cpus : 1, cpus > 0 ? cpus : 1});
  }
  return out;
}

// A comma list of counts or "null"; item i, the last for a short list; an
// item that does not read counts as null.
void list_item(const std::string& text, size_t i, int64_t* out) {
  std::vector<std::string> items;
  size_t pos = 0;
  while (true) {
    const size_t comma = text.find(',', pos);
    items.push_back(host_trim(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  const std::string& item = items[std::min(i, items.size() - 1)];
  uint64_t n = 0;
  *out = parse_number(item, &n) && n <= 0xFFFFFFFFu ? int64_t(n) : -1;
}

}  // namespace

bool server_r2() {
  bool present = false;
  const auto facts = read_facts(&present);
  return is_yes(fact(facts, "server_r2"));
}

bool operating_system_sku(uint32_t* sku) {
  bool present = false;
  const auto facts = read_facts(&present);
  uint64_t n = 0;
  if (!parse_number(fact(facts, "sku"), &n) || n > 0xFFFFFFFFu) return false;
  if (sku) *sku = uint32_t(n);
  return true;
}

std::vector<processor_package_s> processor_packages() {
  bool present = false;
  const auto facts = read_facts(&present);
  std::vector<processor_package_s> machine = machine_packages();
  uint64_t count = machine.size();
  if (uint64_t n = 0; parse_number(fact(facts, "processors"), &n) && n >= 1 && n <= 1024) count = n;
  const bool cores = facts.count("processor_cores") != 0, logical = facts.count("processor_logical") != 0;
  std::vector<processor_package_s> out(count);
  for (size_t i = 0; i < count; ++i) {
    out[i] = machine[std::min(i, machine.size() - 1)];
    if (cores) list_item(fact(facts, "processor_cores"), i, &out[i].cores);
    if (logical) list_item(fact(facts, "processor_logical"), i, &out[i].logical);
  }
  return out;
}

bool operating_system_version_at(const std::string& root, std::string* out) {
  bool present = false;
  version_s v;
  if (!real_version(read_facts_in(root + "/" + host_facts_file_name, &present), &v)) return false;
  *out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build);
  return true;
}

bool get_version_ex(os_version_record_s* out, bool extended) {
  if (!out) return fail_with_error(ERROR_INVALID_PARAMETER);
  bool present = false;
  const auto facts = read_facts(&present);
  version_s v;
  if (!real_version(facts, &v)) return fail_with_error(ERROR_INVALID_DATA);
  if (extended && facts.count("extended_record") && !is_yes(fact(facts, "extended_record")))
    return fail_with_error(ERROR_INSUFFICIENT_BUFFER);
  *out = os_version_record_s{};
  // Without a manifest naming later versions the query stops at 6.2.
  if (v.major > 6 || (v.major == 6 && v.minor > 2)) {
    out->major = 6;
    out->minor = 2;
    out->build = 9200;
  } else {
    out->major = v.major;
    out->minor = v.minor;
    out->build = v.build;
  }
  const std::string platform = host_lower(fact(facts, "platform"));
  out->platform_id = platform == "windows"  ? VER_PLATFORM_WIN32_WINDOWS
                     : platform == "win32s" ? VER_PLATFORM_WIN32s
                                            : VER_PLATFORM_WIN32_NT;
  out->service_pack = utf16_of(fact(facts, "service_pack"));
  if (extended) {
    uint64_t n = 0;
    if (parse_number(fact(facts, "suite_mask"), &n)) out->suite_mask = uint16_t(n);
    const std::string type = host_lower(fact(facts, "product_type"));
    if (type == "workstation")
      out->product_type = VER_NT_WORKSTATION;
    else if (type == "domain_controller")
      out->product_type = VER_NT_DOMAIN_CONTROLLER;
    else if (parse_number(type, &n))
      out->product_type = uint8_t(n);
    else
      out->product_type = VER_NT_SERVER;
  }
  return true;
}

bool verify_version_equal(uint32_t major, uint32_t minor) {
  bool present = false;
  const auto facts = read_facts(&present);
  version_s v;
  return real_version(facts, &v) && v.major == major && v.minor == minor;
}

bool current_version_number(bool major, uint32_t* value) {
  bool present = false;
  const auto facts = read_facts(&present);
  version_s v;
  if (!real_version(facts, &v)) return fail_with_error(ERROR_INVALID_DATA);
  if (v.major < 10) return fail_with_error(ERROR_FILE_NOT_FOUND);
  if (value) *value = major ? v.major : v.minor;
  return true;
}

void get_system_info(system_info_s* out) {
  if (!out) return;
  bool present = false;
  const auto facts = read_facts(&present);
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  const long page = ::sysconf(_SC_PAGESIZE);
  out->processors = cpus > 0 ? uint32_t(cpus) : 1;
  // The processors another machine would report (the host's own stand-in).
  if (uint64_t n = 0; parse_number(fact(facts, "number_of_processors"), &n) && n >= 1 && n <= 1024)
    out->processors = uint32_t(n);
  out->page_size = page > 0 ? uint32_t(page) : 4096;
  uint64_t arch = PROCESSOR_ARCHITECTURE_AMD64;
  parse_number(fact(facts, "architecture"), &arch);
  out->architecture = uint16_t(arch);
}

bool global_memory_status(memory_status_s* out) {
  if (!out) return fail_with_error(ERROR_INVALID_PARAMETER);
  struct sysinfo si{};
  if (::sysinfo(&si) != 0) {
    set_last_error_from_errno();
    return false;
  }
  const uint64_t unit = si.mem_unit ? si.mem_unit : 1;
  out->total_phys = uint64_t(si.totalram) * unit;
  out->avail_phys = (uint64_t(si.freeram) + uint64_t(si.bufferram)) * unit;
  out->total_page_file = out->total_phys + uint64_t(si.totalswap) * unit;
  out->avail_page_file = out->avail_phys + uint64_t(si.freeswap) * unit;
  bool present = false;
  const std::string stated = fact(read_facts(&present), "memory_mib");
  uint64_t mib = 0;
  if (!stated.empty() && stated.size() <= 9 &&
      std::all_of(stated.begin(), stated.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    mib = std::stoull(stated);
    out->total_phys = mib << 20;
    out->avail_phys = std::min(out->avail_phys, out->total_phys);
    out->total_page_file = out->total_phys + uint64_t(si.totalswap) * unit;
    out->avail_page_file = std::min(out->avail_page_file, out->total_page_file);
  }
  return true;
}

// The monotonic clock of the seam, so that a test sets the tick (and its wrap).
uint32_t tick_count() { return static_cast<uint32_t>(clock().mono_ms()); }

uint32_t get_firmware_environment_variable(const char16_t*, const char16_t*, void*, uint32_t) {
  bool present = false;
  const auto facts = read_facts(&present);
  const std::string firmware = host_lower(fact(facts, "firmware"));
  bool uefi;
  if (firmware == "uefi")
    uefi = true;
  else if (firmware == "bios")
    uefi = false;
  else {
    struct stat st{};
    uefi = ::stat("/sys/firmware/efi", &st) == 0;
  }
  // A UEFI machine refuses the empty variable name; a legacy one has no such call.
  set_last_error(uefi ? ERROR_NOACCESS : ERROR_INVALID_FUNCTION);
  return 0;
}

bool system_manufacturer(std::string* out) {
  if (!out) return fail_with_error(ERROR_INVALID_PARAMETER);
  bool present = false;
  const auto facts = read_facts(&present);
  if (const auto it = facts.find("manufacturer"); it != facts.end()) {
    *out = it->second;
    return true;
  }
  std::ifstream in(dmi_vendor_path);
  std::string line;
  if (!in || !std::getline(in, line)) return fail_with_error(ERROR_FILE_NOT_FOUND);
  *out = host_trim(line);
  return true;
}

bool winpe_marker_present() {
  bool present = false;
  const auto facts = read_facts(&present);
  if (facts.count("mini_nt")) return is_yes(fact(facts, "mini_nt"));
  return facts.count("winpe_version") != 0;
}

bool winpe_version(std::string* out) {
  bool present = false;
  const auto facts = read_facts(&present);
  const auto it = facts.find("winpe_version");
  if (it == facts.end()) return fail_with_error(ERROR_FILE_NOT_FOUND);
  if (out) *out = it->second;
  return true;
}

std::string system_root() {
  bool present = false;
  const auto facts = read_facts(&present);
  std::string root = fact(facts, "system_root");
  if (root.empty()) root = "C:\\Windows";
  while (root.size() > 3 && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  return root;
}

std::string system_directory() { return system_root() + "\\system32"; }

}  // namespace plat
