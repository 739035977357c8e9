// The maintenance console (see run_box.h).
#include "recoverywizard/run_box.h"

#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "devinject/sys_utils.h"
#include "platform/host_facts.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "platform/utf.h"
#include "platform/version_info.h"
#include "recoverywizard/context.h"
#include "recoverywizard/routines.h"
#include "storage/disk_device.h"
#include "wizard_ui/message_box.h"
#include "wizard_ui/resources.h"

namespace wizard {
namespace {

std::u16string u16(const std::string& s) { return plat::utf8_to_utf16(s); }
std::u16string num(uint64_t v) { return u16(std::to_string(v)); }
std::u16string num(int64_t v) { return u16(std::to_string(v)); }
std::u16string num(int v) { return u16(std::to_string(v)); }
std::u16string num(uint32_t v) { return u16(std::to_string(v)); }

void error_box(const std::u16string& text) { MessageBoxText(0, text, ui::MB_ICONERROR | ui::MB_OK); }
void info_box(const std::u16string& text) { MessageBoxText(0, text, ui::MB_ICONINFORMATION | ui::MB_OK); }

// The first three numbers of a file's fixed version, 0.0.0 without one.
std::u16string file_version(const std::string& host) {
  const uint32_t size = plat::get_file_version_info_size(host);
  if (size == 0) return u"0.0.0";
  std::string block(size, '\0');
  const void* value = nullptr;
  uint32_t len = 0;
  if (!plat::get_file_version_info(host, size, block.data()) ||
      !plat::ver_query_value(block.data(), size, u"\\", &value, &len) || len < 16)
    return u"0.0.0";
  uint32_t ms = 0, ls = 0;
  std::memcpy(&ms, static_cast<const char*>(value) + 8, 4);
  std::memcpy(&ls, static_cast<const char*>(value) + 12, 4);
  return num(ms >> 16) + u"." + num(ms & 0xFFFF) + u"." + num(ls >> 16);
}

std::string base_name(const std::string& path) {
  const size_t sep = path.find_last_of('/');
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

bool module_wanted(const std::string& name) {
  static const char* const names[] = {"recoverywizard.exe", "recoverywizard", "devinject.dll", "libdevinject.so"};
  for (const char* n : names)
    if (devinject::iequals(u16(name), u16(n))) return true;
  return false;
}

int visit_module(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<std::vector<std::string>*>(data);
  const std::string path = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : plat::program_file_dir() + "/" +
                                                                                       plat::program_file_name();
  if (module_wanted(base_name(path))) out->push_back(path);
  return 0;
}

// A raw disk of the storage stand-in, with its size and sector.
struct disk_s {
  int fd = -1;
  int64_t size = 0;
  uint32_t sector = 512;
  ~disk_s() {
    if (fd >= 0) plat::storage::close_handle(fd);
  }
};

bool open_disk(int number, disk_s* d) {
  const std::u16string name = u"\\\\.\\PhysicalDrive" + num(number);
  d->fd = plat::storage::create_file(name, plat::storage::GENERIC_READ | plat::storage::GENERIC_WRITE);
  if (d->fd < 0) {
    error_box(u"Failed to open disk " + num(number) + u". EC=" + num(plat::last_error()));
    return false;
  }
  if (!plat::storage::set_file_pointer_ex(d->fd, 0, &d->size, plat::storage::FILE_END)) d->size = 0;
  const std::string s = plat::storage::disk_setting(uint64_t(number), "bytes_per_sector");
  if (s == "4096") d->sector = 4096;
  return true;
}

bool seek(const disk_s& d, uint64_t at) {
  int64_t pos = -1;
  return plat::storage::set_file_pointer_ex(d.fd, int64_t(at), &pos, plat::storage::FILE_BEGIN) &&
         pos == int64_t(at);
}

// The disk accepts whole sectors only: a range that is not is read whole and
// the asked part taken (or overlaid and written back). False with the error.
bool disk_io(const disk_s& d, uint64_t at, char* data, uint32_t count, bool write) {
  const uint64_t start = at - at % d.sector, end = (at + count + d.sector - 1) / d.sector * d.sector;
  std::string whole(size_t(end - start), '\0');
  uint32_t done = 0;
  const bool aligned = start == at && end == at + count;
  if (!write || !aligned) {
    if (!seek(d, start) || !plat::storage::read_file(d.fd, whole.data(), uint32_t(whole.size()), &done) ||
        done != whole.size())
      return false;
  }
  if (!write) {
    std::memcpy(data, whole.data() + (at - start), count);
    return true;
  }
  std::memcpy(whole.data() + (at - start), data, count);
  return seek(d, start) && plat::storage::write_file(d.fd, whole.data(), uint32_t(whole.size()), &done) &&
         done == whole.size();
}

std::u16string range_text(int disk, uint64_t offset, uint64_t size, const disk_s& d) {
  return u"The range of " + num(size) + u" bytes from offset " + num(offset) + u" lies past the end of disk " +
         num(disk) + u" (" + num(int64_t(d.size)) + u" bytes).";
}

}  // namespace

bool parse_hex64(std::u16string_view t, uint64_t* out) {
  if (t.size() > 2 && t[0] == u'0' && (t[1] == u'x' || t[1] == u'X')) t.remove_prefix(2);
  if (t.empty() || t.size() > 16) return false;
  uint64_t v = 0;
  for (char16_t c : t) {
    int digit = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10
                                                  : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
    if (digit < 0) return false;
    v = v << 4 | uint64_t(digit);
  }
  *out = v;
  return true;
}

bool parse_disk_number(std::u16string_view t, int* out) {
  if (t.empty() || t.size() > 6) return false;
  int v = 0;
  for (char16_t c : t) {
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + (c - u'0');
  }
  *out = v;
  return true;
}

void CDRRunDlg::OnInitDialog() {
  if (const ui::resources_c* r = ui::current_resources()) {
    _model = r->dialog_model(dialog_run_box);
    if (const ui::dialog_layout_s* d = r->dialog(dialog_run_box)) _caption = d->caption;
  }
  if (!_model.find(ctl_run_command)) _model.add(ctl_run_command, ui::control_kind_e::combo);
  if (!_model.find(ctl_run_icon)) _model.add(ctl_run_icon, ui::control_kind_e::static_text);
  if (!_model.find(ctl_run_browse)) _model.add(ctl_run_browse, ui::control_kind_e::button, u"...");
  if (!_model.find(ui::IDOK)) _model.add(ui::IDOK, ui::control_kind_e::button, u"OK");
  if (!_model.find(ui::IDCANCEL)) _model.add(ui::IDCANCEL, ui::control_kind_e::button, u"Cancel");
}

void CDRRunDlg::on_command(int id) {
  if (id == ui::IDOK) OnRun();
  else if (id == ctl_run_browse) OnBrowse();
  else if (id == ui::IDCANCEL) _result = ui::IDCANCEL;
}

void CDRRunDlg::OnBrowse() {
  std::u16string file;
  if (choose_file && choose_file(&file)) _model.set_text(ctl_run_command, file);
}

void CDRRunDlg::OnRun() {
  _result = ui::IDOK;  // ended first: the command's boxes come without the console
  const std::u16string text = _model.text(ctl_run_command);
  if (text.empty()) return;
  if (devinject::iequals(text, u"!Patch")) {
    GetDRContext().PostEventId(evt_patch);
  } else if (devinject::iequals(text, u"!Trace")) {
    GetDRContext().PostEventId(evt_trace);
    info_box(u"The trace view is not available.");
  } else if (devinject::iequals(text, u"!DiskInfo")) {
    GetDRContext().PostEventId(evt_disk_info);
    info_box(u"The disk layout view is not available.");
  } else if (devinject::iequals(text, u"!About")) {
    ShowAbout();
  } else if (text[0] == u'!') {
    RunConsoleCommand(text);
  } else {
    _start_program(text);
  }
}

void CDRRunDlg::ShowAbout() {
  devinject::CSysInfo s;
  s.Load();
  const char16_t* p = s.wProcessorArchitecture == 0   ? u"x86"
                      : s.wProcessorArchitecture == 9 ? u"x64"
                      : s.wProcessorArchitecture == 6 ? u"ia64"
                                                      : u"Unknown";
  std::u16string text = u"Platform:  " + std::u16string(p) + u"\n";
  devinject::CWinVer v;
  text += u"Windows Version:   " + num(v.info.major) + u"." + num(v.info.minor) + u"." + num(v.info.build) + u"\n\n";
  std::vector<std::string> modules;
  ::dl_iterate_phdr(visit_module, &modules);
  for (const std::string& m : _catalogues) modules.push_back(m);
  for (const std::string& m : modules) text += u16(m) + u" : " + file_version(m) + u"\n";
  MessageBoxText(0, text, ui::MB_OK);
}

void CDRRunDlg::RunConsoleCommand(const std::u16string& text) {
  std::vector<std::u16string> t;
  SplitOnBlanks(text, t);
  if (t.empty()) return ShowCommandList();
  int disk = 0;
  uint64_t offset = 0, size = 0;
  if (devinject::iequals(t[0], u"!Export")) {
    if (t.size() >= 5 && parse_disk_number(t[1], &disk) && parse_hex64(t[2], &offset) && parse_hex64(t[3], &size))
      return ExportDiskRange(disk, offset, size, t[4]);
    return error_box(
        u"Invalid parameters. The '!Export' command should be: \n"
        u"!Export diskNo Offset( Hex in Bytes) size(Hex inBytes) filePath\n\n"
        u"Example: '!Export 0 0x00 0x200 x:\\mbr.bin' \n"
        u"Read first 512 bytes from disk 0 and save to file x:\\mbr.bin \n");
  }
  if (devinject::iequals(t[0], u"!Import")) {
    if (t.size() >= 4 && parse_disk_number(t[1], &disk) && parse_hex64(t[2], &offset))
      return ImportDiskFile(disk, offset, t[3]);
    return error_box(
        u"Invalid parameters. The '!Import' command should be: \n"
        u"!Import diskNo Offset( Hex in Bytes) filePath\n\n"
        u"Example: '!Import 0 0x00 x:\\mbr.bin' \n"
        u"Writer content from file x:\\mbr.bin to disk 0, from offset 0. \n");
  }
  ShowCommandList();
}

void CDRRunDlg::ShowCommandList() {
  error_box(
      u"Invalid command. Only below commands are supported\n"
      u"**********************************************\n"
      u"!About:    Check the current BMR application information\n"
      u"!DiskInfo: Check the disks layouts information\n"
      u"!Patch:    Apply BMR patch\n"
      u"!Export:   From specified disk export the specified data to a file\n"
      u"!Import:   From specified file import the specified data to a disk\n"
      u"\n");
}

void CDRRunDlg::ExportDiskRange(int disk, uint64_t offset, uint64_t size, const std::u16string& file) {
  disk_s d;
  if (!open_disk(disk, &d)) return;
  if (offset > uint64_t(d.size) || size > uint64_t(d.size) - offset)
    return error_box(range_text(disk, offset, size, d));
  if (!seek(d, offset)) return error_box(u"Failed to located to specified offset EC=" + num(plat::last_error()));
  std::string host;
  plat::unique_fd out(devinject::host_path_of(file, &host)
                          ? ::open(host.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644)
                          : -1);
  if (out.get() < 0) {
    const uint32_t e = host.empty() ? plat::last_error() : plat::set_last_error_from_errno();
    return error_box(u"Failed to create file EC=" + num(e));
  }
  std::unique_ptr<char[]> buf(new char[disk_copy_buffer]);
  uint64_t total = 0, at = offset;
  for (uint64_t left = size; left > 0;) {
    const uint32_t n = uint32_t(std::min<uint64_t>(left, disk_copy_buffer));
    if (!disk_io(d, at, buf.get(), n, false)) break;
    const ssize_t w = ::write(out.get(), buf.get(), n);
    if (w > 0) total += uint64_t(w);
    if (w != ssize_t(n)) break;
    left -= n;
    at += n;
  }
  ::fsync(out.get());
  info_box(u"Succesfully read " + num(total) + u" Bytes from disk " + num(disk));
}

void CDRRunDlg::ImportDiskFile(int disk, uint64_t offset, const std::u16string& file) {
  disk_s d;
  if (!open_disk(disk, &d)) return;
  if (offset > uint64_t(d.size)) return error_box(range_text(disk, offset, 0, d));
  if (!seek(d, offset)) return error_box(u"Failed to located to specified offset EC=" + num(plat::last_error()));
  std::string host;
  plat::unique_fd in(devinject::host_path_of(file, &host) ? ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                                                          : -1);
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    const uint32_t e = host.empty() ? plat::last_error() : in.get() < 0 ? plat::set_last_error_from_errno() : 5u;
    return error_box(u"Failed to open file EC=" + num(e));
  }
  // Nothing is written unless all of it fits.
  if (uint64_t(st.st_size) > uint64_t(d.size) - offset)
    return error_box(range_text(disk, offset, uint64_t(st.st_size), d));
  std::unique_ptr<char[]> buf(new char[disk_copy_buffer]);
  uint64_t total = 0, at = offset;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.get(), disk_copy_buffer);
    if (n <= 0 || !disk_io(d, at, buf.get(), uint32_t(n), true)) break;
    total += uint64_t(n);
    at += uint64_t(n);
  }
  if (total == 0)
    return error_box(u"Failed to write target disk " + num(disk) + u", you need to offline this disk firstly.");
  info_box(u"Succesfully write " + num(total) + u" Bytes to disk " + num(disk));
}

void CDRRunDlg::_start_program(const std::u16string& line) {
  std::vector<std::u16string> args = devinject::split_command_line(line);
  if (args.empty()) return;
  // The program: a path as given, else the system folder's.
  std::u16string program = args[0];
  if (program.find(u'\\') == std::u16string::npos && program.find(u'/') == std::u16string::npos)
    program = u16(plat::system_directory()) + u"\\" + program;
  std::string host;
  struct stat st {};
  if (!devinject::host_path_of(program, &host) || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(host.c_str(), X_OK) != 0)
    return;  // not reported, as a failed start
  std::vector<std::string> argv{host};
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(plat::utf16_to_utf8(args[i]));
  plat::process_c p;
  if (p.start(argv, {})) {
    _started = int(p.pid());
    p.close();  // not waited for
  }
}

}  // namespace wizard
