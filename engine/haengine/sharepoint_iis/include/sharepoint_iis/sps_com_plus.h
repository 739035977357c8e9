// The farm link library beside the engine program and the administration of
// its SharePoint COM+ application: the loader of the library's four factories
// and one operation per administrative step, each with its fixed names.
//
//   sps_com_plus_admin_c admin;
//   if (!admin.is_sps_com_plus_application_existed()) admin.install_sps_com_plus_application();
#pragma once
#include <cstdint>
#include <string>

class ICOMPlusAdmin;
class ISPSCOMWrapper;

namespace sps_com_plus_n {
inline constexpr const char* library_file = "farmlink.dll";
inline constexpr const char* application = "Keldrane TDX SharePoint COM+";
inline constexpr const char* service = "QVKeldraneTDXSPSCOMApp";
inline constexpr const char* service_display_name = "Keldrane TDX SharePoint COM+ Application";
inline constexpr const char* service_description =
    "Provides capabilities to browse SharePoint farm data for Keldrane TDX for Microsoft Office SharePoint Server.";
inline constexpr const char* role = "spsgroup";
inline constexpr const char* engine_service = "QVKeldraneTDXEngine";
inline constexpr int32_t idle_time = -1;
inline constexpr int32_t shutdown_wait = 3000;
// Win32 error 120 (call not implemented) as an HRESULT: an export the library lacks.
inline constexpr int32_t e_call_not_implemented = static_cast<int32_t>(0x80070078);
// A Win32 error as an HRESULT; 0 and negative values unchanged.
int32_t hresult_from_win32(int32_t error);
// The component's files of a SharePoint version (1: 12.0, 2: 14.0); null for another.
const char* component_dll(int32_t version);
const char* component_tlb(int32_t version);
}  // namespace sps_com_plus_n

// The library's four exports. The library is loaded from the program's own
// directory by its full path only: a library of the same name found by search
// is never taken.
class FarmlinkLoader {
 public:
  FarmlinkLoader() { Load(); }
  virtual ~FarmlinkLoader() { UnLoad(); }
  FarmlinkLoader(const FarmlinkLoader&) = delete;
  FarmlinkLoader& operator=(const FarmlinkLoader&) = delete;

  // 0 when all four exports were found; else the Win32 error as an HRESULT.
  // After a missing export the others stay usable.
  int32_t Load();
  int32_t UnLoad();
  // The export's answer; e_call_not_implemented (the out pointer null) when it is missing.
  int32_t CreateSPSCOMWrapperInterface(uint32_t version, ISPSCOMWrapper** out);
  int32_t ReleaseSPSCOMWrapperInterface(ISPSCOMWrapper* wrapper);
  int32_t CreateCOMPlusAdminInterface(ICOMPlusAdmin** out);
  int32_t ReleaseCOMPlusAdminInterface(ICOMPlusAdmin* admin);

 private:
  int32_t (*_create_wrapper)(uint32_t, ISPSCOMWrapper**) = nullptr;
  int32_t (*_release_wrapper)(ISPSCOMWrapper*) = nullptr;
  int32_t (*_create_admin)(ICOMPlusAdmin**) = nullptr;
  int32_t (*_release_admin)(ICOMPlusAdmin*) = nullptr;
  void* _module = nullptr;
};

// One administrative step per operation; each opens the catalogue, acts and
// closes it again. Made where used, on one thread.
class sps_com_plus_admin_c {
 public:
  sps_com_plus_admin_c();
  virtual ~sps_com_plus_admin_c();
  sps_com_plus_admin_c(const sps_com_plus_admin_c&) = delete;
  sps_com_plus_admin_c& operator=(const sps_com_plus_admin_c&) = delete;

  bool is_sps_com_plus_application_existed();
  bool install_sps_com_plus_application();
  bool register_sps_com_plus_as_service(const std::string& user, const std::string& password);
  // The engine service's account into the role ("LocalSystem" as
  // "NT AUTHORITY\SYSTEM", upper case), unless it is a member already.
  bool add_sps_com_plus_app_user_for_QVDorvikEngine();
  bool set_sps_com_plus_app_account(const std::string& user, const std::string& password);
  // InitSPSCOMPlus answers; a failure other than "not registered" counts as
  // registered while the type library is in place.
  bool is_sps_com_plus_app_component_registered();
  bool set_sps_com_plus_app_idle_time();
  bool shutdown_sps_com_plus_application();
  bool delete_sps_com_plus_service();
  // The type library goes too; its absence is no failure.
  bool uninstall_sps_com_plus_application();

  bool _get_sps_com_tlb_pathname(std::string& path);
  bool _is_sps_com_tlb_existed();
  bool _remove_sps_com_tlb();

 private:
  // Open, the step, close; false with the step's trace on a negative answer.
  template <class F>
  bool _with_catalogue(F step);
  bool _add_user_to_role(const std::string& user);

  ICOMPlusAdmin* _admin = nullptr;
  FarmlinkLoader _loader;
};

// The application's service is installed and starts automatically or on demand.
bool is_sps_com_plus_service_active();
// Its display name and description; 0 or the failing step's error as an HRESULT.
int32_t _change_sps_com_plus_service_config();
