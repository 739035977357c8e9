#include "sharepoint_iis/sps_com_plus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mtk/mix.h"
#include "network_services/service_mng.h"
#include "platform/dynlib.h"
#include "platform/last_error.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "sharepoint_iis/sps_support.h"
#include "spfarm/spfarm.h"
#include "tlog/zktr.h"

namespace sps_com_plus_n {

int32_t hresult_from_win32(int32_t error) {
  return error <= 0 ? error : static_cast<int32_t>(0x80070000u | (uint32_t(error) & 0xFFFF));
}

const char* component_dll(int32_t version) {
  return version == 1 ? "harbel.dll" : version == 2 ? "harbel_o14.dll" : nullptr;
}

const char* component_tlb(int32_t version) {
  return version == 1 ? "harbel.tlb" : version == 2 ? "harbel_o14.tlb" : nullptr;
}

}  // namespace sps_com_plus_n

namespace {

using namespace sps_com_plus_n;

// The program's directory, "" when unknown.
std::string sps_exe_dir() {
  const char* dir = mix_n::get_exe_dir();
  return dir ? dir : "";
}

}  // namespace

// ---- FarmlinkLoader ---------------------------------------------------------

int32_t FarmlinkLoader::Load() {
  ZKTR_ENTRY("FarmlinkLoader::Load");
  // A second load drops the first's handle rather than leak it.
  UnLoad();
  const std::string dir = sps_exe_dir();
  // Never by bare name: a search would take a library planted elsewhere first.
  if (!dir.empty()) _module = plat::load_library((dir + "/" + library_file).c_str());
  if (!_module) {
    const int32_t rc = int32_t(plat::last_error());
    ZKTR_PRINT(TR_ERROR, "FarmlinkLoader::Load() : LoadLibraryW() call failed, rc=%d\n", rc);
    return hresult_from_win32(rc);
  }
  _create_wrapper = reinterpret_cast<decltype(_create_wrapper)>(
      plat::get_proc_address(_module, "CreateSPSCOMWrapperInterface"));
  _release_wrapper = reinterpret_cast<decltype(_release_wrapper)>(
      plat::get_proc_address(_module, "ReleaseSPSCOMWrapperInterface"));
  _create_admin =
      reinterpret_cast<decltype(_create_admin)>(plat::get_proc_address(_module, "CreateCOMPlusAdminInterface"));
  _release_admin =
      reinterpret_cast<decltype(_release_admin)>(plat::get_proc_address(_module, "ReleaseCOMPlusAdminInterface"));
  if (!_create_wrapper || !_release_wrapper || !_create_admin || !_release_admin) {
    const int32_t rc = int32_t(plat::last_error());
    ZKTR_PRINT(TR_ERROR,
               "FarmlinkLoader::Load() : GetProcAddress() call failed to get the function pointers from farmlink.dll, "
               "rc=%d\n",
               rc);
    return hresult_from_win32(rc);
  }
  return 0;
}

int32_t FarmlinkLoader::UnLoad() {
  _create_wrapper = nullptr;
  _release_wrapper = nullptr;
  _create_admin = nullptr;
  _release_admin = nullptr;
  if (_module) plat::free_library(_module);
  _module = nullptr;
  return 0;
}

int32_t FarmlinkLoader::CreateSPSCOMWrapperInterface(uint32_t version, ISPSCOMWrapper** out) {
  if (!_create_wrapper) {
    if (out) *out = nullptr;
    return e_call_not_implemented;
  }
  return _create_wrapper(version, out);
}

int32_t FarmlinkLoader::ReleaseSPSCOMWrapperInterface(ISPSCOMWrapper* wrapper) {
  return _release_wrapper ? _release_wrapper(wrapper) : e_call_not_implemented;
}

int32_t FarmlinkLoader::CreateCOMPlusAdminInterface(ICOMPlusAdmin** out) {
  if (!_create_admin) {
    if (out) *out = nullptr;
    return e_call_not_implemented;
  }
  return _create_admin(out);
}

