// What the host HA information asks of the Exchange support layer: the local
// information store's version, the directory read of an Exchange 2000/2003
// server and the helper program of later versions. Without a layer the
// version is unreadable (5) and every request fails, so an Exchange host's
// record stays empty; exchange_host_support_c is this host's.
//
//   std::string file, error;
//   if (exchange->init_info("EX1", "ex2.corp.example", false, &file, &error)) ... read file, then delete it
#pragma once
#include <cstdint>
#include <string>

class ex2k_ha_migration_c;
class xml_tree_c;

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

// This host's: the information store's version from its service program,
// the directory's reading of the server, the helper program of Exchange 2007
// and later through the process's channel (exchange/ex2k7_stub.h).
class exchange_host_support_c : public exchange_support_i {
 public:
  uint32_t version_class() override;
  bool read_directory(ex2k_ha_migration_c& record, const std::string& server, bool exclude_pf,
                      std::string* error) override;
  bool init_info(const std::string& server, const std::string& peer_fqdn, bool exclude_pf, std::string* result_file,
                 std::string* error) override;
  void restart_helper_service() override;
};

// The helper's result file loaded into document, then removed; only a
// regular file beneath the host root, reached without a link, of bounded size.
bool exchange_helper_result(const std::string& file, xml_tree_c& document);
