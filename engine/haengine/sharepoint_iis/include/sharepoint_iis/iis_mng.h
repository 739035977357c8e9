// Control of the local IIS's sites: start, stop and their states through the
// metabase and ADSI, the FTP part of an IIS 7.5 site through the IIS 7
// configuration system (iis_info_ahadmin_c), automatic start, removal of a
// web site, and the move of the "http/" service principal name between the
// two hosts' computer accounts.
//
//   utl_stream_c err;
//   if (!iis_mng_c::is_iis_site_stoped("/LM/W3SVC/1", err)) iis_mng_c::iis_site_stop("/LM/W3SVC/1", err);
//   iis_mng_c all;
//   if (all.init(err)) all.start_all_sites(err);
//   iis_mng_c::switch_iis_spn("web.corp.local", "rep.corp.local", nullptr, err);   // on rep
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class string_list_c;
class utl_stream_c;
namespace iis {
class ah_admin_manager_c;
class ah_element_c;
class ah_collection_c;
}  // namespace iis

// One site of the IIS 7 configuration: kinds bit 1 an "http"/"https"
// binding, bit 2 an "ftp" one; states 0 starting, 1 started, 2 stopping, 3
// stopped, 4 unknown, -1 not read.
struct ahadmin_site_record {
  uint32_t id = 0;
  std::string name;
  int32_t kinds = 0, web_state = -1, ftp_state = -1;
  std::shared_ptr<iis::ah_element_c> element;
};

class iis_info_ahadmin_c {
 public:
  iis_info_ahadmin_c();
  virtual ~iis_info_ahadmin_c();
  iis_info_ahadmin_c(const iis_info_ahadmin_c&) = delete;
  iis_info_ahadmin_c& operator=(const iis_info_ahadmin_c&) = delete;

  // Every site of IIS 7.5 or later (or 7.0 with FTP 7.5) with its kinds and
  // states; true with no records where there is no such IIS.
  bool enum_ftp_sites_ahadmin();
  // The site elements whose id is listed (all for none), in order.
  bool get_all_sites_by_ids(std::vector<uint32_t> ids, std::vector<std::shared_ptr<iis::ah_element_c>>* elements);
  bool get_site_type(iis::ah_element_c* element, ahadmin_site_record* record, std::string* name, int32_t* kinds);
  bool get_site_state(iis::ah_element_c* element, int32_t* state);

  const std::vector<ahadmin_site_record>& records() const { return _records; }
  size_t count() const { return _records.size(); }
  // The committing manager, held until _clear.
  iis::ah_admin_manager_c* admin_manager() const { return _admin_manager.get(); }
  const std::string& error_text() const { return _error; }

  void _clear();

 private:
  std::string _error;
  std::unique_ptr<iis::ah_admin_manager_c> _admin_manager;
  std::shared_ptr<iis::ah_element_c> _sites_section;
  std::shared_ptr<iis::ah_collection_c> _sites_collection;
  std::vector<ahadmin_site_record> _records;
};

class iis_mng_c {
 public:
  iis_mng_c() = default;
  virtual ~iis_mng_c() { release(); }
  iis_mng_c(const iis_mng_c&) = delete;
  iis_mng_c& operator=(const iis_mng_c&) = delete;

  bool init(utl_stream_c& err);
  bool init_min(utl_stream_c& err);
  void release() { _sites.clear(); }
  const std::vector<std::string>& sites_list() const { return _sites; }
  bool start_all_sites(utl_stream_c& err);
  bool stop_all_sites(utl_stream_c& err);

  static bool is_iis_site_running(const char* md_path, utl_stream_c& err);
  static bool is_iis_site_stoped(const char* md_path, utl_stream_c& err);
  // which 0 running, 1 stopped.
  static bool is_iis_site_state(int which, const char* md_path, utl_stream_c& err);
  static bool is_iis_site_running_base(const char* md_path, utl_stream_c& err);
  static bool is_iis_site_stoped_base(const char* md_path, utl_stream_c& err);
  static bool is_iis_site_present(const char* md_path, utl_stream_c& err);
  static bool iis_site_start(const char* md_path, utl_stream_c& err);
  static bool iis_site_stop(const char* md_path, utl_stream_c& err);
  // action 0 start, 1 stop: the FTP part first, then the web part.
  static bool iis_site_state_update(int action, const char* md_path, utl_stream_c& err);
  static bool iis_site_start_base(const char* md_path, utl_stream_c& err);
  static bool iis_site_stop_base(const char* md_path, utl_stream_c& err);
  static bool iis_ftp_state_update(int action, iis::ah_element_c* site, uint32_t site_id);
  static bool iis_site_auto(const char* md_path, utl_stream_c& err);
  static bool iis_site_remove_by_id(const char* md_path);
  static bool iis_site_remove_by_name(const char* name, utl_stream_c& err);
  // Moves "http/" + host_a's full name to the account of the host this runs
  // on; dc_list gets the domain controllers bound.
  static bool switch_iis_spn(const char* host_a, const char* host_b, string_list_c* dc_list, utl_stream_c& err);

  static bool is_iis_site_running(const std::string& md_path, utl_stream_c& err) {
    return is_iis_site_running(md_path.c_str(), err);
  }
  static bool iis_site_stop(const std::string& md_path, utl_stream_c& err) {
    return iis_site_stop(md_path.c_str(), err);
  }

 private:
  bool _initialised = false;
  std::vector<std::string> _sites;
};
