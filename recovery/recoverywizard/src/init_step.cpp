#include "recoverywizard/init_step.h"

#include <sys/stat.h>

#include "devinject/drvinstall.h"
#include "devinject/sys_utils.h"
#include "platform/host_facts.h"
#include "platform/process.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "recoverywizard/context.h"
#include "recoverywizard/routines.h"
#include "recoverywizard/vds_service.h"

namespace wizard {

namespace {
constexpr uint32_t vds_offline = 4, vds_online = 1;
constexpr int online_reads = 5;
// Drivers the list installation reported installed (the window thread's
// worker alone runs the step).
int installed_drivers = 0;

void count_installed(const std::u16string&, int installed) {
  if (installed) ++installed_drivers;
}

bool is_folder_no_link(const std::u16string& path) {
  std::string host;
  struct stat st {};
  return plat::map_engine_path(plat::utf16_to_utf8(path), &host, false) && ::lstat(host.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

void make_folder(const std::u16string& path) {
  std::string host;
  if (devinject::host_path_of(path, &host)) (void)::mkdir(host.c_str(), 0755);
}
}  // namespace

std::u16string collapse_backslashes(std::u16string path) {
  std::u16string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == u'\\' && i >= 2 && !out.empty() && out.back() == u'\\') continue;
    out += path[i];
  }
  return out;
}

CDRStepInit::CDRStepInit(devinject::ILogOutput* output)
    : _log(output ? output : new devinject::CFileOutput(u"", u"")) {}

int CDRStepInit::Run() {
  _init_winpe();
  _init_directories();
  _find_driver_store();
  _load_drivers();
  _import_offline_disks();
  _init_services();
  return 0;
}

void CDRStepInit::_init_winpe() {
  _log.Write(2, 0, u"Initializing winpe environment...");
  // The program itself with no command interpreter between.
  const std::u16string program = plat::utf8_to_utf16(plat::system_directory()) + u"\\wpeinit.exe";
  std::string host;
  plat::process_c p;
  plat::process_options_s o;
  if (!devinject::host_path_of(program, &host) || !p.start({host}, o)) {
    _log.Write(0, plat::last_error(), u"%s: ExeCmd[%s] failed", u"CDRStepInit::_init_winpe", program);
    return;
  }
  // One that runs longer goes on by itself.
  p.wait(wpeinit_wait_ms);
  p.close();
}

void CDRStepInit::_init_directories() {
  _log.Write(2, 0, u"Initializing BMR direcotries...");
  const std::u16string base = collapse_backslashes(plat::utf8_to_utf16(plat::system_directory()));
  const std::u16string dr = collapse_backslashes(base + u"\\DR");
  const std::u16string drif = collapse_backslashes(dr + u"\\DRIF");
  const std::u16string log = collapse_backslashes(dr + u"\\LOG");
  const std::u16string temp = collapse_backslashes(dr + u"\\temp");
  for (const std::u16string* f : {&dr, &drif, &log, &temp}) {
    if (FolderExists(*f)) continue;
    _log.Write(2, 0, u"Create directory: %s", *f);
    make_folder(*f);
  }
  CDRContextImp& c = GetDRContext();
  c.collect_config_path = drif + u"\\" + u"ZrvConfigure.xml";
  c.drif_folder = drif;
  c.dr_log_folder = log;
  c.dr_folder = dr;
  c.temp_folder = temp;
}

void CDRStepInit::_find_driver_store() {
  const std::vector<std::string> volumes = plat::volume_table_names();
  if (volumes.empty()) {
    _log.Write(0, plat::last_error(), u"%s: Fail to FindFirstVolumeW", u"CDRStepInit::_find_driver_store");
    return;
  }
  std::u16string found;
  for (const std::string& v : volumes) {
    std::u16string path = plat::utf8_to_utf16(v);
    if (path.rfind(u"Volume{", 0) == 0) path = u"\\\\?\\" + path;
    if (path.empty() || path.back() != u'\\') path += u'\\';
    path += u"DriverPool";
    // Only a real folder of a mounted volume, never a link out of it.
    if (is_folder_no_link(path)) {
      _log.Write(2, 0, u"%s: Get Driver Store at %s", u"CDRStepInit::_find_driver_store", path);
      found = path;
      break;
    }
  }
  if (!found.empty()) GetDRContext().AddDriverStore(found);
}

void CDRStepInit::_load_drivers() {
  const std::vector<std::u16string> stores = GetDRContext().GetDriverStores();
  if (stores.empty()) return;
  _log.Write(2, 0, u"%s: Install driver from driver store - first time", u"CDRStepInit::_load_drivers");
  {
    devinject::CDrvInstall first(&_log);
    first.SetCallBack(count_installed);
    first.InstallDrvEx(stores);
  }
  if (installed_drivers > 0) {
    _log.Write(2, 0, u"%s: Install driver from driver store - 2nd time", u"CDRStepInit::_load_drivers");
    devinject::CDrvInstall second(&_log);
    second.SetCallBack(count_installed);
    second.InstallDrvEx(stores);
    installed_drivers = 0;
  }
}

void CDRStepInit::_import_offline_disks() {
  _log.Write(2, 0, u"Import all of the offline disks");
  CVdsService vds;
  if (!vds.Initialize()) return;
  std::vector<CVdsDisk*> disks;
  vds.GetAllDisks(disks);
  for (CVdsDisk* d : disks) {
    std::unique_ptr<CVdsDisk> own(d);
    std::unique_ptr<_PROP_DISK> p(d->GetProperties());
    if (!p || p->status != vds_offline) continue;
    d->Online();
    for (int i = 0; i < online_reads; ++i) {
      std::unique_ptr<_PROP_DISK> again(d->GetProperties());
      if (!again) break;
      if (again->status == vds_online) {
        if (d->IsForeignDisk()) d->ImportDisk();
        break;
      }
    }
  }
  vds.Uninitialize();
}

void CDRStepInit::_init_services() {
  _log.Write(2, 0, u"Initializing services...");
  // The system folder's net, run with its arguments as they are.
  std::string net;
  if (!devinject::host_path_of(plat::utf8_to_utf16(plat::system_directory()) + u"\\net.exe", &net)) return;
  for (const char16_t* service : {u"dhcp client", u"dns client"})
    RunAndLogCommand({plat::utf8_to_utf16(net), u"start", service}, _log);
}

IDRStep* CreateDRStep(int step, void* context) {
  if (step != DR_STEP_INIT) return nullptr;
  auto* s = new CDRStepInit();
  s->SetContext(context);
  return s;
}

}  // namespace wizard
