// An Exchange server as the directory describes it: its server object, its
// organisation, the address books and update services it serves, its routing
// group, and its storage groups with their stores (versions before 2010) or
// its databases (2010 and later), each database held as a storage group of
// its own with the one store.
//
//   ex2k_ad_info_c info;
//   utl_stream_c err;
//   if (info.init("EXCH1", false, err, nullptr)) ...                       // storage groups
//   if (info.init(ex2k_ad_info_c::databases_form, "EXCH1", false, err, nullptr)) ...
//   for (auto& [prefix, group] : info.storage_groups) ...
//
// Records derived from these classes (the HA information) override the
// new_* operations so that init fills records of their own classes. One
// thread at a time; init blocks on the directory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class utl_stream_c;
struct ex2k_dir_entry_s;
class ex2k_ad_info_c;

// Master mailbox-store DN to its replica counterpart's.
typedef std::vector<std::pair<std::string, std::string>> ex2k_mdb_map_t;
// A master public store and its replica counterpart (not owned).
struct pub_db_pair_s {
  const class e2k_mdb_c* master = nullptr;
  const class e2k_mdb_c* replica = nullptr;
};
typedef std::vector<std::pair<std::string, pub_db_pair_s>> ex2k_pub_db_map_t;

// A mailbox or public store; from 2010 on a mailbox or public-folder database.
class e2k_mdb_c {
 public:
  e2k_mdb_c() = default;
  virtual ~e2k_mdb_c();
  e2k_mdb_c(const e2k_mdb_c&) = delete;
  e2k_mdb_c& operator=(const e2k_mdb_c&) = delete;

  std::string cn_name;
  std::string distinguished_name;
  std::string holding_server;  // 2010 and later: the owning server or availability group
  std::string edb_file;
  std::string slv_file;
  std::string owning_pf_tree;  // public stores
  std::string legacy_exchange_dn;
  std::string use_oab;  // mailbox stores
  // The database's own log settings (2010 and later, or read from the HA
  // information); unset numbers are all bits set.
  std::string log_file_path;
  std::string system_path;
  std::string base_name;
  uint32_t circular_log = 0xFFFFFFFFu;
  uint32_t log_file_size = 0xFFFFFFFFu;
  uint32_t zero_database = 0;
  bool private_mdb = true;
  // A public store's home mailbox stores (their distinguished names).
  std::vector<std::string> home_mdbs_of_pdb;
  std::string home_public_mdb;  // mailbox stores
  std::string guid;             // "{...}", 2010 and later
};

// A storage group and the stores it owns, each under its common name.
class ex2k_storage_group_c {
 public:
  typedef std::vector<std::pair<std::string, std::unique_ptr<e2k_mdb_c>>> store_list_t;

  ex2k_storage_group_c() = default;
  virtual ~ex2k_storage_group_c();
  ex2k_storage_group_c(const ex2k_storage_group_c&) = delete;
  ex2k_storage_group_c& operator=(const ex2k_storage_group_c&) = delete;

  // An empty store of the class this group holds; the caller appends it.
  virtual std::unique_ptr<e2k_mdb_c> new_store();
  // Takes the store out of the list and deletes it; null does nothing.
  virtual void remove_store(const e2k_mdb_c* store);
  // By log prefix, ascending without case; stores without a prefix last.
  void sort_stores_by_log_prefix();
  // By common name, ascending without case.
  void sort_stores_by_name();

  std::string cn_name;
  std::string distinguished_name;
  std::string log_file_path;
  std::string system_path;
  std::string base_name;
  uint32_t circular_log = 0xFFFFFFFFu;
  uint32_t log_file_size = 0xFFFFFFFFu;
  uint32_t zero_database = 0;
  store_list_t stores;
  std::string guid;  // the database's, in the database form
};

class ex2k_ad_info_c {
 public:
  typedef std::vector<std::pair<std::string, std::unique_ptr<ex2k_storage_group_c>>> group_list_t;
  struct databases_form_t {};
  static constexpr databases_form_t databases_form{};

  // Directory values longer than this read as missing (no record text is cut
  // into another name); containers yield at most max_children entries.
  static constexpr size_t max_value_bytes = 4096;
  static constexpr size_t max_children = 4096;

