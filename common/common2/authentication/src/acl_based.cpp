#include "authentication/acl_based.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "authentication/ace.h"
#include "authentication/security_descriptor.h"
#include "authentication/security_n.h"
#include "platform/file_security.h"
#include "platform/volumes.h"
#include "platform/registry.h"
#include "platform/wintoken.h"
#include "utl/message_store.h"
#include "utl/serial_data.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "tlog/zktr.h"

namespace {

struct level_row_s {
  int code;
  const char* name;
  const char* message_id;
  uint32_t mask;
};

// Read from the top: the first row whose bits are all present wins.
constexpr level_row_s levels[] = {
    {'S', "Superuser", "IM03132", plat::FILE_ALL_ACCESS},
    {'A', "Admin", "IM03129", 0x1701FF},
    {'C', "Control", "IM03130", 0x1301BF},
    {'V', "View Only", "IM03133", plat::FILE_GENERIC_READ},
};

const level_row_s* row_of(int level) {
  for (const level_row_s& row : levels)
    if (row.code == level) return &row;
  return nullptr;
}

}  // namespace

const char* acl_based_c::access_level_name(int level) {
  const level_row_s* row = row_of(level);
  return row ? row->name : "No Access";
}

void acl_based_c::access_level_message(int level, utl_stream_c& out) {
  const level_row_s* row = row_of(level);
  out.truncate(0);
  message_store_c::message(row ? row->message_id : "IM03131", out);
}

int acl_based_c::access_level_by_name(const char* name) {
  if (!name) return 'N';
  for (const level_row_s& row : levels)
    if (strcasecmp(name, row.name) == 0) return row.code;
  return 'N';
}

uint32_t acl_based_c::_get_access_by_level(int level) {
  const level_row_s* row = row_of(level);
  return row ? row->mask : 0;
}

int acl_based_c::_get_level_by_access(uint32_t mask) {
  for (const level_row_s& row : levels)
    if ((mask & row.mask) == row.mask) return row.code;
  return 'N';
}

int acl_based_c::get_my_access_level_on_file(const char* path, plat::token_t token) {
  ZKTR_ENTRY("acl_based_c::get_my_access_level_on_file");
  if (!path) return 'N';
  uint32_t length = 0;
  void* sd = security_descriptor_c::get_file_relative_SD(
      path, &length,
      plat::OWNER_SECURITY_INFORMATION | plat::GROUP_SECURITY_INFORMATION | plat::DACL_SECURITY_INFORMATION);
  if (!sd) return 'N';
  uint32_t granted = 0;
  const bool ok = security_n::determine_my_max_allowed_access_for_obj(
      std::string_view(static_cast<const char*>(sd), length), &granted, token);
  std::free(sd);
  if (!ok) return 'N';
  const int level = _get_level_by_access(granted);
  if (am_I_superuser(token)) return 'S';
  return level == 'S' ? 'A' : level;
}

// ---------------------------------------------------------------- level entries

bool acl_based_c::ace_based_s::set_by_sid(const void* sid, int new_level) {
  level = new_level;
  return sid && set_values(sid);
}

bool acl_based_c::ace_based_s::set_by_account_name(const char* name, int new_level) {
  level = new_level;
  return name && set_values_by_account_name(name);
}

bool acl_based_c::ace_based_s::get_account_name(utl_stream_c& name, utl_stream_c& domain) const {
  std::string bytes(plat::sid_length_required(subauthority_count()), '\0');
  if (!get_values(bytes.data(), bytes.size(), false)) return false;
  bool found = false;
  return lookup_account_by_sid(bytes.data(), name, domain, found) && found;
}

bool acl_based_c::ace_based_s::is_same_sid(const void* sid) const {
  sid_c other;
  return sid && other.set_values(sid) && other == static_cast<const sid_c&>(*this);
}

// ---------------------------------------------------------------- files

namespace {

// The file's DACL; false when it cannot be read.
bool read_dacl(const char* path, security_descriptor_c& sd) {
  std::vector<uint8_t> bytes;
  if (!path || !plat::get_file_security(path, plat::DACL_SECURITY_INFORMATION, &bytes)) return false;
  return sd.set_values(bytes.data(), plat::DACL_SECURITY_INFORMATION);
}

bool write_dacl(const char* path, const security_descriptor_c& sd) {
  uint32_t length = 0;
  void* raw = sd.get_relative(&length);
  if (!raw) return false;
  const bool ok = plat::set_file_security(path, plat::DACL_SECURITY_INFORMATION, raw, length);
  std::free(raw);
  return ok;
}

}  // namespace

bool acl_based_c::_translate_into_system(level_list_t& levels, ptr_list_ct<ace_c>& out) {
  bool ok = true;
  for (ace_based_s* entry = levels.first(); entry; entry = levels.next(entry)) {
    if (entry->level == 'N') continue;
    auto* ace = new ace_c;
    if (!ace->set_ace_by_sid(entry, _get_access_by_level(entry->level))) {
      delete ace;
      ok = false;
      continue;
    }
    out.append(ace);
  }
  return ok;
}

