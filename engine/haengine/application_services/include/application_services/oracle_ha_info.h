// The Oracle record of the host HA information: per protected instance its
// services, Oracle base and home, the version of "BIN/oracle.exe" and whether
// that program is 32-bit or 64-bit. The service entry is shared with the
// vCenter record.
//
//   oracle_ha_info_c ora;
//   ora.init(&tree);
//   ora.save_to_xml(root);   // one "Oracle" per instance
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class app_record_services_i;
class db_conf_c;
class xml_item_c;

class oracle_ha_inst_c {
 public:
  class service_c {
   public:
    service_c() = default;
    // Reads the service's start type and state on this host.
    explicit service_c(const char* name);
    virtual ~service_c() = default;
    // A "service" element under parent: name, status, startup_type, service_int.
    bool save_to_xml(xml_item_c* parent) const;
    bool read_from_xml(const xml_item_c* item);
    uint32_t word() const;

    std::string name;
    bool running = false;
    int32_t start_type = 5;
  };

  virtual ~oracle_ha_inst_c() = default;

  // name, home, base: each may be null or empty (no name: every Oracle
  // service of the host; no home or base: looked up for the name).
  void init(const char* name, const char* home, const char* base, app_record_services_i* services = nullptr);
  bool save_to_xml(xml_item_c* parent) const;
  // False when item is not "Oracle" or has no "services_list".
  bool read_from_xml(xml_item_c* item);
  // Version, release and bit mode of the home's server program.
  bool _get_ora_ver_bitmode(const std::string& home);

  std::string name;
  std::vector<std::unique_ptr<service_c>> services;
  std::string base, home;
  uint32_t version = 0;
  uint32_t release = 0;
  std::string bit_mode;  // "32-bit", "64-bit" or empty
};

class oracle_ha_info_c {
 public:
  virtual ~oracle_ha_info_c() = default;
  // The checked instances of the tree (none checked: one instance covering
  // every Oracle service of the host); nothing for a null tree.
  void init(db_conf_c* conf, app_record_services_i* services = nullptr);
  bool save_to_xml(xml_item_c* parent) const;
  // Every child of node tagged exactly "Oracle"; true.
  bool read_from_xml(xml_item_c* node);

  std::vector<std::unique_ptr<oracle_ha_inst_c>> instances;
};

namespace oracle_ha_n {
// The server program of a home.
std::string program_path(const std::string& home);
// The version (high 16 bits of the file version's most significant word) and
// release (its low 16 bits) of the home's server program.
bool get_ora_version(const std::string& home, uint32_t* version, uint32_t* release);
// The PE header's offset (e_lfanew at 60) of a DOS header; false unless it
// is 64 bytes beginning with "MZ".
bool pe_header_offset(std::string_view dos_header, uint32_t* offset);
// The bit mode from the header's first 264 bytes: "32-bit" when bit 0x100 of
// the machine field after "PE\0\0" is set, else "64-bit".
bool pe_header_bit_mode(std::string_view header, std::string* mode);
inline constexpr size_t pe_header_bytes = 264;
// Both over an image held whole; false when a header lies past its end.
bool pe_bit_mode(std::string_view image, std::string* mode);
// The same over a host file, reading only the two headers.
bool pe_file_bit_mode(const std::string& host_path, std::string* mode);
// "9i", "10g", "11g" or empty.
const char* release_name(uint32_t major);
}  // namespace oracle_ha_n
