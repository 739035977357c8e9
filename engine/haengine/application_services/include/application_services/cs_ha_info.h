// The control-service record of the host HA information: the control
// service's Windows service with its state and start type, its installation
// path, its version, this engine's version, and the prefix and port it is
// configured with ("vq_man.exe.config" beside it). Two records (such as
// master and replica) are compared by verify, which lists what is missing
// or differs as messages.
//
//   cs_ha_info_c master, replica;
//   master.init();
//   replica.read_from_xml(replica_document);
//   std::vector<message_c> problems;
//   if (master.verify(replica, problems) < 0) report(problems);
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utl/message.h"

class xml_item_c;

class cs_ha_info_imp_c {
 public:
  // The Windows service name of the control service.
  static constexpr const char* service_name = "QVKeldraneTDXManager";
  // The longest configuration file read.
  static constexpr size_t config_limit = 1u << 20;

  // What the configuration file gives.
  struct config_s {
    std::string prefix;
    uint16_t port = 0;
    std::string man_version;
  };

  // 0 for a version of 12.5 or later, -1 for an older one, -2 for an
  // invalid or absent one ("major.minor.rest").
  static int check_version(const std::string& version);
  // The "add" entries of a configuration file's text ("file" names it in
  // the traces); false when the text does not load.
  static bool read_config(const std::string& text, const std::string& file, config_s* out);

  // Resets a record gathered before, then counts one more gathering.
  void touch();
  void init_serv();
  void init_path();
  void reset();
  // Each 0 when it passes, -1 when not; problems appended to messages.
  int verify_path(const cs_ha_info_imp_c& other, std::vector<message_c>& messages) const;
  int verify_vers(const cs_ha_info_imp_c& other, std::vector<message_c>& messages) const;
  int verify_conf(const cs_ha_info_imp_c& other, std::vector<message_c>& messages) const;

  std::string host;
  std::string service;
  std::string rep_version;
  std::string man_version;
  std::string path;
  int32_t start_type = 4;
  bool running = false;
  std::string prefix;
  uint16_t port = 0;
  int32_t init_count = 0;
};

class cs_ha_info_c {
 public:
  cs_ha_info_c();
  ~cs_ha_info_c();
  cs_ha_info_c(const cs_ha_info_c&) = delete;
  cs_ha_info_c& operator=(const cs_ha_info_c&) = delete;

  void init();
  bool save_to_xml(xml_item_c* parent) const;
  // The first "vq_man" at or below start; false when there is none.
  bool read_from_xml(xml_item_c* start);
  void set_host(const char* host);
  // The service name (at most 255 characters), its start type and state.
  void get_service_info(std::string& name, int32_t* start_type, bool* running) const;
  // The sum of the three checks: 0 when all pass.
  int verify(const cs_ha_info_c& other, std::vector<message_c>& messages) const;

  cs_ha_info_imp_c& imp() { return *_imp; }
  const cs_ha_info_imp_c& imp() const { return *_imp; }

 private:
  std::unique_ptr<cs_ha_info_imp_c> _imp;
};
