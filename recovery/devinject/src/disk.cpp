#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "devinject/disk.h"
#include "devinject/sys_utils.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "storage/disk_device.h"

namespace devinject {

namespace st = plat::storage;

namespace {

DWORD disk_error() {
  const DWORD e = plat::last_error();
  return e ? e : ERR_GEN_FAILURE;
}

uint32_t gpt_get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t gpt_get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void gpt_put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void gpt_put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

constexpr uint32_t gpt_sector = 512;
constexpr uint32_t gpt_entry_size = 128;

}  // namespace

// ---- CRC-32 (IEEE 802.3, as GPT and zlib have it) ----------------------------

uint32_t crc32_ieee(const uint8_t* data, size_t size, uint32_t crc) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    BuildCrc32Table(t.data());
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// ---- GPT copies ------------------------------------------------------------------

DWORD read_gpt_copy(gpt_reader_t reader, void* ctx, uint64_t disk_size, uint64_t header_lba, gpt_copy_s* out) {
  const uint64_t sectors = disk_size / gpt_sector;
  if (sectors < 3 || header_lba == 0 || header_lba >= sectors) return ERR_INVALID_DATA;
  gpt_copy_s c;
  c.header_lba = header_lba;
  if (!reader(ctx, header_lba * gpt_sector, c.header, gpt_sector)) return disk_error();
  const uint8_t* h = c.header;
  if (std::memcmp(h, "EFI PART", 8) != 0) return ERR_INVALID_DATA;
  const uint32_t header_size = gpt_get32(h + 12);
  if (header_size < 92 || header_size > gpt_sector) return ERR_INVALID_DATA;
  uint8_t copy[gpt_sector];
  std::memcpy(copy, h, gpt_sector);
  gpt_put32(copy + 16, 0);
  if (crc32_ieee(copy, header_size) != gpt_get32(h + 16)) return ERR_INVALID_DATA;
  if (gpt_get64(h + 24) != header_lba) return ERR_INVALID_DATA;
  c.count = gpt_get32(h + 80);
  if (gpt_get32(h + 84) != gpt_entry_size || c.count == 0 || c.count > gpt_max_entries) return ERR_INVALID_DATA;
  c.entries_lba = gpt_get64(h + 72);
  const uint64_t array_sectors = (uint64_t(c.count) * gpt_entry_size + gpt_sector - 1) / gpt_sector;
  // The array lies inside the disk and clear of its own header.
  if (c.entries_lba == 0 || c.entries_lba >= sectors || array_sectors > sectors - c.entries_lba) return ERR_INVALID_DATA;
  if (header_lba >= c.entries_lba && header_lba < c.entries_lba + array_sectors) return ERR_INVALID_DATA;
  c.entries.resize(size_t(array_sectors * gpt_sector));
  if (!reader(ctx, c.entries_lba * gpt_sector, c.entries.data(), uint32_t(c.entries.size()))) return disk_error();
  if (crc32_ieee(c.entries.data(), size_t(c.count) * gpt_entry_size) != gpt_get32(h + 88)) return ERR_INVALID_DATA;
  *out = std::move(c);
  return 0;
}

namespace {

void seal_header(gpt_copy_s* c) {
  gpt_put32(c->header + 88, crc32_ieee(c->entries.data(), size_t(c->count) * gpt_entry_size));
  gpt_put32(c->header + 16, 0);
  gpt_put32(c->header + 16, crc32_ieee(c->header, gpt_get32(c->header + 12)));
}

}  // namespace

DWORD plan_gpt_id_change(gpt_reader_t reader, void* ctx, uint64_t disk_size, const GUID& old_id, const GUID& new_id,
                         gpt_copy_s* primary, gpt_copy_s* backup, int* found) {
  *found = -1;
  gpt_copy_s p, b;
  if (const DWORD e = read_gpt_copy(reader, ctx, disk_size, 1, &p)) return e;
  const uint64_t last = disk_size / gpt_sector - 1;
  // The backup header is written in the last gpt_sector: it must be there now.
  if (gpt_get64(p.header + 32) != last) return ERR_INVALID_DATA;
  if (const DWORD e = read_gpt_copy(reader, ctx, disk_size, last, &b)) return e;
  if (b.count != p.count || gpt_get64(b.header + 32) != 1) return ERR_INVALID_DATA;
  for (uint32_t i = 0; i < p.count; ++i) {
    uint8_t* id = p.entries.data() + size_t(i) * gpt_entry_size + 16;
    if (std::memcmp(id, &old_id, sizeof(GUID)) == 0) {
      std::memcpy(id, &new_id, sizeof(GUID));
      *found = int(i);
      break;
    }
  }
  // The backup carries the primary's array and header, with its own places.
  std::memcpy(b.entries.data(), p.entries.data(), size_t(p.count) * gpt_entry_size);
  std::memcpy(b.header, p.header, gpt_sector);
  gpt_put64(b.header + 24, last);
  gpt_put64(b.header + 32, 1);
  gpt_put64(b.header + 72, b.entries_lba);
  seal_header(&p);
  seal_header(&b);
  *primary = std::move(p);
  *backup = std::move(b);
  return 0;
}

// ---- MountedDevices values ---------------------------------------------------------

mounted_device_s classify_mounted_device(const uint8_t* data, size_t size) {
  mounted_device_s v;
  if (size == sizeof(_VOL_PATH2_)) {
    v.kind = mounted_device_s::mbr;
    std::memcpy(&v.mbr_id, data, sizeof(_VOL_PATH2_));
  } else if (size == 24 && std::memcmp(data, "DMIO:ID:", 8) == 0) {
    v.kind = mounted_device_s::gpt;
    std::memcpy(&v.gpt_id, data + 8, sizeof(GUID));
  }
  return v;
}

std::vector<uint8_t> gpt_mounted_device(const GUID& id) {
  std::vector<uint8_t> out(24);
  std::memcpy(out.data(), "DMIO:ID:", 8);
  std::memcpy(out.data() + 8, &id, sizeof(GUID));
  return out;
}

// ---- CDisk --------------------------------------------------------------------------

CDisk::CDisk() : m_pLog(new CDRLog()), m_bOwnLog(TRUE) {}
CDisk::CDisk(CDRLog* log) : m_pLog(log) {}
CDisk::CDisk(const char16_t* moduleName, const char16_t* logFileName)
    : m_pLog(new CDRLog(moduleName, logFileName)), m_bOwnLog(TRUE) {}

CDisk::~CDisk() {
  if (m_bOwnDisk) CloseDisk();
  if (m_bOwnLog) delete m_pLog;
}

CDisk& CDisk::operator=(const CDisk& other) {
  if (this == &other) return *this;
  if (m_bOwnDisk) CloseDisk();
  if (m_bOwnLog) delete m_pLog;
  m_pLog = other.m_pLog;
  m_hDisk = other.m_hDisk;
  // The source keeps what it made; this copy borrows it.
  m_bOwnLog = FALSE;
  m_bOwnDisk = false;
  return *this;
}

bool CDisk::GetDiskName(unsigned diskNumber, char16_t* buffer, size_t size) {
  const std::u16string name = u"\\\\.\\PhysicalDrive" + plat::utf8_to_utf16(std::to_string(diskNumber));
  const size_t n = std::min(name.size(), size ? size - 1 : 0);
  if (size) {
    std::copy_n(name.begin(), n, buffer);
    buffer[n] = 0;
  }
  return true;
}

bool CDisk::OpenDisk(unsigned diskNumber, DWORD access, DWORD sharing) {
  char16_t name[max_path];
  GetDiskName(diskNumber, name, max_path);
  return OpenDisk(name, access, sharing);
}

bool CDisk::OpenDisk(const char16_t* deviceName, DWORD access, DWORD) {
  if (!deviceName) {
    Log(ERR_INVALID_PARAMETER, 0, u"Parameter error");
    return false;
  }
  if (m_hDisk >= 0) return true;
  Log(0, 3, u"Open disk %s.", deviceName);
  m_hDisk = st::create_file(deviceName, access);
  m_bOwnDisk = true;
  return m_hDisk >= 0;
}

bool CDisk::CloseDisk() {
  if (m_hDisk < 0) return true;
  if (m_bOwnDisk) st::close_handle(m_hDisk);
  m_hDisk = -1;
  return true;
}

DWORD CDisk::GetGeometry(DISK_GEOMETRY_EX* geometry) {
  Log(0, 3, u"Entry CDisk::GetGeometry");
  DWORD result = 0;
  if (!geometry) {
    Log(ERR_INVALID_PARAMETER, 3, u"Parameter error");
    return ERR_INVALID_PARAMETER;
  }
  uint32_t got = 0;
  plat::set_last_error(0);
  if (st::device_io_control(m_hDisk, st::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, geometry,
                            sizeof(DISK_GEOMETRY_EX), &got))
    Log(0, 3, u"Get disk geometry success.");
  else
    result = disk_error();
  Log(result, 3, u"Exit CDisk::GetGeometry");
  return result;
}

DWORD CDisk::GetLayoutEx(DRIVE_LAYOUT_INFORMATION_EX* layout, DWORD& size) {
  Log(0, 3, u"Entry CDisk::GetLayoutEx");
  DWORD result = 0;
  if (!layout) {
    Log(ERR_INVALID_PARAMETER, 3, u"Parameter error.");
    return ERR_INVALID_PARAMETER;
  }
  uint32_t got = 0;
  plat::set_last_error(0);
  if (st::device_io_control(m_hDisk, st::IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, layout, size, &got)) {
    size = got;
    Log(0, 3, u"Get disk layoutEx success.");
  } else {
    result = disk_error();
  }
  Log(result, 3, u"Exit CDisk::GetLayoutEx");
  return result;
}

DWORD CDisk::GetDiskSignature(unsigned diskNumber, _DISK_SIGANGURE_& signature) {
  if (m_hDisk < 0) {
    char16_t name[max_path];
    GetDiskName(diskNumber, name, max_path);
    Log(0, 3, u"Open disk %s.", name);
    plat::set_last_error(0);
    m_hDisk = st::create_file(name, st::GENERIC_READ);
    m_bOwnDisk = true;
    if (m_hDisk < 0) {
      const DWORD e = disk_error();
      Log(e, 0, u"Open disk %d failed.", diskNumber);
      return e;
    }
  }
  return GetDiskSignature(signature);
}

DWORD CDisk::GetDiskSignature(_DISK_SIGANGURE_& signature) {
  if (m_hDisk < 0) return 1;
  // Room for the layout's head and 128 partitions.
  constexpr DWORD bytes = 18480;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bytes]);
  if (!buffer) {
    Log(DWORD(-1), 0, u"Allocate memory for disk layout failed.");
    return 0xFFFFFFFF;
  }
  std::memset(buffer.get(), 0, bytes);
  DWORD size = bytes;
  auto* layout = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(buffer.get());
  if (const DWORD e = GetLayoutEx(layout, size)) {
    Log(e, 0, u"Get disk layout failed.");
    return e;
  }
  signature.PartitionStyle = layout->PartitionStyle;
  if (layout->PartitionStyle == st::PARTITION_STYLE_MBR)
    signature.Signature = layout->Mbr.Signature;
  else if (layout->PartitionStyle == st::PARTITION_STYLE_GPT)
    std::memcpy(static_cast<void*>(&signature.DiskId), &layout->Gpt.DiskId, sizeof(GUID));
  return 0;
}

}  // namespace devinject
