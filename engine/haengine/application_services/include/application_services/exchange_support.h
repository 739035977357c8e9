// What the host HA information asks of the Exchange support layer: the local
// information store's version, the directory read of an Exchange 2000/2003
// server and the helper program of later versions. The engine has no
// Exchange layer yet: without one the version is unreadable (5) and every
// helper request fails, so an Exchange host's record stays empty.
//
//   std::string file, error;
//   if (exchange->init_info("EX1", "ex2.corp.example", false, &file, &error)) ... read file, then delete it
#pragma once
#include <cstdint>
#include <string>

class ex2k_ha_migration_c;

class exchange_support_i {
 public:
  static constexpr uint32_t version_unreadable = 5;

  virtual ~exchange_support_i() = default;
  // 0 Exchange 2000, 1 2003, 2 2007, 3 2010, 4 later, 5 when it cannot be read.
  virtual uint32_t version_class() = 0;
  // The server's Exchange objects from the directory into record; false with why.
  virtual bool read_directory(ex2k_ha_migration_c& record, const std::string& server, bool exclude_pf,
                              std::string* error) = 0;
  // Asks the helper for the server's information, which it writes into an
  // XML file (a path below the host root) named in *result_file.
  virtual bool init_info(const std::string& server, const std::string& peer_fqdn, bool exclude_pf,
                         std::string* result_file, std::string* error) = 0;
  virtual void restart_helper_service() = 0;
};
