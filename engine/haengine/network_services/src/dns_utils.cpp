#include "network_services/dns_utils.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "net_app/net_app.h"
#include "network_services/ns_chat.h"
#include "network_services/service_mng.h"
#include "platform/host_root.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/exec.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/typed_list.h"
#include "utl/utl_n.h"

namespace {

#include "dns_scripts.inc"

constexpr const char* zones_key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\DNS Server\\Zones\\";
constexpr const char* cname_query_line =
    "\tSet colItems = objWMIService.ExecQuery (\"Select * from MicrosoftDNS_CNAMEType\")";

// Letters, digits, '-', '_' and '.': nothing else becomes a script argument or a command word.
bool dns_word(const char* name) {
  if (!name || !*name || std::strlen(name) > 255) return false;
  for (const char* p = name; *p; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '_' && *p != '.') return false;
  return true;
}

bool contains_nocase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i)
    if (::strncasecmp(text.data() + i, word.data(), word.size()) == 0) return true;
  return false;
}

// The parent zone: the name less its first label; empty when no '.' is left.
std::string parent_of(const std::string& zone) {
  const size_t dot = zone.find('.');
  return dot == std::string::npos ? std::string() : zone.substr(dot + 1);
}

// A whole number (with an optional sign), blanks around it allowed.
bool whole_number(std::string_view t, long* out) {
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (t.empty() || t.size() > 11) return false;
  const std::string s(t);
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (end != s.c_str() + s.size()) return false;
  if (out) *out = v;
  return true;
}

// Captured lines, owned here.
struct lines_s {
  ptr_list_ct<utl_stream_c> list;
  ~lines_s() { list.remove_all(); }
  std::vector<std::string> text() {
    std::vector<std::string> out;
    for (utl_stream_c* l = list.first(); l; l = list.next(l)) out.emplace_back(l->c_str() ? l->c_str() : "");
    return out;
  }
};

int script_timeout() {
  cfg_value_c* v = cfg_find_value("HAScriptExecutionTimeout", nullptr);
  return v ? v->as_int() : dns_utils_c::default_script_timeout;
}

struct key_closer_s {
  plat::hkey_t k = nullptr;
  ~key_closer_s() {
    if (k) plat::reg_close_key(k);
  }
};

// One program from its argument vector, within ms; false when it could not
// start or did not end (then ended).
bool run_program(const std::vector<std::string>& argv, uint32_t ms, std::string* out, std::string* err,
                 uint32_t* code) {
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  o.output_limit = 1u << 20;
  if (!p.start(argv, o)) return false;
  if (!p.wait(ms)) {
    p.terminate(exec_c::terminated_exit_code);
    p.wait(plat::process_c::infinite);
    return false;
  }
  p.exit_code(code);
  return p.take_output(out, err);
}

std::vector<std::string> text_lines(const std::string& text) {
  lines_s lines;
  exec_c::read_from_pipe(text, &lines.list);
  return lines.text();
}

std::string dnscmd_program() { return plat::program_file_dir() + "/dnscmd"; }

}  // namespace

dns_utils_c::dns_utils_c(const char* directory) {
  // By default below the host root, with the engine's other files: the program's own
  // folder is shared by every host root and may not be writable.
  _dir = directory && *directory ? std::string(directory) : plat::host_path("tmp");
}

bool dns_utils_c::is_dns_server_running() {
  service_mng_c services;
  bool failed = false;
  utl_stream_c errors;
  return services.is_auto_start("DNS", &failed, errors);
}

std::string dns_utils_c::_script_text(const char* stem, const char* domain) {
  const std::string s = stem ? stem : "";
  if (s == "dns_dnsinfo") return dnsinfo_script;
  if (s == "cname_update") return cname_update_script;
  if (s == "dns_modify_A_Record_No_Timestamp") return modify_a_script;
  if (s == "dns_add_") return add_flag_script;
  if (s == "dns_rem_") return remove_flag_script;
  if (s != "cname_info") return {};
  std::string text = cname_info_script;
  if (domain && *domain) {
    const size_t at = text.find(cname_query_line);
    text.replace(at, std::strlen(cname_query_line),
                 std::string("\tSet colItems = objWMIService.ExecQuery (\"Select * from MicrosoftDNS_CNAMEType where "
                             "DomainName = '") +
                     domain + "'\")");
  }
  return text;
}

