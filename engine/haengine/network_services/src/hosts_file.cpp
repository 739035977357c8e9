// The host's hosts file: looked up, replaced by a two-line file and put back.
// Every replacement writes a new file beside it and renames it over, so a
// crash leaves the old or the new file whole; the first replacement's backup
// (the original) is kept until a restore.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "network_services/ns_chat.h"
#include "platform/atomic_file.h"
#include "platform/host_facts.h"
#include "platform/host_root.h"
#include "platform/volumes.h"
#include "tlog/zktr.h"

namespace {

// The hosts path on the host's volume table; false when it is not within the host root.
bool hosts_paths(std::string* hosts, std::string* backup) {
  const std::string engine = plat::system_root() + "\\system32\\drivers\\etc\\hosts";
  if (!plat::map_engine_path(engine, hosts)) return false;
  const std::string root = plat::host_root() + "/";
  if (hosts->compare(0, root.size(), root) != 0) return false;
  *backup = *hosts + "_zk";
  return true;
}

bool hosts_entry_exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool read_hosts_text(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return !in.bad();
}

bool make_parent(const std::string& path) { return plat::make_dirs(path.substr(0, path.rfind('/'))); }

}  // namespace

bool ns_chat_c::_hosts_text_lists(std::string_view text, const char* host) {
  if (!host || !*host) return false;
  const char* dot = std::strchr(host, '.');
  const std::string short_name = dot ? std::string(host, size_t(dot - host)) : std::string();
  bool found = false;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    if (e == std::string_view::npos) e = text.size();
    std::string_view line = text.substr(p, e - p);
    p = e + 1;
    // A comment runs from '#' to the line's end.
    line = line.substr(0, line.find('#'));
    size_t w = 0;
    while (w < line.size()) {
      while (w < line.size() && (line[w] == ' ' || line[w] == '\t' || line[w] == '\r')) ++w;
      size_t we = w;
      while (we < line.size() && line[we] != ' ' && line[we] != '\t' && line[we] != '\r') ++we;
      if (we > w) {
        const std::string word(line.substr(w, we - w));
        if (strcasecmp(word.c_str(), host) == 0 || (dot && strcasecmp(word.c_str(), short_name.c_str()) == 0))
          found = true;
      }
      w = we;
    }
  }
  return found;
}

bool ns_chat_c::find_host_name_in_hosts_file(const char* host) {
  ZKTR_ENTRY("ns_chat_c::find_host_name_in_hosts_file");
  std::string hosts, backup, text;
  if (!hosts_paths(&hosts, &backup)) return false;
  ZKTR_PRINT(TR_DEBUG, "Content of file %s\n", hosts.c_str());
  if (!read_hosts_text(hosts, &text)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to open file %s, %s\n", hosts.c_str(), std::strerror(errno));
    return false;
  }
  return _hosts_text_lists(text, host);
}

bool ns_chat_c::update_hosts_file(const char* host, const char* address) {
  ZKTR_ENTRY("ns_chat_c::update_hosts_file");
  std::string hosts, backup;
  if (!hosts_paths(&hosts, &backup)) return false;
  // The new file's text holds nothing but an address and a name.
  in_addr parsed{};
  const char* p = host;
  for (; p && *p; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '_' && *p != '.') break;
  if (!host || !*host || *p || !address || ::inet_pton(AF_INET, address, &parsed) != 1) {
    ZKTR_PRINT(TR_ERROR, "Invalid host name or address for the hosts file\n");
    return false;
  }
  ZKTR_PRINT(TR_NOTE, "Content of file %s\n", hosts.c_str());
  if (!make_parent(hosts)) return false;
  if (hosts_entry_exists(backup)) {
    // A second replacement keeps the original: the file there now is ours.
    ZKTR_PRINT(TR_NOTE, " File [%s] is kept as the backup\n", backup.c_str());
  } else if (hosts_entry_exists(hosts)) {
    std::string old;
    if (!read_hosts_text(hosts, &old) || !plat::write_new_file_atomic(backup, old, 0644)) {
      ZKTR_PRINT(TR_ERROR, "Failed to rename hosts file [%s]->[%s]\n", hosts.c_str(), backup.c_str());
      return false;
    }
    ZKTR_PRINT(TR_NOTE, " File [%s] renamed to [%s]\n", hosts.c_str(), backup.c_str());
  }
  const std::string text = std::string("127.0.0.1 localhost\n") + address + " " + host + "\n";
  if (!plat::write_file_atomic(hosts, text, 0644)) {
    ZKTR_PRINT(TR_ERROR, "Failed to create hosts file [%s]\n", hosts.c_str());
    return false;
  }
  ZKTR_PRINT(TR_NOTE, "New hosts file is created.\n");
  return true;
}

bool ns_chat_c::restore_hosts_file() {
  ZKTR_ENTRY("ns_chat_c::restore_hosts_file");
  std::string hosts, backup;
  if (!hosts_paths(&hosts, &backup)) return false;
  ZKTR_PRINT(TR_NOTE, "Content of file %s\n", hosts.c_str());
  if (!hosts_entry_exists(backup)) return true;
  ZKTR_PRINT(TR_DEBUG, "Files bak is exist\n");
  // One rename over the current file: there is never a moment without one.
  if (std::rename(backup.c_str(), hosts.c_str()) != 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to rename hosts file [%s]->[%s]\n", backup.c_str(), hosts.c_str());
    return false;
  }
  ZKTR_PRINT(TR_NOTE, " File [%s] renamed to [%s]\n", backup.c_str(), hosts.c_str());
  return true;
}
