#include "pelauncher/worker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "devinject/sys_utils.h"
#include "platform/last_error.h"
#include "platform/utf.h"

namespace pelauncher {
namespace {

// A folder that exists or is made now, as the Windows calls see it.
bool folder_ready(const std::u16string& folder) {
  std::string host;
  if (!devinject::host_path_of(folder, &host)) return false;
  struct stat st {};
  if (::lstat(host.c_str(), &st) == 0) return S_ISDIR(st.st_mode) || plat::fail_with_error(devinject::ERR_FILE_EXISTS);
  if (::mkdir(host.c_str(), 0755) == 0) return true;
  plat::set_last_error_from_errno();
  return false;
}

}  // namespace

CDRWorker::CDRWorker(std::u16string systemFolder, uint16_t processorArchitecture)
    : system_(std::move(systemFolder)), arch_(processorArchitecture) {
  folder_ready(system_ + u"\\DR");
  folder_ready(system_ + u"\\DR\\Log");
  Open(system_ + u"\\DR\\Log\\pelauncher.log");
}

void CDRWorker::ParseDefLanguage(std::u16string_view line) {
  size_t at = 0;
  while (at <= line.size()) {
    size_t end = line.find(u' ', at);
    if (end == std::u16string_view::npos) end = line.size();
    const std::u16string_view piece = line.substr(at, end - at);
    if (piece.size() == 12 && (piece[0] == u'/' || piece[0] == u'-' || piece[0] == u'\\') &&
        devinject::iequals(piece.substr(1), u"DefLanguage"))
      def_language_ = true;
    at = end + 1;
  }
}

DWORD CDRWorker::CreateDRFolders() {
  static constexpr char16_t fn[] = u"CDRWorker::CreateDRFolders";
  const std::u16string dr = system_ + u"\\DR";
  for (const std::u16string& f : {dr, dr + u"\\DRIF", dr + u"\\VDDK"}) {
    if (!folder_ready(f)) {
      const DWORD e = plat::last_error();
      Print(e, 0, u"%s: Fail to CreateDirectoryW[%s]", fn, f);
      return e;
    }
    if (f == dr) dr_folder_ = dr;
  }
  return 0;
}

void CDRWorker::AppendJavaPath() {
  const char* was = std::getenv("PATH");
  std::u16string path = plat::utf8_to_utf16(was ? was : "");
  if (path.size() > 2047) path.resize(2047);
  path += arch_ == arch_amd64 ? u";X:\\Program Files\\Java\\jre6\\bin\\server;X:\\Program Files\\Java\\jre6\\bin"
                              : u";X:\\Program Files\\Java\\jre6\\bin\\client;X:\\Program Files\\Java\\jre6\\bin";
  Print(0, 1, u"Set PATH=%s", path);
  const int ok = ::setenv("PATH", plat::utf16_to_utf8(path).c_str(), 1) == 0 ? 1 : 0;
  Print(0, 1, u"Set PATH returned %d", ok);
}

}  // namespace pelauncher