int32_t FarmlinkLoader::ReleaseCOMPlusAdminInterface(ICOMPlusAdmin* admin) {
  return _release_admin ? _release_admin(admin) : e_call_not_implemented;
}

// ---- sps_com_plus_admin_c ---------------------------------------------------

sps_com_plus_admin_c::sps_com_plus_admin_c() { _loader.CreateCOMPlusAdminInterface(&_admin); }

sps_com_plus_admin_c::~sps_com_plus_admin_c() {
  if (_admin) _loader.ReleaseCOMPlusAdminInterface(_admin);
}

namespace {

std::u16string sps_u16(const std::string& s) { return plat::utf8_to_utf16(s); }
const std::u16string& sps_app() {
  static const std::u16string app = sps_u16(application);
  return app;
}

bool sps_hr_ok(int32_t hr, const char* call) {
  ZKTR_ENTRY("sps_com_plus_admin_c");
  if (hr >= 0) return true;
  ZKTR_PRINT(TR_ERROR, "ICOMPlusAdmin::%s() call failed, hr=0x%08X\n", call, unsigned(hr));
  return false;
}

}  // namespace

template <class F>
bool sps_com_plus_admin_c::_with_catalogue(F step) {
  ZKTR_ENTRY("sps_com_plus_admin_c");
  if (!_admin) {
    ZKTR_PRINT(TR_ERROR, "CreateCOMPlusAdminInterface() call failed, It is probably because of out of memory\n");
    return false;
  }
  bool ok = false;
  const int32_t hr = _admin->OpenCOMPlusService();
  if (hr < 0)
    ZKTR_PRINT(TR_ERROR, "ICOMPlusAdmin::OpenCOMPlusService() call failed, hr=0x%08X\n", unsigned(hr));
  else
    ok = step();
  _admin->CloseCOMPlusService();
  return ok;
}

bool sps_com_plus_admin_c::is_sps_com_plus_application_existed() {
  ZKTR_ENTRY("sps_com_plus_admin_c::is_sps_com_plus_application_existed");
  return _with_catalogue([&] {
    int32_t exists = 0;
    _admin->IsCOMPlusApplicationExist(sps_app().c_str(), &exists);
    return exists != 0;
  });
}

bool sps_com_plus_admin_c::install_sps_com_plus_application() {
  ZKTR_ENTRY("sps_com_plus_admin_c::install_sps_com_plus_application");
  return _with_catalogue([&] {
    const std::string dir = sps_exe_dir();
    const char* dll = component_dll(get_sharepoint_version());
    const char* tlb = component_tlb(get_sharepoint_version());
    if (dir.empty() || !dll) {
      ZKTR_PRINT(TR_ERROR, "GetModuleFileNameW() call failed, rc=%d\n", int(plat::last_error()));
      return false;
    }
    const std::u16string d = sps_u16(dir + "/" + dll), t = sps_u16(dir + "/" + tlb);
    return sps_hr_ok(_admin->InstallCOMPlusApplication(sps_app().c_str(), d.c_str(), t.c_str()),
                     "InstallCOMPlusApplication");
  });
}

bool sps_com_plus_admin_c::register_sps_com_plus_as_service(const std::string& user, const std::string& password) {
  ZKTR_ENTRY("sps_com_plus_admin_c::register_sps_com_plus_as_service");
  return _with_catalogue([&] {
    const std::u16string s = sps_u16(service), u = sps_u16(user), p = sps_u16(password);
    if (!sps_hr_ok(_admin->CreateServiceForCOMPlusApplication(sps_app().c_str(), s.c_str(), u.c_str(), p.c_str()),
                   "CreateServiceForCOMPlusApplication"))
      return false;
    const int32_t hr = _change_sps_com_plus_service_config();
    if (hr < 0) {
      ZKTR_PRINT(TR_ERROR, "_change_sps_com_plus_service_config() call failed, hr=0x%08X\n", unsigned(hr));
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "Successfully create a service which runs as [%s] for SPS COM+ app.\n", user.c_str());
    return true;
  });
}

