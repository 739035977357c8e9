#include "recoverywizard/routines.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <ctime>

#include "devinject/sys_utils.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "recoverywizard/context.h"
#include "recoverywizard/res_ids.h"
#include "recoverywizard/theme.h"
#include "wizard_ui/message_box.h"
#include "wizard_ui/resources.h"

namespace wizard {

std::u16string LoadResString(int id) {
  ui::resources_c* r = ui::current_resources();
  if (!r) return {};
  std::u16string s = r->string(id);
  if (s.size() > 1023) s.resize(1023);
  return s;
}

std::u16string GetSystemErrorText(uint32_t code) {
  if (!plat::win_error_has_text(code)) return {};
  return plat::utf8_to_utf16(plat::win_error_text(code));
}

namespace {
int box(ui::window_t owner, std::u16string caption, std::u16string text, uint32_t style) {
  ui::box_s b{owner, std::move(caption), std::move(text), style, GetDRContext().GetLanguageId()};
  return ui::show_box(b);
}
}  // namespace

int MessageBoxById(ui::window_t owner, int text, uint32_t style) {
  return box(owner, LoadResString(text_box_caption), LoadResString(text), style);
}

int MessageBoxText(ui::window_t owner, const std::u16string& text, uint32_t style) {
  return box(owner, LoadResString(text_box_caption), text, style);
}

int MessageBoxIds(ui::window_t owner, int caption, int text, uint32_t style) {
  return box(owner, LoadResString(caption), LoadResString(text), style);
}

int ErrorBox(ui::window_t owner, const std::u16string& text) {
  return box(owner, LoadResString(text_error_caption), text, ui::MB_ICONERROR);
}

bool RunAndLogCommand(const std::vector<std::u16string>& argv, devinject::CDRLog& log) {
  std::u16string shown;
  for (const auto& a : argv) shown += (shown.empty() ? u"" : u" ") + a;
  log.Write(2, 0, u"===> Run Command: [%s]", shown);
  std::vector<std::string> args;
  for (const auto& a : argv) args.push_back(plat::utf16_to_utf8(a));
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  const bool started = !args.empty() && p.start(args, o);
  if (started) {
    p.wait(plat::INFINITE_WAIT);
    std::string out, err;
    p.take_output(&out, &err);
    size_t at = 0;
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      if (nl == std::string::npos) nl = out.size();
      std::string line = out.substr(at, nl - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      log.Write(2, 0, u" \\> %s", plat::utf8_to_utf16(line));
      at = nl + 1;
    }
  }
  log.Write(2, 0, u"<=== End Run Command. Returned %d", started ? 1 : 0);
  return started;
}

const char16_t* GetBusTypeName(int bus) {
  static constexpr const char16_t* names[] = {u"SCSI", u"Atapi", u"Ata", u"1394", u"Ssa", u"Fibre", u"USB",
                                              u"RAID", u"iSCSI", u"Sas",   u"SATA", u"SD",   u"MMC",   u"MAX"};
  if (bus < 1 || bus > 14) return u"Unknown";
  return names[bus - 1];
}

void SplitOnBlanks(std::u16string_view text, std::vector<std::u16string>& out) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(u' ', at);
    if (end == std::u16string_view::npos) end = text.size();
    if (end > at) out.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
}

bool FolderExists(const std::u16string& folder) {
  std::u16string p = folder;
  if (!p.empty() && p.back() != u'\\') p += u'\\';
  std::string host;
  struct stat st {};
  return devinject::host_path_of(p, &host) && ::stat(host.c_str(), &st) == 0;
}

void ListFilesInFolder(const std::u16string& folder, std::vector<std::u16string>& out) {
  std::string host;
  if (!devinject::host_path_of(folder, &host)) return;
  DIR* d = ::opendir(host.c_str());
  if (!d) return;
  const std::u16string base = folder.empty() || folder.back() == u'\\' ? folder : folder + u'\\';
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;  // ".", ".." and hidden names
    struct stat st {};
    // Not followed: a link is no file of the folder's own.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(base + plat::utf8_to_utf16(e->d_name));
  }
  ::closedir(d);
}

namespace {
std::u16string local_text(int64_t wall_ms, const char* format) {
  const time_t t = time_t(wall_ms / 1000);
  struct tm tm {};
  if (!::localtime_r(&t, &tm)) return {};
  char buf[128];
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  std::string s(buf, n);
  // No leading zero of the month, day or hour, as the short forms write them.
  for (size_t at = 0; at < s.size(); ++at)
    if (s[at] == '0' && (at == 0 || s[at - 1] == '/') && at + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[at + 1])))
      s.erase(at, 1);
  return plat::utf8_to_utf16(s);
}
}  // namespace

std::u16string FormatDate(int64_t wall_ms) { return local_text(wall_ms, "%m/%d/%Y"); }
std::u16string FormatTime(int64_t wall_ms) { return local_text(wall_ms, "%I:%M:%S %p"); }

long GetWinPEVersion(int* major, int* minor) {
  *major = *minor = 0;
  plat::hkey_t k = nullptr;
  const uint32_t rc = plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinPE",
                                         plat::KEY_READ, &k);
  if (rc != 0) return long(rc);
  uint32_t type = 0, size = 0;
  uint32_t e = plat::reg_query_value(k, u"Version", &type, nullptr, &size);
  std::u16string v;
  if (e == 0 && size > 0) {
    if (size > 4096) size = 4096;
    std::vector<char16_t> buf(size / 2 + 3, 0);
    uint32_t got = size;
    e = plat::reg_query_value(k, u"Version", &type, buf.data(), &got);
    if (e == 0) v = buf.data();
  }
  plat::reg_close_key(k);
  if (e != 0) return long(e);
  if (v.empty()) return -1;
  const size_t dot = v.find(u'.');
  *major = int(decimal_value(std::u16string_view(v).substr(0, dot)));
  *minor = int(decimal_value(dot == std::u16string::npos ? std::u16string_view(v) : std::u16string_view(v).substr(dot + 1)));
  return 0;
}

}  // namespace wizard
