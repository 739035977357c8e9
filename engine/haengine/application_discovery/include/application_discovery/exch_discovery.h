// The discoverer of an Exchange scenario: whether Exchange is installed and
// its major version (the Windows Installer's "Microsoft Exchange Server"
// product), and the server's database tree as the directory describes it
// (storage groups for the versions before 14, databases from 14 on), read
// over the domain's directory (application_db/exch_db_tree.h).
//
//   Exch_discovery_c d;
//   utl_stream_c text;
//   int16_t version = 0;
//   if (d.is_appl_installed(text, version)) ...;   // "Ver.numb:14;ProductName:...;"
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "application_discovery/apps_discovery.h"

class db_conf_c;

// The server name of ip in a buffer of 128 bytes, zero-filled first; false
// (the buffer empty, a warning traced) when there is none or it does not fit:
// a cut name would be another server's.
inline constexpr size_t exch_host_name_bytes = 128;
bool exch_get_host_name(char (&name)[exch_host_name_bytes], const char* ip);

class Exch_discovery_c : public apps_discovery_c {
 public:
  static constexpr const char* product_name = "Microsoft Exchange Server";
  // Installer products looked at, and the bound of a product name read.
  static constexpr uint32_t max_products = 100000;
  static constexpr size_t max_product_name = 1024;

  // Always true; the tree (empty when nothing could be read) in out_text.
  bool fetch_db_info(const char* user_name, const char* password, const char* database_name, const char* ip,
                     int32_t product, bool it_is_ar, bool reg_synchro, utl_stream_c& out_text) override;
  // False with "MS Exchange does not install on this machine." without
  // either Exchange key; else true, the version (0 when no product matches)
  // and "Ver.numb:<n>;ProductName:<the last product name read>;".
  bool is_appl_installed(utl_stream_c& text, int16_t& version) override;
  virtual bool get_exch14_info();

 protected:
  bool _discovery_2k(const char* name, db_conf_c* tree, int32_t product, bool it_is_ar);
  bool _discovery_14(const char* name, db_conf_c* tree, int32_t product, bool it_is_ar);

 private:
  bool _discovery(const char* name, bool exch14, db_conf_c* tree, int32_t product, bool it_is_ar);
};
