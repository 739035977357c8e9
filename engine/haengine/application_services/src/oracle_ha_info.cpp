// The Oracle record of the host HA information.
#include "application_services/oracle_ha_info.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "application_discovery/oracle_discovery.h"
#include "application_services/app_record_services.h"
#include "application_services/app_services_list.h"
#include "network_services/service_mng.h"
#include "platform/unique_fd.h"
#include "platform/version_info.h"
#include "platform/volumes.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

uint32_t ora_record_le32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}

bool ora_record_host_file(const std::string& engine_path, std::string* host) {
  struct stat st {};
  return plat::map_engine_path(engine_path, host, false) && ::stat(host->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ora_record_pread(int fd, char* out, size_t n, off_t at) {
  for (size_t got = 0; got < n;) {
    const ssize_t r = ::pread(fd, out + got, n - got, at + off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// The home and base the host's Oracle registry keys give for a name (the
// text before its first '.', or a service "OracleService<SID>").
bool ora_record_paths_for(const std::string& name, std::string* home, std::string* base) {
  const std::string sid = name.substr(0, name.find('.'));
  if (sid.empty()) return false;
  ora_inst_list_t list;
  Oracle_discovery_c::get_instance_list(list);
  for (const auto& i : list) {
    if (strcasecmp(i->SID.c_str(), sid.c_str()) != 0 && strcasecmp(("OracleService" + i->SID).c_str(), sid.c_str()) != 0)
      continue;
    if (i->home_path.empty()) return false;
    *home = i->home_path;
    *base = i->base_path;
    return true;
  }
  return false;
}

}  // namespace

// ----- the server program

std::string oracle_ha_n::program_path(const std::string& home) { return home + "/BIN/oracle.exe"; }

const char* oracle_ha_n::release_name(uint32_t major) {
  switch (major) {
    case 9:
      return "9i";
    case 10:
      return "10g";
    case 11:
      return "11g";
    default:
      return "";
  }
}

bool oracle_ha_n::pe_header_offset(std::string_view dos_header, uint32_t* offset) {
  if (dos_header.size() < 64 || dos_header[0] != 'M' || dos_header[1] != 'Z') return false;
  *offset = ora_record_le32(dos_header, 60);
  return true;
}

bool oracle_ha_n::pe_header_bit_mode(std::string_view header, std::string* mode) {
  if (header.size() < pe_header_bytes || header.substr(0, 4) != std::string_view("PE\0\0", 4)) return false;
  const uint16_t machine = uint16_t(uint8_t(header[4]) | uint8_t(header[5]) << 8);
  *mode = (machine & 0x100) ? "32-bit" : "64-bit";
  return true;
}

bool oracle_ha_n::pe_bit_mode(std::string_view image, std::string* mode) {
  uint32_t offset = 0;
  if (!pe_header_offset(image, &offset)) return false;
  // The offset is the file's word: bounded by the image before use.
  if (offset > image.size() || image.size() - offset < pe_header_bytes) return false;
  return pe_header_bit_mode(image.substr(offset, pe_header_bytes), mode);
}

bool oracle_ha_n::pe_file_bit_mode(const std::string& host_path, std::string* mode) {
  plat::unique_fd fd(::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const uint64_t size = uint64_t(st.st_size);
  char dos[64];
  uint32_t offset = 0;
  if (size < sizeof dos || !ora_record_pread(fd.get(), dos, sizeof dos, 0) ||
      !pe_header_offset(std::string_view(dos, sizeof dos), &offset))
    return false;
  if (offset > size || size - offset < pe_header_bytes) return false;
  char header[pe_header_bytes];
  return ora_record_pread(fd.get(), header, sizeof header, off_t(offset)) &&
         pe_header_bit_mode(std::string_view(header, sizeof header), mode);
}

bool oracle_ha_n::get_ora_version(const std::string& home, uint32_t* version, uint32_t* release) {
  ZKTR_ENTRY("get_ora_version");
  const std::string path = program_path(home);
  std::string host;
  if (!ora_record_host_file(path, &host)) {
    ZKTR_PRINT(TR_ERROR, "Fail to get Oracle version Unable to find '%s'\n", path.c_str());
    return false;
  }
  const uint32_t size = plat::get_file_version_info_size(path);
  std::string block(size, '\0');
  const void* value = nullptr;
  uint32_t length = 0;
  if (size == 0 || !plat::get_file_version_info(path, size, block.data()) ||
      !plat::ver_query_value(block.data(), size, u"\\", &value, &length) || length < 12) {
    ZKTR_PRINT(TR_ERROR, "Fail to get Oracle version from file '%s'\n", path.c_str());
    return false;
  }
  // VS_FIXEDFILEINFO: signature, structure version, then the file version's most significant word.
  const uint32_t ms = ora_record_le32(std::string_view(static_cast<const char*>(value), length), 8);
  *version = ms >> 16;
  *release = ms & 0xFFFFu;
  return true;
}

// ----- a service

oracle_ha_inst_c::service_c::service_c(const char* service_name) : name(service_name ? service_name : "") {
  service_mng_c scm;
  const uint32_t word = app_service_list_n::gather_word(scm, name.c_str());
  running = (word >> 16) != 0;
  start_type = int32_t(word & 0xFFFFu);
}

uint32_t oracle_ha_inst_c::service_c::word() const {
  return app_service_list_n::make_word(running, uint32_t(start_type));
}

bool oracle_ha_inst_c::service_c::save_to_xml(xml_item_c* parent) const {
  auto* item = new xml_item_c("service");
  item->set_attribute("name", name.c_str());
  item->set_attribute("status", app_service_list_n::status_text(running));
  item->set_attribute("startup_type", app_service_list_n::startup_type_text(uint32_t(start_type)));
  item->set_attribute("service_int", static_cast<unsigned int>(word()));
  if (xml_tree_attach(item, parent)) return true;
  delete item;
  return false;
}

bool oracle_ha_inst_c::service_c::read_from_xml(const xml_item_c* item) {
  const char* n = item->attribute_text("name");
  name = n ? n : "";
  unsigned int v = 0;
  if (const char* w = item->attribute_text("service_int"); w && std::sscanf(w, "%u", &v) == 1) {
    running = (v >> 16) == 1;
    start_type = int32_t(v & 0xFFFFu);
  }
  return true;
}

// ----- an instance

bool oracle_ha_inst_c::_get_ora_ver_bitmode(const std::string& oracle_home) {
  ZKTR_ENTRY("oracle_ha_inst_c::_get_ora_ver_bitmode");
  const std::string path = oracle_ha_n::program_path(oracle_home);
  std::string host;
  if (!ora_record_host_file(path, &host)) {
    ZKTR_PRINT(TR_ERROR, "Fail to get Oracle version and bitmode: Unable to find '%s'\n", path.c_str());
    return false;
  }
  if (!oracle_ha_n::get_ora_version(oracle_home, &version, &release)) return false;
  std::string mode;
  if (!oracle_ha_n::pe_file_bit_mode(host, &mode)) {
    ZKTR_PRINT(TR_ERROR, "Fail to get Oracle bitmode from file '%s'\n", path.c_str());
    return false;
  }
  bit_mode = mode;
  return true;
}

void oracle_ha_inst_c::init(const char* inst_name, const char* oracle_home, const char* oracle_base,
                            app_record_services_i* given) {
  ZKTR_ENTRY("oracle_ha_inst_c::init");
  name = inst_name ? inst_name : "";
  services.clear();
  own_record_services_c own;
  app_record_services_i& lists = given ? *given : own;
  std::vector<std::string> names;
  lists.oracle_services(name.empty() ? nullptr : name.c_str(), names);
  for (const std::string& s : names) services.push_back(std::make_unique<service_c>(s.c_str()));
  if (oracle_home && *oracle_home && oracle_base && *oracle_base) {
    home = oracle_home;
    base = oracle_base;
  } else {
    const std::string key = !name.empty() ? name : names.empty() ? std::string() : names.front();
    std::string h, b;
    if (ora_record_paths_for(key, &h, &b)) {
      home = h;
      base = b;
    } else {
      ZKTR_PRINT(TR_ERROR, "Init Oracle HA info - Fail to get Oracle Home/Base path\n");
    }
  }
  if (_get_ora_ver_bitmode(home))
    ZKTR_PRINT(TR_DEBUG, "Init Oracle HA info - Oracle version: %d.%d, bitmode: %s\n", int(version), int(release),
               bit_mode.c_str());
  else
    ZKTR_PRINT(TR_ERROR, "Init Oracle HA info - Unable to get Oracle version and bitmode\n");
}

bool oracle_ha_inst_c::save_to_xml(xml_item_c* parent) const {
  if (!parent) return false;
  auto* item = new xml_item_c("Oracle");
  item->set_attribute("inst_name", name.c_str());
  if (!xml_tree_attach(item, parent)) {
    delete item;
    return false;
  }
  auto* list = new xml_item_c("services_list");
  if (xml_tree_attach(list, item)) {
    for (const auto& s : services) s->save_to_xml(list);
  } else {
    delete list;
  }
  auto* paths = new xml_item_c("oracle_base");
  paths->set_attribute("path", base.c_str());
  paths->set_attribute("oracle_home_path", home.c_str());
  paths->set_attribute("oracle_version", static_cast<unsigned int>(version));
  paths->set_attribute("oracle_release", static_cast<unsigned int>(release));
  paths->set_attribute("oracle_bit_term", bit_mode.c_str());
  if (!xml_tree_attach(paths, item)) delete paths;
  return true;
}

bool oracle_ha_inst_c::read_from_xml(xml_item_c* node) {
  services.clear();
  xml_item_c* item = node && node->name_equals("Oracle") ? node : xml_tree_find(node, "Oracle", true);
  if (!item) return false;
  if (const char* n = item->attribute_text("inst_name")) name = n;
  xml_item_c* list = xml_tree_find_child("services_list", item);
  if (list == item || !list) return false;
  for (const xml_item_c* c = list->first_child_item(); c; c = c->next_sibling_item()) {
    auto s = std::make_unique<service_c>();
    s->read_from_xml(c);
    services.push_back(std::move(s));
  }
  xml_item_c* paths = xml_tree_find_child("oracle_base", item);
  if (!paths || paths == item) return true;
  auto text = [paths](const char* attribute) {
    const char* t = paths->attribute_text(attribute);
    return std::string(t ? t : "");
  };
  base = text("path");
  home = text("oracle_home_path");
  unsigned int v = 0;
  if (const char* t = paths->attribute_text("oracle_version"); t && std::sscanf(t, "%u", &v) == 1) version = v;
  if (const char* t = paths->attribute_text("oracle_release"); t && std::sscanf(t, "%u", &v) == 1) release = v;
  bit_mode = text("oracle_bit_term");
  return true;
}

// ----- the record

void oracle_ha_info_c::init(db_conf_c* conf, app_record_services_i* services) {
  ZKTR_ENTRY("oracle_ha_info_c::init");
  if (!conf) return;
  const std::vector<std::string> selected = app_record_selected_instances(conf);
  if (selected.empty()) {
    auto inst = std::make_unique<oracle_ha_inst_c>();
    inst->init(nullptr, nullptr, nullptr, services);
    instances.push_back(std::move(inst));
    return;
  }
  ora_inst_list_t discovered;
  Oracle_discovery_c::get_instance_list(discovered);
  for (const std::string& name : selected) {
    const ora_inst_s* match = nullptr;
    for (const auto& d : discovered)
      if (strcasecmp(d->SID.c_str(), name.c_str()) == 0) {
        match = d.get();
        break;
      }
    auto inst = std::make_unique<oracle_ha_inst_c>();
    inst->init(name.c_str(), match ? match->home_path.c_str() : nullptr, match ? match->base_path.c_str() : nullptr,
               services);
    instances.push_back(std::move(inst));
  }
}

bool oracle_ha_info_c::save_to_xml(xml_item_c* parent) const {
  if (!parent) return false;
  for (const auto& i : instances)
    if (!i->save_to_xml(parent)) return false;
  return true;
}

bool oracle_ha_info_c::read_from_xml(xml_item_c* node) {
  instances.clear();
  if (!node) return true;
  for (xml_item_c* c = node->first_child_item(); c; c = c->next_sibling_item()) {
    if (!c->name_equals("Oracle")) continue;
    auto inst = std::make_unique<oracle_ha_inst_c>();
    inst->read_from_xml(c);
    instances.push_back(std::move(inst));
  }
  return true;
}
