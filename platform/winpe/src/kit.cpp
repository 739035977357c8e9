// The kit fixture: folders, files and registry entries as the kits' setup
// programs leave them, and the tools as links to the multi-call program.
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "winpe/kit.h"

namespace winpe {

namespace {

// These three name keys under the uninstall path; the ADK's two also serve as value names in its
// Installed Products list.
constexpr const char16_t* aik_product = u"{31E8F586-4EF7-4500-844D-BA8756474FF1}";
constexpr const char16_t* pe_product = u"{8FD2D6C4-1A9C-4D3A-9A66-4C0B6F0E8A01}";
constexpr const char16_t* dt_product = u"{5B2A63C2-98C3-4C6F-8A7E-2E3C1D0B7F02}";

// Works on host paths, which use forward slashes, so a path must go through host_of first.
std::string parent_of(const std::string& p) { return p.substr(0, p.rfind('/')); }

bool host_of(const std::string& engine, std::string* host, std::string* why) {
  if (plat::map_engine_path(engine, host)) return true;
  *why = "no host path for " + engine;
  return false;
}

// Takes a Windows path, creates the missing parent folders and replaces a file already there. The
// explicit flush brings a write error out while it can still be reported; the destructor would
// swallow it.
bool put_file(const std::string& engine, const std::string& bytes, std::string* why) {
  std::string host;
  if (!host_of(engine, &host, why)) return false;
  plat::make_dirs(parent_of(host));
  std::ofstream f(host, std::ios::binary | std::ios::trunc);
  f << bytes;
  if (!f.flush()) {
    *why = "cannot write " + host;
    return false;
  }
  return true;
}

bool copy_file(const std::string& from, const std::string& engine, std::string* why) {
  std::ifstream in(from, std::ios::binary);
  if (!in) {
    *why = "cannot read " + from;
    return false;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return put_file(engine, bytes, why);
}

// An old link is removed first, because symlink fails when the name exists; this lets a kit be
// installed again over itself. The link's own file name decides which tool the program acts as,
// and a relative program path would be resolved from the link's folder.
bool put_tool(const std::string& engine, const std::string& program, std::string* why) {
  std::string host;
  if (!host_of(engine, &host, why)) return false;
  plat::make_dirs(parent_of(host));
  ::unlink(host.c_str());
  if (::symlink(program.c_str(), host.c_str()) != 0) {
    *why = "cannot link " + host;
    return false;
  }
  return true;
}

// The view flag picks the 32-bit or 64-bit side of the registry, and a reader must open the same
// side to find the value. The key is created when absent and closed before the result is looked
// at, so neither outcome leaks the handle.
bool set_value(const std::u16string& key, uint32_t view, const std::u16string& name, uint32_t type,
               const void* data, uint32_t size, std::string* why) {
  plat::hkey_t k = nullptr;
  if (plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_ALL_ACCESS | view, &k, nullptr) != 0) {
    *why = "cannot create key " + plat::utf16_to_utf8(key);
    return false;
  }
  const uint32_t rc = plat::reg_set_value(k, name.c_str(), type, data, size);
  plat::reg_close_key(k);
  if (rc != 0) *why = "cannot set value " + plat::utf16_to_utf8(name);
  return rc == 0;
}

bool set_text(const std::u16string& key, uint32_t view, const std::u16string& name, const std::u16string& text,
              std::string* why) {
  // The size is in bytes and includes the terminating NUL: "Deployment Tools" has 16 characters,
  // giving (16 + 1) * 2 = 34. An empty text still stores 2 bytes.
  return set_value(key, view, name, plat::REG_SZ, text.c_str(), uint32_t((text.size() + 1) * 2), why);
}

bool set_dword(const std::u16string& key, uint32_t view, const std::u16string& name, uint32_t v, std::string* why) {
  return set_value(key, view, name, plat::REG_DWORD, &v, 4, why);
}

// Ends with a backslash so that a product name can be appended directly.
const std::u16string uninstall = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// Lays out the files and tool links of each platform, then the registry entries, all in the 32-bit
// view. The first failure stops it, and what was made until then stays on disk and in the
// registry.
bool install_adk(const kit_fixture_s& kit, const std::string& tool, std::string* why) {
  const std::string root = kit_root(kit);
  // No separator is added here because the ADK's root already ends with a backslash; the AIK's
  // does not.
  const std::string adk = root + "Assessment and Deployment Kit\\";
  const std::string pe = adk + "Windows Preinstallation Environment";
  for (const std::string& p : kit.platforms) {
    const std::string w = pe + "\\" + p + "\\";
    for (const char* f : {"Media\\bootmgr", "Media\\bootmgr.efi", "en-us\\winpe.wim", "Media\\boot\\bcd",
                          "Media\\boot\\boot.sdi", "Media\\EFI\\Boot\\bootx64.efi", "Media\\boot\\bootfix.bin"})
      if (!put_file(w + f, std::string("kit file ") + f + "\n", why)) return false;
    const std::string d = adk + "Deployment Tools\\" + p + "\\";
    for (const char* f : {"Oscdimg\\efisys.bin", "Oscdimg\\efisys_noprompt.bin", "Oscdimg\\etfsboot.com"})
      if (!put_file(d + f, std::string("kit file ") + f + "\n", why)) return false;
    if (!put_tool(d + "Dism\\dism.exe", tool, why) || !put_tool(d + "Oscdimg\\oscdimg.exe", tool, why))
      return false;
  }
  // One copype.cmd serves all platforms, so it is linked once, outside the loop.
  if (!put_tool(pe + "\\copype.cmd", tool, why)) return false;
  const uint32_t v32 = plat::KEY_WOW64_32KEY;
  const std::u16string roots = u"SOFTWARE\\Microsoft\\Windows Kits\\Installed Roots";
  const std::u16string products = u"SOFTWARE\\Microsoft\\Windows Kits\\Installed Products";
  // Integer division sorts the minor version: 8/0 gives 0 and KitsRoot, 8/100 gives 1 and
  // KitsRoot81.
  const std::u16string value = kit.major == 8 && kit.minor / 100 == 0 ? u"KitsRoot" : u"KitsRoot81";
  if (!set_text(roots, v32, value, plat::utf8_to_utf16(root), why)) return false;
  // An unrelated product first, so the look-up walks past it.
  if (!set_text(products, v32, u"{0A1B2C3D-0000-0000-0000-000000000000}", u"Windows Performance Toolkit", why))
    return false;
  // The product list only maps an identifier to a display name; the version is found under the
  // uninstall key of the same identifier, so both must be written with the same constant.
  if (!set_text(products, v32, pe_product, u"Windows PE x86 x64", why) ||
      !set_dword(uninstall + pe_product, v32, u"VersionMajor", kit.major, why) ||
      !set_dword(uninstall + pe_product, v32, u"VersionMinor", kit.minor, why))
    return false;
  // The flag governs only these registry entries; the Deployment Tools files above are placed
  // either way.
  if (kit.deployment_tools &&
      (!set_text(products, v32, dt_product, u"Deployment Tools", why) ||
       !set_dword(uninstall + dt_product, v32, u"VersionMajor", kit.major, why) ||
       !set_dword(uninstall + dt_product, v32, u"VersionMinor", kit.minor, why)))
    return false;
  return true;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Differs from the ADK layout in that boot files sit directly under each platform's folder and the
// registry entries go to the 64-bit view.
bool install_aik(const kit_fixture_s& kit, const std::string& tool, std::string* why) {
  const std::string root = kit_root(kit);
  const std::string petools = root + "\\Tools\\PETools";
  for (const std::string& p : kit.platforms) {
    std::vector<const char*> files = {"bootmgr", "winpe.wim", "boot\\bcd", "boot\\boot.sdi", "boot\\bootfix.bin",
                                      "boot\\etfsboot.com"};
    // The comparison is exact, so a platform spelled "amd64" would get only the common files.
    if (p == "AMD64")
      files.insert(files.end(), {"bootmgr.efi", "boot\\efisys.bin", "boot\\efisys_noprompt.bin",
                                 "efi\\boot\\bootx64.efi"});
    for (const char* f : files)
      if (!put_file(petools + "\\" + p + "\\" + f, std::string("kit file ") + f + "\n", why)) return false;
    if (!put_tool(root + "\\Tools\\" + p + "\\Servicing\\dism.exe", tool, why) ||
        !put_tool(root + "\\Tools\\" + p + "\\oscdimg.exe", tool, why))
      return false;
    // The folder path itself becomes the value's name, with empty data, for example "C:\Program
    // Files\Windows AIK\Tools\PETools\X86\boot\". Lower-casing changes just this registry name,
    // not the tree on disk.
    std::string folder = petools + "\\" + p + "\\boot\\";
    if (kit.lower_case_folders) folder = lower(folder);
    if (!set_text(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\Folders", plat::KEY_WOW64_64KEY,
                  plat::utf8_to_utf16(folder), u"", why))
      return false;
  }
  if (!put_tool(petools + "\\copype.cmd", tool, why)) return false;
  // The source is a host path, while the destination is a Windows path that put_file maps.
  if (!kit.ssshim_dll.empty() && !copy_file(kit.ssshim_dll, petools + "\\ssshim.dll", why)) return false;
  const std::u16string key = uninstall + aik_product;
  return set_dword(key, plat::KEY_WOW64_64KEY, u"VersionMajor", kit.major, why) &&
         set_dword(key, plat::KEY_WOW64_64KEY, u"VersionMinor", kit.minor, why);
}

}  // namespace

// Matches exactly against lower-case names, so "DISM.EXE" is not found unless the caller lowers it
// first.
bool is_tool_name(std::string_view name) {
  for (std::string_view t : tool_names)
    if (t == name) return true;
  return false;
}

// The ADK root ends with a backslash and the AIK root has none; the installers build their paths
// on that difference. Version 8/100 gives "8.1", and majors other than 8 use their number alone,
// so 10 gives "10".
std::string kit_root(const kit_fixture_s& kit) {
  if (kit.kind == kit_fixture_s::aik) return kit.drive + "\\Program Files\\Windows AIK";
  const std::string v = kit.major == 8 ? (kit.minor / 100 == 0 ? "8.0" : "8.1") : std::to_string(kit.major);
  return kit.drive + "\\Program Files (x86)\\Windows Kits\\" + v + "\\";
}

// Places expand.exe in the drive's System32, since it belongs to Windows rather than to a kit,
// then makes the host folder that holds the tools' script and logs before the kit itself is laid
// out.
bool install_kit(const kit_fixture_s& kit, const std::string& tool_program, std::string* why) {
  if (!put_tool(kit.drive + "\\Windows\\System32\\expand.exe", tool_program, why)) return false;
  plat::make_dirs(plat::host_path("winpe"));
  return kit.kind == kit_fixture_s::adk ? install_adk(kit, tool_program, why) : install_aik(kit, tool_program, why);
}

}  // namespace winpe
