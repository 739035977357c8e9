// Any bytes as a driver package's INF, read end to end by both INF parsers
// (the recovery tools' and the boot-media builder's): its ids, versions, the
// files for each install section's ids, for a target and for the running
// system, and the service. Every file listed lies in a folder the parser
// chose, under a plain name, and an INF that includes itself ends.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "devinject/builder_infparser.h"
#include "devinject/infparser.h"
#include "fuzz_host_root.h"
#include "platform/utf.h"

namespace {

// Takes one query's whole result, checks each path and empties the list. The records must not be
// null, as they are read without a test.
void check(std::vector<devinject::_DRIVERFILE*>& files) {
  for (const devinject::_DRIVERFILE* f : files) {
    const std::u16string& p = f->FilePath;
    // A path without a separator counts as a name in full, so C:x.sys is stopped by its colon
    // below, while a path ending in a separator is stopped by its empty name.
    const size_t s = p.find_last_of(u"\\/");
    const std::u16string name = s == std::u16string::npos ? p : p.substr(s + 1);
    if (p.find(u"..") != std::u16string::npos && name != u"..") std::abort();
    if (name.empty() || name == u".." || name.find(u':') != std::u16string::npos) std::abort();
  }
  // Callers pass the same vector to their next query, so it must not keep this batch's records.
  devinject::CDevice::ClearDriverFileList(files);
}

// The map comes from the other parser, so this one is asked about sections and ids it did not find
// itself.
void builder_parser(const char16_t* inf, const devinject::inf_id_map& map) {
  devinject::builder::CInfParser p(nullptr);
  if (p.OpenInfFile(inf, devinject::TRUE) == 0) {
    std::vector<devinject::builder::CInfParser::OS_VERSION> versions;
    int supported = 0;
    p.GetSupportOsVersion(9, versions);
    p.IsSupportOnTargetOs(0, 6, 1, supported);
    std::vector<std::u16string> models;
    devinject::OSVERSIONINFOW target;
    target.dwMajorVersion = 6;
    target.dwMinorVersion = 1;
    p.GetModelSections(models, target, 9);
    p.CloseInfFile();
  }
  std::vector<devinject::_DRIVERFILE*> files;
  p.GetDriverFiles(inf, files);
  // Re-points the records to the running system's folders, so the check that follows judges the
  // rewritten paths.
  p.SetDrvPath(files);
  check(files);
  size_t sections = 0;
  for (const auto& [section, ids] : map) {
    // Sixteen sections are queried and the seventeenth ends the loop, which bounds the time an
    // input with very many sections can take.
    if (++sections > 16) break;
    const std::vector<std::u16string> list(ids.begin(), ids.end());
    if (list.empty()) continue;
    p.GetDriverFiles(devinject::_OSVERSION{6, 1, 9}, list, inf, files);
    check(files);
    devinject::_DEV_SERVICE_INFO s;
    p.GetDeviceServiceInfo(inf, 9, 6, 1, list, s);
    // Tested whatever the call returned; the record is new for each section, so no name carries
    // over from the last one.
    if (s.BinaryName.find_first_of(u"\\/:") != std::u16string::npos) std::abort();
  }
}

}  // namespace

// The first parser's id map steers the run: if it cannot be read the input is dropped, otherwise
// both parsers are queried with its sections and ids.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = [] () -> const std::string& {
    const std::string& r = fuzz_host_root("devinject_infparser_fuzz");
    plat::make_dirs(r + "/drives/C/drv");
    // An input can include ks.inf and need its Other section, which includes f.inf again, giving a
    // loop across two files as well as within one.
    std::ofstream(r + "/drives/C/drv/ks.inf")
        << "[Version]\nSignature=\"$Windows NT$\"\nCatalogFile=ks.cat\n[KS.Registration]\nCopyFiles=@ks.sys\n"
           "[Other]\nInclude=f.inf\nNeeds=KS.Registration\n";
    return r;
  }();
  // The temporary stream is destroyed at the end of the statement, so the file is complete before
  // a parser opens it.
  std::ofstream(root + "/drives/C/drv/f.inf", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const char16_t* inf = u"C:\\drv\\f.inf";
  devinject::CInfParser p(nullptr);
  devinject::inf_id_map map;
  if (p.GetHardwareIds(inf, map) != 0) return 0;
  builder_parser(inf, map);
  if (p.OpenInfFile(inf, 1) == 0) {
    std::vector<devinject::CInfParser::OS_VERSION> versions;
    int supported = 0;
    p.GetSupportOsVersion(9, versions);
    p.IsSupportOnTargetOs(9, 6, 1, supported);
    devinject::GUID g;
    p.GetClassGuid(g);
    p.CloseInfFile();
  }
  std::vector<devinject::_DRIVERFILE*> files;
  size_t sections = 0;
  for (const auto& [section, ids] : map) {
    if (++sections > 16) break;
    const std::vector<std::u16string> list(ids.begin(), ids.end());
    if (list.empty()) continue;
    p.GetDriverFiles(devinject::_OSVERSION{6, 1, 9}, list, inf, files);
    check(files);
    devinject::_DEV_SERVICE_INFO s;
    p.GetDeviceServiceInfo(inf, 9, 6, 1, list, s);
    if (s.BinaryName.find_first_of(u"\\/:") != std::u16string::npos) std::abort();
  }
  // This overload takes no ids, so it also covers install sections beyond the sixteen above.
  devinject::OSVERSIONINFOW target;
  target.dwMajorVersion = 10;
  p.GetDriverFiles(target, 9, inf, files);
  check(files);
  return 0;
}