  ex2k_ad_info_c();
  virtual std::unique_ptr<ex2k_storage_group_c> new_storage_group();
  virtual std::unique_ptr<e2k_mdb_c> new_store();
  virtual ~ex2k_ad_info_c();
  ex2k_ad_info_c(const ex2k_ad_info_c&) = delete;
  ex2k_ad_info_c& operator=(const ex2k_ad_info_c&) = delete;
  // Takes the group out of the list and deletes it; null does nothing.
  virtual void remove_storage_group(const ex2k_storage_group_c* group);
  // This object is the master's, replica the replica's. The report (lines
  // ending "\n*newline*") says what matches; true when everything does.
  // With a group name only that storage group is compared.
  virtual bool compare_storage_groups(const ex2k_ad_info_c& replica, ex2k_mdb_map_t& mailbox_map, std::string& report,
                                      bool print, const char* group_name = nullptr);
  // Pairs the public stores; false when a group or store has no counterpart.
  virtual bool make_pubdb_map(const ex2k_ad_info_c& replica, ex2k_pub_db_map_t& map, const char* group_name = nullptr);
  // For records that hold every database in their first storage group.
  bool compare_databases(const ex2k_ad_info_c& replica, ex2k_mdb_map_t& mailbox_map, std::string& report, bool print);

  // The storage-group form (2000 to 2007) and the database form (2010 and
  // later). False with the failure's message appended to err; dc names the
  // domain controller to ask (null or empty: the domain's).
  bool init(const char* server, bool skip_routing_master, utl_stream_c& err, const char* dc);
  bool init(databases_form_t, const char* server, bool skip_routing_master, utl_stream_c& err, const char* dc);
  void _clear();

  // The search of the mailbox stores whose home is the public store, other
  // than those of the server (when given); both names escaped.
  static void _fill_filter_4_serch_mdb_of_pdbs(std::string& filter, const char* pdb_dn, const char* server_dn);

  // The bindings (port, 's' when secure) of this host's Exchange
  // administration web site, the first running site with the Exadmin
  // directory; none when IIS cannot be read or no site has it.
  void get_web_site();

  // 0 Exchange 2000, 1 2003, 2 2007, 3 2010, 4 2013 and later, from the
  // serial number.
  int get_exchange_version_class() const;
  bool is_storage_group_version() const;

  bool initialized = false;
  std::string cn_name;
  std::string distinguished_name;
  std::string data_path;
  std::string serial_number;
  std::string edition;
  std::string legacy_exchange_dn;
  std::string install_path;
  std::string owa_internal_url;  // kept by _clear
  std::string owa_external_url;  // kept by _clear
  std::string exch_site_name;    // kept by _clear
  uint32_t nlb_mode = 0;         // kept by _clear
  std::string dns_domain_name;
  std::string org_dn;  // database form
  std::string org_cn;  // database form
  std::string dns_host_name;
  std::string operating_system;
  std::string operating_system_sp;
  std::string operating_system_version;
  uint32_t computer_type = 2;
  // Address books this server generates: their DN and "siteFolderServer"
  // ("Unavailable" when empty).
  std::vector<std::pair<std::string, std::string>> oabs;
  std::vector<std::string> rus;  // recipient update services
  std::string routing_group;
  std::string routing_group_master;
  std::string mta_database_path;
  std::string mta_name;
  std::string responsible_mta;
  std::string info_store_name;
  group_list_t storage_groups;  // under their log prefixes, sorted without case
  std::vector<std::pair<std::string, uint16_t>> web_site_bindings;  // port, 's' when secure
  std::vector<std::string> dags;  // database availability groups

 private:
  bool _init(bool databases, const char* server, bool skip_routing_master, utl_stream_c& err, const char* dc);
  // The groups and stores below the information store; the databases of
  // the container that belong to this server.
  void _read_storage_groups(const std::string& store_dn, const std::vector<ex2k_dir_entry_s>& below);
  void _read_databases(const std::string& container_dn, const std::vector<ex2k_dir_entry_s>& below);
};

// The version class of the information store program of this host
// ("MSExchangeIS"): 0 to 4 as above, 5 when it cannot be told.
int get_exchange_is_version();
// Kept for the DNS-flag task: nothing to do here.
bool exch_modify_dns_flag(const char* master, const char* replica, utl_stream_c& err);

// The comparison report's lines: each clears out, writes its line and
// returns out.
std::string& format_report_header(std::string& out, const char* master, const char* replica, const char* master_suffix,
                                  const char* replica_suffix);
// A null name leaves its column empty; a null detail writes no brackets.
std::string& format_report_group_line(std::string& out, const char* master, const char* master_detail,
                                      const char* replica, const char* replica_detail, const char* verdict);
std::string& format_report_property_line(std::string& out, const char* master_label, bool master_last,
                                         const char* replica_label, bool replica_last, const char* verdict);
std::string& format_report_total(std::string& out, unsigned errors);
// "[...\SRV1\SG1\Store1]" of a store's DN (the brackets with the flag);
// nothing appended for a DN of fewer levels.
void append_short_exchange_dn(std::string& out, const char* dn, bool brackets);