bool acl_based_c::_translate_from_system(ptr_list_ct<ace_c>& entries, level_list_t& out) {
  sid_c group;
  const bool has_group = get_superuser_sid(group);
  for (ace_c* ace = entries.first(); ace; ace = entries.next(ace)) {
    if (ace->header.type != plat::ACCESS_ALLOWED_ACE_TYPE) {
      out.remove_all();
      return false;
    }
    int level = _get_level_by_access(ace->mask);
    if (level == 'N') continue;
    if (level == 'S') {
      if (has_group && ace->sid == group) continue;
      level = 'A';
    }
    auto* entry = new ace_based_s;
    static_cast<sid_c&>(*entry) = ace->sid;
    entry->level = level;
    out.append(entry);
  }
  return true;
}

bool acl_based_c::_add_default_sids(level_list_t& levels) {
  sid_c group;
  if (get_superuser_sid(group)) {
    auto* entry = new ace_based_s;
    static_cast<sid_c&>(*entry) = group;
    entry->level = 'S';
    levels.append(entry);
  }
  return true;
}

bool acl_based_c::get_file_dacl(const char* path, level_list_t& out) {
  ZKTR_ENTRY("acl_based_c::get_file_dacl");
  security_descriptor_c sd;
  if (!read_dacl(path, sd)) return false;
  ptr_list_ct<ace_c> entries;
  sd.get_aces(entries);
  const bool ok = _translate_from_system(entries, out);
  entries.remove_all();
  return ok;
}

bool acl_based_c::set_file_dacl(const char* path, level_list_t& levels) {
  ZKTR_ENTRY("acl_based_c::set_file_dacl");
  _add_default_sids(levels);
  if (levels.num() == 0) return false;
  security_descriptor_c sd;
  if (!read_dacl(path, sd)) return false;
  ptr_list_ct<ace_c> entries;
  const bool translated = _translate_into_system(levels, entries);
  if (entries.num() == 0) return translated;
  sd.set_empty_dacl();
  const bool added = sd.add_aces(entries);
  const bool written = added && write_dacl(path, sd);
  entries.remove_all();
  return translated && added && written;
}

bool acl_based_c::copy_file_dacl(const char* source, const char* target) {
  level_list_t levels;
  const bool ok = get_file_dacl(source, levels) && set_file_dacl(target, levels);
  levels.remove_all();
  return ok;
}

bool acl_based_c::add_to_file_dacl(const char* path, const char* account, int level) {
  ZKTR_ENTRY("acl_based_c::add_to_file_dacl");
  ace_based_s entry;
  if (!entry.set_by_account_name(account, level)) return false;
  security_descriptor_c sd;
  if (!read_dacl(path, sd)) return false;
  if (row_of(level) == nullptr) {
    sd.remove_sid_from_dacl(&entry);
    return write_dacl(path, sd);
  }
  return sd.add_sid_to_dacl(&entry, _get_access_by_level(level)) && write_dacl(path, sd);
}

bool acl_based_c::set_access_to_fileordir(const char* account, const char* path, utl_stream_c& errors) {
  ZKTR_ENTRY("acl_based_c::set_access_to_fileordir");
  void* sid = account ? get_sid(account, nullptr) : nullptr;
  if (!sid) {
    errors << "\\n user dose not exists! \\n";
    return false;
  }
  level_list_t levels;
  if (!get_file_dacl(path, levels)) {
    std::free(sid);
    errors << "\\n object does not exist! \\n";
    return false;
  }
  bool found = false;
  for (ace_based_s* entry = levels.first(); entry; entry = levels.next(entry))
    if (entry->is_same_sid(sid)) {
      entry->level = 'C';
      found = true;
    }
  if (!found) {
    auto* entry = new ace_based_s;
    entry->set_by_sid(sid, 'C');
    levels.append(entry);
  }
  std::free(sid);
  const bool ok = set_file_dacl(path, levels);
  levels.remove_all();
  if (!ok) errors << "\\n failed to set access on \"" << path << "\"! \\n";
  return ok;
}

bool acl_based_c::set_superuser_dacl(const char* path, string_list_c& accounts) {
  ZKTR_ENTRY("acl_based_c::set_superuser_dacl");
  level_list_t levels;
  for (const char* name = accounts.first_string(); name; name = accounts.next_string()) {
    void* sid = get_sid(name, nullptr);
    if (!sid) {
      ZKTR_PRINT(TR_WARNING, "The account %s is not found; it gets no access.\n", name);
      continue;
    }
    auto* entry = new ace_based_s;
    entry->set_by_sid(sid, 'S');
    std::free(sid);
    levels.append(entry);
  }
  for (const char* text : {plat::SID_ADMINISTRATORS, plat::SID_LOCAL_SYSTEM}) {
    const std::string sid = plat::well_known_sid(text);
    auto* entry = new ace_based_s;
    entry->set_by_sid(sid.data(), 'S');
    levels.append(entry);
  }
  bool ok = set_file_dacl(path, levels);
  levels.remove_all();
  // The host does not enforce the list: keep other local users out of the file.
  std::string host;
  if (ok) ok = plat::map_engine_path(path, &host, false) && ::chmod(host.c_str(), 0600) == 0;
  return ok;
}

bool acl_based_c::serialize_file_dacl(const char* path, base_serial_data_c& data) {
  security_descriptor_c sd;
  if (!read_dacl(path, sd)) return false;
  sd.serialize(data, false);
  return true;
}

bool acl_based_c::unserialize_file_dacl(const char* path, base_serial_data_c& data) {
  security_descriptor_c sd;
  if (!sd.unserialize(data, false)) return false;
  return write_dacl(path, sd);
}
