// The platform page: the platforms, the ISO file or the USB stick, and the
// checks against the host's drives before the page may be left.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mediabuilder/pages.h"
#include "mediabuilder/sp_logger.h"
#include "platform/host_facts.h"
#include "platform/utf.h"
#include "platform/volume_facts.h"
#include "wizard_ui/message_box.h"

namespace mediabuilder {
namespace {

std::string plat_u8(const std::u16string& s) { return plat::utf16_to_utf8(s); }

// Free bytes of the drive root available to the user; 0 when unknown.
uint64_t free_bytes(const std::u16string& root) {
  uint32_t spc = 0, bps = 0;
  uint64_t free = 0, total = 0;
  if (!plat::get_disk_free_space(plat_u8(root), &spc, &bps, &free, &total)) return 0;
  return free * spc * bps;
}

// _waccess(path, 6) on the host file of a path of the drive table.
bool read_write(const std::u16string& path) {
  const std::string h = host_file(path);
  return !h.empty() && ::access(h.c_str(), R_OK | W_OK) == 0;
}

std::u16string system_drive_root() {
  std::u16string d = plat::utf8_to_utf16(plat::system_directory());
  return d.size() >= 2 ? d.substr(0, 2) + u"\\" : u"C:\\";
}

// A search for "R:\*" finds an entry.
bool has_entries(const std::string& dir) {
  DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str());
  if (!d) return false;
  bool any = false;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

constexpr const char16_t* platform_parts[] = {u"x86_", u"x64_", u"x86x64_", u"none_"};

}  // namespace

std::u16string DefaultImageName(int product, int index, int kit, const std::u16string& version) {
  std::u16string n = product == PRODUCT_Q5Q ? u"Q5Q" : u"TDX";
  n += u"_BMR_";
  n += platform_parts[index >= 0 && index < 4 ? index : 3];
  n += kit == KIT_ADK ? u"w8_" : u"w7_";
  return n + version + u".ISO";
}

std::u16string IsoFileName(std::u16string n) {
  if (n.size() <= 4 || !page_same_text(n.substr(n.size() - 4), u".ISO")) n += u".ISO";
  return n;
}

void CPagePlatform::BuildDefaultImageNames() {
  for (int i = 0; i < 4; ++i) m_default[i] = DefaultImageName(S().GetProduct(), i, S().GetUseADKAIKVersion(), m_env.version);
}

int CPagePlatform::OnInitDialog() {
  using k = ui::control_kind_e;
  Layout(IDD);
  m_model.add(IDC_X86, k::check, u"X86").check = 1;
  m_model.add(IDC_AMD64, k::check, u"AMD64").check = 1;
  m_model.add(IDC_NOTE, k::static_text);
  m_model.add(IDC_NAME_LABEL, k::static_text);
  m_model.add(IDC_DEST, k::edit);
  m_model.add(IDC_DEST_BROWSE, k::button);
  m_model.add(IDC_NAME, k::edit);
  m_model.add(IDC_USB_LABEL, k::static_text);
  m_model.add(IDC_USB, k::edit);
  m_model.add(IDC_USB_BROWSE, k::button);
  m_model.add(IDC_TARGET_NOTE, k::static_text);
  m_model.set_text(IDC_NOTE, Str(1100));
  m_model.set_text(IDC_NAME_LABEL, Str(1101));
  m_model.set_text(IDC_USB_LABEL, Str(1111));
  BuildDefaultImageNames();
  // The user's documents folder: the host's C:\Users\Public\Documents stands for it.
  m_model.set_text(IDC_DEST, u"C:\\Users\\Public\\Documents");
  m_model.set_text(IDC_NAME, m_default[2]);
  return 1;
}

int CPagePlatform::OnSetActive() {
  if (S().GetUseADKAIKVersion() != m_lastKit) {
    BuildDefaultImageNames();
    const bool x86 = m_model.check(IDC_X86), amd64 = m_model.check(IDC_AMD64);
    m_model.set_text(IDC_NAME, m_default[x86 && amd64 ? 2 : x86 ? 0 : amd64 ? 1 : 3]);
  }
  const bool usb = m_env.usb_stick && *m_env.usb_stick;
  for (int id : {IDC_DEST, IDC_DEST_BROWSE, IDC_NAME_LABEL, IDC_NAME}) m_model.show(id, !usb);
  for (int id : {IDC_USB, IDC_USB_BROWSE, IDC_USB_LABEL}) m_model.show(id, usb);
  m_model.set_text(IDC_TARGET_NOTE, Str(usb ? 1121 : 1120));
  return 1;
}

int CPagePlatform::OnWizardBack() {
  m_lastKit = S().GetUseADKAIKVersion();
  return 2014;
}

int CPagePlatform::OnWizardNext() {
  m_lastKit = S().GetUseADKAIKVersion();
  const bool ok = m_env.usb_stick && *m_env.usb_stick ? SaveUSBNextOptionItems() : SaveWinPEImageNextOptionItems();
  return ok ? 2010 : -1;
}

void CPagePlatform::OnBnClickedCheck() {
  const std::u16string name = m_model.text(IDC_NAME);
  bool is_default = false;
  for (const std::u16string& d : m_default) is_default = is_default || page_same_text(name, d);
  if (!is_default) return;  // a name the user typed stays
  const bool x86 = m_model.check(IDC_X86), amd64 = m_model.check(IDC_AMD64);
  m_model.set_text(IDC_NAME, m_default[x86 && amd64 ? 2 : x86 ? 0 : amd64 ? 1 : 3]);
}

bool CPagePlatform::PlatformChoice(const char16_t* me) {
  SPLogger& log = SPLogger::Instance();
  const bool x86 = m_model.check(IDC_X86), amd64 = m_model.check(IDC_AMD64);
  if (x86 && amd64) {
    S().SetPlatform(PLATFORM_BOTH);
    log.LogError(u"CPagePlatform -- x86 + amd64 platform selected!!");
  } else if (x86) {
    S().SetPlatform(PLATFORM_X86);
    log.LogError(u"CPagePlatform -- x86 platform selected!!");
  } else if (amd64) {
    S().SetPlatform(PLATFORM_AMD64);
    log.LogError(u"CPagePlatform -- amd64 platform selected!!");
  } else {
    S().SetPlatform(0);
    log.LogError(u"%s -- There is no x86/amd64 platform selected, show errors and block.", me);
    Box(Str(1102), 210, ui::MB_OK | ui::MB_ICONERROR);
    return false;
  }
  return true;
}

bool CPagePlatform::SaveWinPEImageNextOptionItems() {
  const char16_t* me = u"CPagePlatform::SaveWinPEImageNextOptionItems";
  SPLogger& log = SPLogger::Instance();
  const uint32_t err = ui::MB_OK | ui::MB_ICONERROR;
  if (!PlatformChoice(me)) return false;
  std::u16string d = m_model.text(IDC_DEST), n = m_model.text(IDC_NAME);
  if (d.empty()) {
    log.LogInfo(u"%s -- Set Image Destination path is Empty, block!", me);
    return Box(Str(1103), 210, err), false;
  }
  if (n.empty()) {
    log.LogInfo(u"%s -- Set Image Destination image name is Empty, block!", me);
    return Box(Str(1105), 210, err), false;
  }
  if (d.size() == 1) d += u":\\";
  const char16_t first = d[0] >= u'a' && d[0] <= u'z' ? char16_t(d[0] - 32) : d[0];
  const bool letter = first >= u'A' && first <= u'Z';
  if (!letter && d.rfind(u"\\\\", 0) != 0) {
    log.LogError(u"%s -- Set Image Destination path invalid[%s], block!", me, d);
    return Box(Str(1104), 210, err), false;
  }
  // The ISO goes only onto a drive of the host's table: a UNC path or a
  // drive the table lacks is no destination.
  if (!letter || ((d.size() < 2 || d[1] != u':') && (d.size() < 3 || d[2] != u'\\')) || host_file(d).empty()) {
    log.LogError(u"%s -- Set Image Destination path invalid[%s], block!", me, d);
    return Box(Str(1104), 210, err), false;
  }
  const uint32_t type = plat::get_drive_type(plat_u8(d.substr(0, 1) + u":\\"));
  if (type == plat::DRIVE_CDROM || type == plat::DRIVE_UNKNOWN) {
    log.LogError(u"%s -- Set Image Destination type invalid[%s], block!", me, d);
    return Box(Str(1106), 210, err), false;
  }
  if (!read_write(d)) {
    if (Box(page_format(Str(1107), d), 108, ui::MB_OKCANCEL | ui::MB_ICONWARNING) != ui::IDOK) return false;
    log.LogError(u"%s -- Destination folder [%s] not exist, should create it.", me, d);
    if (::mkdir(host_file(d).c_str(), 0755) != 0) {
      log.LogInfo(u"%s -- fail to create image destination path[%s], block!", me, d);
      return Box(page_format(Str(1124), d), 108, err), false;
    }
  }
  const uint64_t free = free_bytes(d.substr(0, 1) + u":\\");
  if (free < one_gib) {
    log.LogError(u"%s -- Image Destination Free space is (%d)MB, no enough free space, block!", me,
                 int64_t(free >> 20));
    return Box(Str(1122), 210, err), false;
  }
  S().SetImgDstPath(d);
  log.LogInfo(u"%s -- Destination folder is %s.", me, d);
  const uint64_t temp = free_bytes(system_drive_root());
  if (temp < three_gib) {
    log.LogError(u"%s -- The PE temporary path in system temp folder has no enough space[%ld], block!", me,
                 int64_t(temp));
    return Box(Str(1125), 210, err), false;
  }
  n = IsoFileName(n);
  S().SetImgName(n);
  log.LogInfo(u"%s -- Image name is %s.", me, n);
  const std::u16string f = d + (d.back() == u'\\' ? u"" : u"\\") + n;
  S().SetImgFullPath(f);
  log.LogInfo(u"%s -- Image full path[%s].", me, f);
  if (file_exists(f)) {
    if (Box(page_format(Str(1108), f), 108, ui::MB_OKCANCEL | ui::MB_ICONWARNING) != ui::IDOK) return false;
    log.LogInfo(u"%s -- image file[%s] has existed, should remove it.", me, f);
    if (::unlink(host_file(f).c_str()) != 0) {
      log.LogError(u"%s -- Delete image file[%s] fail[%d].", me, f, errno);
      return Box(page_format(Str(1109), f), 210, err), false;
    }
  }
  const int kit = S().GetUseADKAIKVersion();
  for (int platform : {PLATFORM_X86, PLATFORM_AMD64}) {
    if (CheckKeyComponents(platform, kit)) continue;
    const std::u16string kitName = Str(kit == KIT_ADK ? 110 : 111), p = platform == PLATFORM_X86 ? u"X86" : u"AMD64";
    log.LogError(u"PLATFORM -- Some key components missing. [%s][%s Platform].", kitName, p);
    return Box(page_format(page_format(Str(1110), kitName), p), 210, err), false;
  }
  return true;
}

bool CPagePlatform::SaveUSBNextOptionItems() {
  const char16_t* me = u"CPagePlatform::SaveUSBNextOptionItems";
  SPLogger& log = SPLogger::Instance();
  const uint32_t err = ui::MB_OK | ui::MB_ICONERROR;
  if (!PlatformChoice(me)) return false;
  const std::u16string u = m_model.text(IDC_USB);
  if (u.empty()) return Box(page_format(Str(1118), u""), 56, err), false;
  const std::u16string r = u.substr(0, 1) + u":\\";
  if (plat::get_drive_type(plat_u8(r)) != plat::DRIVE_REMOVABLE) {
    log.LogError(u"%s -- The drive[%s] you selected is not a removable USB drive. block!", me, r);
    return Box(page_format(Str(1114), r), 56, err), false;
  }
  if (!read_write(r)) {  // a failed look counts as read-only
    log.LogError(u"%s -- Set USB Drive Destination path invalid[%s], block!", me, r);
    return Box(page_format(Str(1113), r), 56, err), false;
  }
  const uint64_t free = free_bytes(r);
  if (free < one_gib) {
    log.LogError(u"%s -- The USB Drive has no enough space[%s][%d], block!", me, r, int64_t(free));
    return Box(page_format(Str(1115), r), 56, err), false;
  }
  const uint64_t temp = free_bytes(system_drive_root());
  if (temp < three_gib) {
    log.LogError(u"%s -- The PE temporary path in system temp folder has no enough space[%ld], block!", me,
                 int64_t(temp));
    return Box(Str(1125), 56, err), false;
  }
  if (has_entries(host_file(r)) &&
      Box(Str(1116), 108, ui::MB_OKCANCEL | ui::MB_ICONQUESTION) != ui::IDOK)
    return false;
  std::string fs;
  uint32_t flags = 0;
  if (plat::get_volume_information(plat_u8(r), &fs, &flags)) {
    const std::u16string f = plat::utf8_to_utf16(fs);
    if (!page_same_text(f, u"FAT32") && !page_same_text(f, u"NTFS")) {
      log.LogError(u"%s -- The file system of USB Drive[%s] is not FAT32 and NTFS, cannot be used as bootable USB stick, "
                   u"block!",
                   me, r);
      return Box(page_format(Str(1117), r), 56, err), false;
    }
  }
  S().SetUSBDrive(r);
  log.LogInfo(u"%s -- USB drive folder is %s.", me, r);
  return true;
}

int CPagePlatform::CheckKeyComponents(int platform, int kit) {
  if (platform != PLATFORM_X86 && platform != PLATFORM_AMD64) return 0;
  return kit == KIT_ADK ? m_env.install->CheckADKFiles(platform, S().GetADKRootPath())
                        : m_env.install->CheckAIKFiles(platform, S().GetAIKRootPath());
}

void CPagePlatform::OnBnClickedBtnImageDestBrowse() {
  std::u16string start = m_model.text(IDC_DEST);
  if (!IsDirectoryExist(start)) start = u"C:\\";
  std::u16string chosen;
  if (!m_env.browse_folder || !m_env.browse_folder(start, &chosen)) return;
  if (!chosen.empty() && chosen.back() == u'\\') chosen.pop_back();
  m_model.set_text(IDC_DEST, chosen);
}

void CPagePlatform::OnBnClickedBtnUSBVolumeBrowse() {
  const char16_t* me = u"CPagePlatform::OnBnClickedBtnUSBVolumeBrowse";
  std::u16string path;
  if (!m_env.browse_usb || !m_env.browse_usb(&path)) return;
  const std::u16string r = path.substr(0, 1) + u":\\";
  if (plat::get_drive_type(plat_u8(r)) != plat::DRIVE_REMOVABLE) {
    SPLogger::Instance().LogError(u"%s -- The drive[%s] you selected is not a removable USB drive. block!", me, r);
    Box(page_format(Str(1114), r), 56, ui::MB_OK | ui::MB_ICONERROR);
    return;
  }
  const uint64_t free = free_bytes(r);
  if (free >= one_gib) {
    m_model.set_text(IDC_USB, r);
    return;
  }
  SPLogger::Instance().LogError(u"%s -- The USB Drive has no enough space[%s][%d], block!", me, r, int64_t(free));
  Box(page_format(Str(1115), r), 56, ui::MB_OK | ui::MB_ICONERROR);
}

void CPagePlatform::on_command(int id) {
  if (id == IDC_DEST_BROWSE) OnBnClickedBtnImageDestBrowse();
  else if (id == IDC_USB_BROWSE) OnBnClickedBtnUSBVolumeBrowse();
}

}  // namespace mediabuilder
