#include "devinject/compcheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "devinject/infparser.h"
#include "devinject/sys_utils.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "platform/win_error.h"

namespace devinject {

namespace {

constexpr size_t dos_header_size = 64;
constexpr size_t nt_offset_field = 60;
constexpr size_t nt_headers_size = 264;  // the 64-bit NT headers
constexpr size_t machine_at = 4;
constexpr size_t subsystem_major_at = 72;
constexpr size_t fields_end = 76;  // past the minor subsystem version
constexpr uint32_t pe_signature = 0x00004550;
constexpr DWORD error_bad_exe_format = 193;

uint16_t le16(const char* p) { return uint16_t(uint8_t(p[0]) | uint8_t(p[1]) << 8); }
uint32_t le32(const char* p) { return uint32_t(le16(p)) | uint32_t(le16(p + 2)) << 16; }

// dos: the first bytes of the image; nt: the bytes at the NT headers' offset
// (at most their size); size: the image's size.
pe_read_e parse(std::string_view dos, uint64_t size, std::string_view nt, pe_fields_s* out) {
  const uint64_t at = le32(dos.data() + nt_offset_field);
  // The fields read must lie inside the image: a header cut short is not
  // filled with zeros.
  if (nt.size() < fields_end || at + fields_end > size) return pe_read_e::no_nt_headers;
  if (le32(nt.data()) != pe_signature) return pe_read_e::not_pe;
  out->machine = le16(nt.data() + machine_at);
  out->subsystem_major = le16(nt.data() + subsystem_major_at);
  out->subsystem_minor = le16(nt.data() + subsystem_major_at + 2);
  return pe_read_e::ok;
}

bool read_at(int fd, uint64_t at, char* buf, size_t want, size_t* got) {
  *got = 0;
  while (*got < want) {
    const ssize_t n = ::pread(fd, buf + *got, want - *got, off_t(at + *got));
    if (n < 0) {
      if (errno == EINTR) continue;
      plat::set_last_error_from_errno();
      return false;
    }
    if (n == 0) break;
    *got += size_t(n);
  }
  return true;
}

}  // namespace

pe_read_e read_pe_fields(std::string_view bytes, pe_fields_s* out) {
  if (bytes.size() < dos_header_size) return pe_read_e::no_dos_header;
  const uint64_t at = le32(bytes.data() + nt_offset_field);
  const std::string_view nt = at < bytes.size() ? bytes.substr(size_t(at), nt_headers_size) : std::string_view();
  return parse(bytes.substr(0, dos_header_size), bytes.size(), nt, out);
}

DWORD CCompCheck::platform_of_machine(DWORD machine) {
  switch (machine) {
    case 0x014C: return 0;
    case 0x0200: return 6;
    case 0x8664: return 9;
    default: return 0xFFFF;
  }
}

BOOL CCompCheck::BinaryFileInfo(const char16_t* file, DWORD& machine, DWORD& major, DWORD& minor) {
  std::string host;
  int fd = -1;
  if (file && plat::map_engine_path(plat::utf16_to_utf8(file), &host, false)) {
    fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) plat::set_last_error_from_errno();
  }
  if (fd < 0) {
    log(0, plat::last_error(), u"Open binary file failed, file name:%s", file);
    return FALSE;
  }
  struct stat st {};
  char dos[dos_header_size];
  char nt[nt_headers_size] = {};
  size_t got = 0;
  BOOL ok = FALSE;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    plat::set_last_error(ERR_ACCESS_DENIED);
    log(0, plat::last_error(), u"Read dos header failed.");
  } else if (!read_at(fd, 0, dos, sizeof dos, &got) || got < sizeof dos) {
    if (got < sizeof dos) plat::set_last_error(plat::ERROR_HANDLE_EOF);
    log(0, plat::last_error(), u"Read dos header failed.");
  } else {
    const uint64_t at = le32(dos + nt_offset_field);
    size_t nt_got = 0;
    pe_fields_s f;
    const bool read = at < uint64_t(st.st_size) && read_at(fd, at, nt, sizeof nt, &nt_got);
    const pe_read_e r = read ? parse(std::string_view(dos, sizeof dos), uint64_t(st.st_size),
                                     std::string_view(nt, nt_got), &f)
                             : pe_read_e::no_nt_headers;
    if (r == pe_read_e::no_nt_headers) {
      plat::set_last_error(plat::ERROR_HANDLE_EOF);
      log(0, plat::last_error(), u"Read Nt header failed.");
    } else if (r == pe_read_e::not_pe) {
      plat::set_last_error(error_bad_exe_format);
      log(0, plat::last_error(), u"The file is not normal binary file, file name:%s", file);
    } else {
      machine = f.machine;
      major = f.subsystem_major;
      minor = f.subsystem_minor;
      ok = TRUE;
    }
  }
  ::close(fd);
  return ok;
}