bool sps_com_plus_admin_c::_add_user_to_role(const std::string& user) {
  const std::u16string r = sps_u16(role), u = sps_u16(user);
  int32_t member = 0;
  if (!sps_hr_ok(_admin->CheckUserForCOMPlusApplicationExist(sps_app().c_str(), r.c_str(), u.c_str(), &member),
                 "CheckUserForCOMPlusApplicationExist"))
    return false;
  if (member) return true;
  const char16_t* users[] = {u.c_str()};
  return sps_hr_ok(_admin->AddUsersForCOMPlusApplication(sps_app().c_str(), r.c_str(), users, 1),
                   "AddUsersForCOMPlusApplication");
}

bool sps_com_plus_admin_c::add_sps_com_plus_app_user_for_QVDorvikEngine() {
  ZKTR_ENTRY("sps_com_plus_admin_c::add_sps_com_plus_app_user_for_QVDorvikEngine");
  return _with_catalogue([&] {
    service_mng_c scm;
    utl_stream_c account;
    if (!scm.get_service_account(engine_service, account)) {
      ZKTR_PRINT(TR_ERROR, "service_mng_c::get_service_account() call failed, rc=%d\n", int(plat::last_error()));
      return false;
    }
    std::string name = account.c_str();
    ZKTR_PRINT(TR_DEBUG, "Account name for service '%s': '%s'\n", engine_service, name.c_str());
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (name == "LOCALSYSTEM") name = "NT AUTHORITY\\SYSTEM";
    return _add_user_to_role(name);
  });
}

bool sps_com_plus_admin_c::set_sps_com_plus_app_account(const std::string& user, const std::string& password) {
  ZKTR_ENTRY("sps_com_plus_admin_c::set_sps_com_plus_app_account");
  return _with_catalogue([&] {
    const std::u16string u = sps_u16(user), p = sps_u16(password);
    return sps_hr_ok(_admin->SetCredentialForCOMPlusApplication(sps_app().c_str(), u.c_str(), p.c_str()),
                     "SetCredentialForCOMPlusApplication") &&
           _add_user_to_role(user);
  });
}

bool sps_com_plus_admin_c::is_sps_com_plus_app_component_registered() {
  ZKTR_ENTRY("sps_com_plus_admin_c::is_sps_com_plus_app_component_registered");
  ISPSCOMWrapper* wrapper = nullptr;
  _loader.CreateSPSCOMWrapperInterface(get_sharepoint_version() == 2 ? 14 : 12, &wrapper);
  if (!wrapper) {
    ZKTR_PRINT(TR_ERROR, "CreateSPSCOMWrapperInterface() call failed, It is probably because of out of memory\n");
    return false;
  }
  bool registered = false;
  const int32_t hr = wrapper->InitSPSCOMPlus();
  if (hr >= 0) {
    wrapper->DeInitSPSCOMPlus();
    registered = true;
  } else {
    ZKTR_PRINT(TR_ERROR, "ISPSCOMWrapper::InitSPSCOMPlus() failed, hr=0x%08X\n", unsigned(hr));
    const uint32_t h = uint32_t(hr);
    const bool unregistered = h == 0x80029C4A || h == 0x80040154 || h == 0x80040155 || h == 0x80040160;
    registered = !unregistered && _is_sps_com_tlb_existed();
  }
  _loader.ReleaseSPSCOMWrapperInterface(wrapper);
  return registered;
}

bool sps_com_plus_admin_c::set_sps_com_plus_app_idle_time() {
  ZKTR_ENTRY("sps_com_plus_admin_c::set_sps_com_plus_app_idle_time");
  return _with_catalogue([&] {
    return sps_hr_ok(_admin->SetIdleTimeForCOMPlusApplication(sps_app().c_str(), idle_time),
                     "SetIdleTimeForCOMPlusApplication");
  });
}