std::string dns_utils_c::_path(const char* stem, const char* ext) const {
  return _dir + "/" + stem + std::to_string(utl_n::sequential_number()) + ext;
}

int dns_utils_c::_create_file(const std::string& path) {
  ZKTR_ENTRY("dns_utils_c::_create_file");
  // The directory is this user's alone: nobody else places or swaps a file there.
  if (::mkdir(_dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  struct stat st{};
  if (::lstat(_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      ((st.st_mode & 077) != 0 && ::chmod(_dir.c_str(), 0700) != 0)) {
    ZKTR_PRINT(TR_ERROR, "The script directory %s is not this account's alone\n", _dir.c_str());
    return -1;
  }
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool dns_utils_c::_write_new(const std::string& path, std::string_view text) {
  const int fd = _create_file(path);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = ::close(fd) == 0 && done == text.size();
  if (!ok) ::unlink(path.c_str());
  return ok;
}

// ---- zone settings ---------------------------------------------------------------

bool dns_utils_c::get_dns_info(const char* server, const char* zone, bool result[2], bool use_wmi) {
  ZKTR_ENTRY("dns_utils_c::get_dns_info");
  result[0] = result[1] = false;
  if (!dns_word(server) || !dns_word(zone)) {
    ZKTR_PRINT(TR_DEBUG, "Invalid DNS server or zone name\n");
    return false;
  }
  cfg_value_c* v = cfg_find_value("GetHAInfoTimeout", nullptr);
  const int timeout = v ? v->as_int() : default_info_timeout;
  uint32_t methods = net_app_n::method_remote_registry | net_app_n::method_wmi | net_app_n::method_dnscmd;
  if (!net_app_n::probe_access_methods(server, &methods, timeout > 0 ? uint32_t(timeout) : 0)) return false;
  if ((methods & net_app_n::method_remote_registry) && _get_dnsinfo_from_registry(server, zone, result)) return true;
  if (use_wmi && (methods & net_app_n::method_wmi) && _get_dnsinfo_from_wmi(server, zone, result)) return true;
  if ((methods & net_app_n::method_dnscmd) && _get_scavenging_from_dnscmd(server, zone, result)) return true;
  return false;
}

bool dns_utils_c::_get_dnsinfo_from_registry(const char* server, const char* zone, bool result[2]) {
  ZKTR_ENTRY("dns_utils_c::_get_dnsinfo_from_registry");
  key_closer_s root;
  const std::string machine = std::string("\\\\") + server;
  if (const uint32_t e = plat::reg_connect_registry(machine.c_str(), plat::HKEY_LOCAL_MACHINE, &root.k)) {
    ZKTR_PRINT(TR_DEBUG, "Could not connect to the registry of host %s, code %d.\n", server, int(e));
    return false;
  }
  key_closer_s key;
  for (std::string z = zone; !z.empty(); z = parent_of(z)) {
    const std::u16string sub = plat::utf8_to_utf16(zones_key + z);
    const uint32_t e = plat::reg_open_key(root.k, sub.c_str(), plat::KEY_READ, &key.k);
    if (e == 0) break;
    if (e != 2) return false;  // only a key that does not exist sends us to the parent
  }
  if (!key.k) return false;
  bool* flags[2] = {&result[0], &result[1]};
  const char16_t* names[2] = {u"DsIntegrated", u"Aging"};
  const char* errors[2] = {"Could not find the DNS - AD integration settings in the registry of host %s, code %d.\n",
                           "Could not find the scavenging settings in the registry of host %s, code %d.\n"};
  for (int i = 0; i < 2; ++i) {
    uint32_t type = 0, value = 0, size = sizeof(value);
    const uint32_t e = plat::reg_query_value(key.k, names[i], &type, &value, &size);
    if (e == 2) continue;
    if (e != 0 || type != plat::REG_DWORD) {
      ZKTR_PRINT(TR_DEBUG, errors[i], server, int(e ? e : 13));
      return false;
    }
    *flags[i] = value != 0;
  }
  return true;
}

int dns_utils_c::_read_dnscmd_zone_info(const std::vector<std::string>& lines, bool result[2]) {
  int seen = 0;
  for (const auto& l : lines) {
    if (l.find("DNS_ERROR_ZONE_DOES_NOT_EXIST") != std::string::npos) return -1;
    if (l.find("aging") != std::string::npos) {
      result[1] = l.find('1') != std::string::npos;
      seen = 1;
    } else if (l.find("DS integrated") != std::string::npos) {
      result[0] = l.find('1') != std::string::npos;
      seen = 1;
    }
  }
  return seen;
}

bool dns_utils_c::_get_scavenging_from_dnscmd(const char* server, const char* zone, bool result[2]) {
  ZKTR_ENTRY("dns_utils_c::_get_scavenging_from_dnscmd");
  for (std::string z = zone; !z.empty();) {
    std::string out, err;
    uint32_t code = 0;
    // From its argument vector: the names are words, never command text.
    if (!run_program({dnscmd_program(), "//hostroot:" + plat::host_root(), server, "/ZoneInfo", z},
                     answer_timeout * 1000, &out, &err, &code)) {
      ZKTR_PRINT(TR_DEBUG, "Unable to run dnscmd for zone %s\n", z.c_str());
      return false;
    }
    std::vector<std::string> lines = text_lines(out);
    for (auto& l : lines)
      if (l.size() > max_line) l.resize(max_line);
    const int r = _read_dnscmd_zone_info(lines, result);
    if (r >= 0) {
      if (r > 0) {
        ZKTR_PRINT(TR_DEBUG, "scavenging value is %d for zone %s\n", int(result[1]), z.c_str());
        ZKTR_PRINT(TR_DEBUG, "DS integrated value is %d for zone %s\n", int(result[0]), z.c_str());
      }
      return r > 0;
    }
    const std::string parent = parent_of(z);
    if (parent.empty()) return false;
    ZKTR_PRINT(TR_DEBUG,
               "check values and optimize if possible, operation takes 15sec!!!\nZone:%s not found, now search for "
               "sub-zone: %s",
               z.c_str(), parent.c_str());
    z = parent;
  }
  return false;
}

dns_utils_c::zone_answer_e dns_utils_c::_read_zone_answer(std::string_view line, bool result[2]) {
  if (contains_nocase(line, "error")) return zone_answer_e::error;
  if (const size_t comma = line.find(','); comma != std::string_view::npos) {
    long a = 0, b = 0;
    if (!whole_number(line.substr(0, comma), &a) || !whole_number(line.substr(comma + 1), &b))
      return zone_answer_e::other;
    result[0] = a != 0;
    result[1] = b != 0;
    return zone_answer_e::flags;
  }
  long n = 0;
  if (whole_number(line, &n) && n == -2) return zone_answer_e::absent;
  return zone_answer_e::other;
}

bool dns_utils_c::_get_dnsinfo_from_wmi(const char* server, const char* zone, bool result[2]) {
  ZKTR_ENTRY("dns_utils_c::_get_dnsinfo_from_wmi");
  const std::string path = _path("dns_dnsinfo", ".vbs");
  if (!_write_new(path, _script_text("dns_dnsinfo", nullptr))) {
    ZKTR_PRINT(TR_DEBUG, "Unable to create the file  %s.\n", path.c_str());
    return false;
  }
  for (std::string z = zone;;) {
    exec_c run(path.c_str());
    lines_s out;
    uint32_t code = 0;
    if (!run.execute_vbs_script_with_cscript(path.c_str(), answer_timeout, &code, &out.list, nullptr, {server, z}) ||
        out.list.num() != 1)
      return false;  // kept for the trace
    const std::string line = out.text().front();
    const zone_answer_e a = _read_zone_answer(line, result);
    if (a == zone_answer_e::absent && !parent_of(z).empty()) {
      z = parent_of(z);
      continue;
    }
    ::unlink(path.c_str());
    if (a == zone_answer_e::flags) return true;
    if (a != zone_answer_e::error)
      ZKTR_PRINT(TR_DEBUG, "Could not find the DNS settings of server %s through WMI, %s.\n", server, line.c_str());
    return false;
  }
}

// ---- A records made static -------------------------------------------------------

bool dns_utils_c::modify_A_record_no_timestamp(const char* server, const char* zone, const char* host) {
  ZKTR_ENTRY("dns_utils_c::modify_A_record_no_timestamp");
  if (!dns_word(server) || !dns_word(zone) || !dns_word(host)) {
    ZKTR_PRINT(TR_DEBUG, "Invalid DNS server, zone or host name\n");
    return false;
  }
  if (cfg_get_bool("ModifyARecordUseWMI", true) && _modify_A_record_no_timestamp_wmi(server, host)) return true;
  if (_modify_A_record_no_timestamp_dnscmd(server, zone, host)) return true;
  ZKTR_PRINT(TR_DEBUG, "Could not reset the timestamp for the A record of  %s in zone %s in server %s.\n", host, zone,
             server);
  return false;
}

bool dns_utils_c::_modify_A_record_no_timestamp_wmi(const char* server, const char* host) {
  ZKTR_ENTRY("dns_utils_c::_modify_A_record_no_timestamp_wmi");
  if (!dns_word(server) || !dns_word(host)) return false;
  const std::string path = _path("dns_modify_A_Record_No_Timestamp", ".vbs");
  if (!_write_new(path, _script_text("dns_modify_A_Record_No_Timestamp", nullptr))) {
    ZKTR_PRINT(TR_DEBUG, "Unable to create the file %s.\n", path.c_str());
    return false;
  }
  exec_c run(path.c_str());
  lines_s out, err;
  uint32_t code = 0;
  const bool ended =
      run.execute_vbs_script_with_cscript(path.c_str(), script_timeout(), &code, &out.list, &err.list, {server, host});
  ::unlink(path.c_str());
  // The script answers 1 once it rewrote a record; -1 (no provider, no
  // record) is a failure, so the dnscmd road gets its turn.
  const std::vector<std::string> lines = out.text();
  const bool rewritten = ended && !lines.empty() && (lines.front() == "1" || lines.front() == "1\r");
  ZKTR_PRINT(TR_DEBUG, "The A records of %s through WMI: %s\n", host,
             !ended ? "no end" : rewritten ? "the script ended" : "the script rewrote none");
  return rewritten;
}

std::string dns_utils_c::_computer_name(std::string_view host) {
  std::string name(host.substr(0, host.find('.')));
  if (name.size() > 15) name.resize(15);
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

bool dns_utils_c::_create_A_record_no_timestamp_batch(const char* server, const char* zone, const char* host,
                                                      const std::vector<std::pair<std::string, int64_t>>& records,
                                                      std::string* text) {
  ZKTR_ENTRY("dns_utils_c::_create_A_record_no_timestamp_batch");
  const std::string computer = dns_word(host) ? _computer_name(host) : std::string();
  if (computer.empty()) {
    ZKTR_PRINT(TR_DEBUG, "could not translate the computer name to the DNS host name %s, error %d.\n",
               host ? host : "", 87);
    return false;
  }
  text->clear();
  for (const auto& [address, ttl] : records) {
    if (address.empty() || !utl_n::is_valid_ip_string(address.c_str())) {
      ZKTR_PRINT(TR_ERROR, "The address list does not contain valid IPs as strings.\n");
      return false;
    }
    *text += std::string("dnscmd ") + server + " /RecordDelete " + zone + " " + computer + " A " + " " + address +
             " /f \n";
    *text += std::string("dnscmd ") + server + " /RecordAdd " + zone + " " + computer + " " +
             std::to_string(ttl > 0 ? ttl : 0) + " A " + " " + address + "\n";
  }
  return true;
}

bool dns_utils_c::_read_batch_answer(const std::vector<std::string>& out, uint32_t exit_code) {
  if (out.empty()) return false;
  return !contains_nocase(out.front(), "failed") &&
         (contains_nocase(out.back(), "Command completed successfully") || exit_code == 0);
}

bool dns_utils_c::_modify_A_record_no_timestamp_dnscmd(const char* server, const char* zone, const char* host) {
  ZKTR_ENTRY("dns_utils_c::_modify_A_record_no_timestamp_dnscmd");
  if (!dns_word(server) || !dns_word(zone) || !dns_word(host)) return false;
  ns_chat_c chat(server);
  ns_chat_c::ttl_list_t records;
  if (chat.query_A_rec(host, &records) != 0 || records.empty()) {
    ZKTR_PRINT(TR_DEBUG, "Unable to modify A record  for %s.\n", host);
    return false;
  }
  const int seconds = script_timeout();
  const uint32_t limit = exec_c::wait_ms(seconds);
  bool ok = false;
  std::string path;
  for (std::string z = zone; !z.empty();) {
    if (!path.empty()) ::unlink(path.c_str());
    path = _path("dns_modify_A_Record_No_Timestamp", ".bat");
    std::string text;
    if (!_create_A_record_no_timestamp_batch(server, z.c_str(), host, records, &text)) break;
    if (!_write_new(path, text)) {
      ZKTR_PRINT(TR_DEBUG, "Unable to create the file  %s.\n", path.c_str());
      path.clear();
      break;
    }
    // The batch's lines, each run from its words (every word was checked):
    // the command interpreter never reads them. The batch's status is its
    // last command's; its limit covers all of them.
    std::string out, err;
    uint32_t code = 0;
    bool ended = true;
    const auto started = std::chrono::steady_clock::now();
    for (const auto& line : text_lines(text)) {
      std::vector<std::string> argv;
      for (size_t at = 0; at < line.size();) {
        const size_t b = line.find_first_not_of(' ', at);
        if (b == std::string::npos) break;
        const size_t e = std::min(line.find(' ', b), line.size());
        argv.push_back(line.substr(b, e - b));
        at = e;
      }
      argv[0] = dnscmd_program();
      argv.insert(argv.begin() + 1, "//hostroot:" + plat::host_root());  // it acts for this host
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      const uint32_t left = limit == plat::process_c::infinite ? limit
                            : uint64_t(spent.count()) >= limit ? 0
                                                               : uint32_t(limit - spent.count());
      std::string o, e;
      if (!run_program(argv, left, &o, &e, &code)) {
        ended = false;
        break;
      }
      out += o;
      err += e;
    }
    if (!ended) {
      code = 0;  // ended by us: its output is not read
      out.clear();
      err.clear();
    }
    const std::vector<std::string> o = text_lines(out), e = text_lines(err);
    if (e.empty()) {
      ok = _read_batch_answer(o, code);
      break;
    }
    if (e.front().find("DNS_ERROR_ZONE_DOES_NOT_EXIST") != std::string::npos && !parent_of(z).empty()) {
      z = parent_of(z);
      continue;
    }
    break;
  }
  if (!path.empty()) ::unlink(path.c_str());
  return ok;
}

// ---- aliases ---------------------------------------------------------------------

long dns_utils_c::_read_cname_answer(std::string_view line, std::vector<std::string>* out) {
  const size_t comma = line.find(',');
  if (comma == std::string_view::npos) return 0;
  long count = 0;
  if (!whole_number(line.substr(0, comma), &count) || count < 0) return 0;
  std::string_view rest = line.substr(comma + 1);
  for (long i = 0; i < count; ++i) {
    const size_t end = rest.find(',');
    if (end == std::string_view::npos) break;  // no further name
    const std::string_view name = rest.substr(0, end);
    out->emplace_back(name.substr(0, name.find('.')));
    rest.remove_prefix(end + 1);
  }
  return count;
}

bool dns_utils_c::_get_cname_from_wmi(const char* server, const char* host, std::vector<std::string>* out) {
  ZKTR_ENTRY("dns_utils_c::_get_cname_from_wmi");
  if (!cfg_get_bool("GetCname", true)) {
    ZKTR_PRINT(TR_DEBUG, "Get Cname is disabled.");
    return false;
  }
  if (!dns_word(server) || !dns_word(host)) {
    ZKTR_PRINT(TR_DEBUG, "Invalid DNS server or host name\n");
    return false;
  }
  std::string domain;
  if (cfg_value_c* v = cfg_find_value("QueryCNameFromDomain", nullptr)) {
    domain = v->first_string();
    // At most 1023 characters, and a name: the value becomes script text.
    if (domain.size() > max_domain || (!domain.empty() && !dns_word(domain.c_str()))) {
      ZKTR_PRINT(TR_DEBUG, "QueryCNameFromDomain is longer than %zu characters or not a domain name\n", max_domain);
      return false;
    }
  }
  const std::string script = _script_text("cname_info", domain.empty() ? nullptr : domain.c_str());
  const std::string path = _path("cname_info", ".vbs");
  if (!_write_new(path, script)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to create the file  %s.\n", path.c_str());
    return false;
  }
  exec_c run(path.c_str());
  lines_s lines;
  uint32_t code = 0;
  if (!run.execute_vbs_script_with_cscript(path.c_str(), answer_timeout, &code, &lines.list, nullptr, {server, host}) ||
      lines.list.num() != 1)
    return false;
  ::unlink(path.c_str());
  const long n = _read_cname_answer(lines.text().front(), out);
  ZKTR_PRINT(TR_DEBUG, "cname num is %d through WMI.\n", int(n));
  return true;
}

bool dns_utils_c::_read_cname_update_answer(std::string_view line, std::string_view target) {
  const size_t comma = line.find(',');
  long n = 0;
  if (comma == std::string_view::npos || !whole_number(line.substr(0, comma), &n) || n <= 0) return false;
  // The modified record: "owner IN CNAME target." - its data must be the new target.
  std::string_view rr = line.substr(comma + 1);
  while (!rr.empty() && (rr.back() == ' ' || rr.back() == '.')) rr.remove_suffix(1);
  const size_t blank = rr.rfind(' ');
  if (blank == std::string_view::npos) return false;
  std::string_view data = rr.substr(blank + 1);
  while (!target.empty() && target.back() == '.') target.remove_suffix(1);
  return data.size() == target.size() && ::strncasecmp(data.data(), target.data(), data.size()) == 0 &&
         ::strncasecmp(rr.data(), target.data(), std::min(rr.size(), target.size())) != 0;
}

bool dns_utils_c::_update_cname(const char* server, const char* alias, const char* target) {
  ZKTR_ENTRY("dns_utils_c::_update_cname");
  if (!dns_word(server) || !dns_word(alias) || !dns_word(target)) {
    ZKTR_PRINT(TR_DEBUG, "Invalid DNS server, alias or target name\n");
    return false;
  }
  const std::string path = _path("cname_update", ".vbs");
  if (!_write_new(path, _script_text("cname_update", nullptr))) {
    ZKTR_PRINT(TR_DEBUG, "Unable to create the file  %s.\n", path.c_str());
    return false;
  }
  exec_c run(path.c_str());
  lines_s lines;
  uint32_t code = 0;
  if (!run.execute_vbs_script_with_cscript(path.c_str(), answer_timeout, &code, &lines.list, nullptr,
                                           {server, alias, target}) ||
      lines.list.num() != 1)
    return false;
  ::unlink(path.c_str());
  const std::string line = lines.text().front();
  if (_read_cname_update_answer(line, target)) return true;
  ZKTR_PRINT(TR_DEBUG, "Fail to update cname(%s) to %s through WMI for %s, %s.\n", alias, target, server, line.c_str());
  return false;
}

// ---- DNS registration flags ------------------------------------------------------

bool dns_utils_c::_read_flag_answer(const std::vector<std::string>& lines, const char* path) {
  ZKTR_ENTRY("dns_utils_c::_read_flag_answer");
  for (const auto& l : lines) {
    const size_t b = l.find_first_not_of(" \t");
    const size_t e = b == std::string::npos ? b : l.find_first_of(" \t", b);
    if (b == std::string::npos || !whole_number(std::string_view(l).substr(b, e == std::string::npos ? e : e - b), nullptr))
      ZKTR_PRINT(TR_ERROR, "Unexpected line %s in script %s output\n", l.c_str(), path ? path : "");
  }
  return !lines.empty();
}

bool dns_utils_c::_flag_script(bool add, utl_stream_c& errors, bool* changed) {
  ZKTR_ENTRY("dns_utils_c::_flag_script");
  if (changed) *changed = false;
  char name[4096];
  std::snprintf(name, sizeof name, add ? "%s/dns_add_%u.vbs" : "%s/dns_rem_%u.vbs", _dir.c_str(),
                utl_n::sequential_number());
  const std::string path = name;
  if (!_write_new(path, _script_text(add ? "dns_add_" : "dns_rem_", nullptr))) {
    message_c m("ER00033");
    m << path.c_str();
    errors << m.text();
    return false;
  }
  exec_c run(path.c_str());
  lines_s lines;
  uint32_t code = 0;
  if (!run.execute_vbs_script_with_cscript(path.c_str(), answer_timeout, &code, &lines.list, nullptr)) {
    message_c m("ER00095");
    m << path.c_str();
    errors << m.text();
    return false;  // the file stays for the trace
  }
  ::unlink(path.c_str());
  if (code != 0) {
    ZKTR_PRINT(TR_ERROR, "Script %s returned %u\n", path.c_str(), code);
    message_c m("ER00284");
    m << code;
    errors << m.text();
    return false;
  }
  const bool any = _read_flag_answer(lines.text(), path.c_str());
  if (changed) *changed = any;
  return true;
}

bool dns_utils_c::add_update_DNS_flag(utl_stream_c& errors, bool* changed) { return _flag_script(true, errors, changed); }

bool dns_utils_c::remove_update_DNS_flag(utl_stream_c& errors, bool* changed) {
  return _flag_script(false, errors, changed);
}