BOOL CCompCheck::GetBinaryFileInfo(const char16_t* file, DWORD& platform, DWORD& major, DWORD& minor) {
  DWORD machine = 0, ma = 0, mi = 0;
  if (!BinaryFileInfo(file, machine, ma, mi)) return FALSE;
  platform = platform_of_machine(machine);
  major = ma;
  minor = mi;
  return TRUE;
}

BOOL CCompCheck::IsBinaryCompatible(const char16_t* file, DWORD platform, DWORD major, DWORD minor) {
  (void)minor;
  log(3, 0, u"Entry CCompCheck::IsBinaryCompatible.");
  BOOL ok = FALSE;
  DWORD machine = 0, ma = 0, mi = 0;
  if (!file) {
    log(0, ERR_INVALID_PARAMETER, u"The sys file name is NULL");
  } else if (!BinaryFileInfo(file, machine, ma, mi)) {
    log(0, plat::last_error(), u"BinaryFileInfo failed, file name:%s", file);
  } else {
    const DWORD own = platform_of_machine(machine);
    log(2, 0, u"The Machine Type:%d, Major Version:%d, Minor Version:%d, file name:%s", own, ma, mi, file);
    // An unknown machine fits no platform, not even one asked as 0xFFFF.
    if (own == platform && own != 0xFFFF) {
      ok = major >= ma ? TRUE : FALSE;
    } else {
      log(0, 0, u"The binary file supports platform is different, Current:%d, Require:%d, file name:%s", own,
          platform, file);
    }
  }
  log(3, 0, u"Exit CCompCheck::IsBinaryCompatible.");
  return ok;
}

BOOL CCompCheck::inf_compatible(const char16_t* inf, DWORD major, DWORD minor, DWORD platform) {
  int supported = FALSE;
  CInfParser parser(m_pLog);
  if (!inf) {
    log(0, ERR_INVALID_PARAMETER, u"Inf file name is NULL");
  } else if (const DWORD e = parser.OpenInfFile(inf, 1); e != 0) {
    log(0, e, u"OpenInfFile failed, file name:%s", inf);
  } else if (const DWORD s = parser.IsSupportOnTargetOs(platform, major, minor, supported); s != 0) {
    log(0, s, u"IsSupportOnTargetOs failed.");
  }
  log(3, 0, u"Exit CCompCheck::IsInfCompatible.");
  return supported ? TRUE : FALSE;
}

BOOL CCompCheck::IsInfCompatible(const char16_t* inf, DWORD major, DWORD minor, DWORD platform) {
  log(3, 0, u"Entry CCompCheck::IsInfCompatible[%s, %d, %d, %d].", inf, major, minor, platform);
  return inf_compatible(inf, major, minor, platform);
}

BOOL CCompCheck::IsInfCompatible(const char16_t* inf, DWORD major, DWORD minor) {
  log(3, 0, u"Entry CCompCheck::IsInfCompatible.");
  CSysInfo sys;
  sys.Load();
  return inf_compatible(inf, major, minor, sys.wProcessorArchitecture);
}

}  // namespace devinject