bool sps_com_plus_admin_c::shutdown_sps_com_plus_application() {
  ZKTR_ENTRY("sps_com_plus_admin_c::shutdown_sps_com_plus_application");
  return _with_catalogue([&] {
    return sps_hr_ok(_admin->ShutdownCOMPlusApplication(sps_app().c_str(), shutdown_wait),
                     "ShutdownCOMPlusApplication");
  });
}

bool sps_com_plus_admin_c::delete_sps_com_plus_service() {
  ZKTR_ENTRY("sps_com_plus_admin_c::delete_sps_com_plus_service");
  return _with_catalogue([&] {
    return sps_hr_ok(_admin->DeleteServiceForCOMPlusApplication(sps_app().c_str()),
                     "DeleteServiceForCOMPlusApplication");
  });
}

bool sps_com_plus_admin_c::uninstall_sps_com_plus_application() {
  ZKTR_ENTRY("sps_com_plus_admin_c::uninstall_sps_com_plus_application");
  return _with_catalogue([&] {
    if (!sps_hr_ok(_admin->UninstallCOMPlusApplication(sps_app().c_str()), "UninstallCOMPlusApplication"))
      return false;
    _remove_sps_com_tlb();
    return true;
  });
}

bool sps_com_plus_admin_c::_get_sps_com_tlb_pathname(std::string& path) {
  ZKTR_ENTRY("sps_com_plus_admin_c::_get_sps_com_tlb_pathname");
  path.clear();
  const char* tlb = component_tlb(get_sharepoint_version());
  if (!tlb) {
    ZKTR_PRINT(TR_ERROR, "sps_com_plus_admin_c::_get_sps_com_tlb_pathname() : failed to get version");
    return false;
  }
  const std::string dir = sps_exe_dir();
  if (dir.empty()) {
    ZKTR_PRINT(TR_ERROR, "sps_com_plus_admin_c::_get_sps_com_tlb_pathname() : mix_n::get_exe_dir() call failed\n");
    return false;
  }
  path = dir + "/" + tlb;
  return true;
}

bool sps_com_plus_admin_c::_is_sps_com_tlb_existed() {
  ZKTR_ENTRY("sps_com_plus_admin_c::_is_sps_com_tlb_existed");
  std::string path;
  struct stat st{};
  if (_get_sps_com_tlb_pathname(path) && ::lstat(path.c_str(), &st) == 0) return true;
  ZKTR_PRINT(TR_ERROR, "SPS COM+ TLB does not exist\n");
  return false;
}

bool sps_com_plus_admin_c::_remove_sps_com_tlb() {
  ZKTR_ENTRY("sps_com_plus_admin_c::_remove_sps_com_tlb");
  std::string path;
  if (!_get_sps_com_tlb_pathname(path)) return false;
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  ZKTR_PRINT(TR_ERROR, "SPS COM+ TLB can not be removed, rc=%d\n", errno);
  return false;
}

// ---- the application's service ----------------------------------------------

bool is_sps_com_plus_service_active() {
  service_mng_c scm;
  utl_stream_c quiet;
  bool failed = false;
  return scm.is_service_active(service, &failed, quiet);
}

int32_t _change_sps_com_plus_service_config() {
  void* lock = plat::scm::lock_service_database();
  if (!lock) return hresult_from_win32(int32_t(plat::last_error()));
  int32_t hr = 0;
  if (!plat::scm::open_service(service, plat::scm::SERVICE_CHANGE_CONFIG)) {
    hr = hresult_from_win32(int32_t(plat::last_error()));
  } else {
    const std::string display = service_display_name, description = service_description;
    plat::scm::config_change_s name_change;
    name_change.display_name = &display;
    if (!plat::scm::change_service_config(service, name_change)) hr = hresult_from_win32(int32_t(plat::last_error()));
    plat::scm::config_change_s description_change;
    description_change.description = &description;
    if (!plat::scm::change_service_config(service, description_change))
      hr = hresult_from_win32(int32_t(plat::last_error()));
  }
  plat::scm::unlock_service_database(lock);
  return hr;
}
