#include "authentication/ace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/wintoken.h"
#include "sec_report.h"
#include "tlog/zktr.h"

using namespace sec_sys_n;

// ---------------------------------------------------------------- header

void ace_header_c::clear() {
  type = 0;
  flags = 0;
  size = 0;
}

bool ace_header_c::set_values(const ACE_HEADER* system_header) {
  clear();
  if (!system_header) return false;
  type = system_header->AceType;
  flags = system_header->AceFlags;
  size = system_header->AceSize;
  return true;
}

bool ace_header_c::get_values(ACE_HEADER* system_header) const {
  if (!system_header) return false;
  system_header->AceType = type;
  system_header->AceFlags = flags;
  system_header->AceSize = size;
  return true;
}

// ---------------------------------------------------------------- entry

void ace_c::clear() {
  header.clear();
  mask = 0;
  object_flags = 0;
  object_type = GUID{};
  inherited_object_type = GUID{};
  sid.clear();
}

bool ace_c::get_sys_values(const void* system_ace) {
  ZKTR_ENTRY("ace_c::get_sys_values");
  clear();
  if (!system_ace) return false;
  const uint8_t* ace = static_cast<const uint8_t*>(system_ace);
  header.type = ace[0];
  bool ok;
  switch (header.type) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_DENIED_ACE_TYPE:
    case SYSTEM_AUDIT_ACE_TYPE:
      clear();
      mask = load_u32(ace + ACE_MASK_OFFSET);
      header.type = ace[0];
      header.flags = ace[1];
      header.size = load_u16(ace + 2);
      ok = sid.set_values(ace + ACE_SID_OFFSET);
      break;
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case SYSTEM_AUDIT_OBJECT_ACE_TYPE:
      // Their object GUIDs are not kept.
      ZKTR_PRINT(TR_LOG, "Object ACE type %d: not supported yet\n", header.type);
      ok = false;
      break;
    default:
      // Kept as its type alone; building the list leaves it out.
      ZKTR_PRINT(TR_ERROR, "Unknown ACE TYPE %d\n", header.type);
      ok = true;
      break;
  }
  if (!ok) clear();
  return ok;
}

bool ace_c::get_values(void* buffer, size_t buffer_size, bool meaningful_only,
                       const bool* status) const {
  ZKTR_ENTRY("ace_c::get_values");
  if (!buffer || buffer_size < header.size) {
    ZKTR_PRINT(TR_ERROR, "Ace buffer size incorrect\n");
    return false;
  }
  if (header.type > SYSTEM_AUDIT_ACE_TYPE) {
    ZKTR_PRINT(TR_ERROR, "UnSupported ACE Type %u\n", static_cast<unsigned>(header.type));
    return false;
  }
  if (header.size < ACE_SID_OFFSET) {
    ZKTR_PRINT(TR_ERROR, "Ace buffer size incorrect\n");
    return false;
  }
  uint8_t* ace = static_cast<uint8_t*>(buffer);
  store_u32(ace + ACE_MASK_OFFSET, mask);
  if (!sid.get_values(ace + ACE_SID_OFFSET, header.size - ACE_SID_OFFSET, meaningful_only))
    return false;
  ace[0] = header.type;
  ace[1] = header.flags;
  store_u16(ace + 2, header.size);
  return true;
}

void* ace_c::create_ACE() const {
  ZKTR_ENTRY("ace_c::create_ACE");
  if (header.size == 0) {
    ZKTR_PRINT(TR_ERROR, "Empty Ace\n");
    return nullptr;
  }
  void* ace = std::calloc(1, header.size);
  if (!ace) {
    ZKTR_PRINT(TR_ERROR, "Cannot allocate memory for ACE\n");
    return nullptr;
  }
  const bool status = true;
  if (!get_values(ace, header.size, true, &status)) {
    std::free(ace);
    return nullptr;
  }
  return ace;
}

bool ace_c::is_supported_type(uint8_t type) {
  ZKTR_ENTRY("ace_c::is_supported_type");
  switch (type) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_DENIED_ACE_TYPE:
    case SYSTEM_AUDIT_ACE_TYPE:
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case SYSTEM_AUDIT_OBJECT_ACE_TYPE:
      return true;
    default:
      ZKTR_PRINT(TR_DEBUG, "ACE TYPE %d is not supported.\n", type);
      return false;
  }
}

bool ace_c::set_ace_by_sid(const sid_c* new_sid, uint32_t new_mask) {
  clear();
  if (!new_sid) return false;
  void* system_sid = new_sid->create_SID(false, nullptr);
  if (!system_sid) return false;
  const uint32_t size = ACE_SID_OFFSET + GetLengthSid(system_sid);
  FreeSid(system_sid);
  header.type = ACCESS_ALLOWED_ACE_TYPE;
  header.flags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  header.size = static_cast<uint16_t>(size);
  mask = new_mask;
  object_flags = 0;
  sid = *new_sid;
  return true;
}

bool ace_c::update_mask_if_needed(const sid_c* other, uint32_t new_mask) {
  if (!other || header.type != ACCESS_ALLOWED_ACE_TYPE || !(sid == *other)) return false;
  mask |= new_mask;
  return true;
}

void ace_c::print() const {
  ZKTR_ENTRY("ace_c::print");
  if (!ZKTR_IS_SET(TR_DEBUG)) return;
  sid.print_sid(TR_DEBUG);
  const char* type_name;
  char unknown_type[32];
  switch (header.type) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      type_name = "Allowed";
      break;
    case ACCESS_DENIED_ACE_TYPE:
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
      type_name = "Denied";
      break;
    case SYSTEM_AUDIT_ACE_TYPE:
    case SYSTEM_AUDIT_OBJECT_ACE_TYPE:
      type_name = "Audit";
      break;
    default:
      std::snprintf(unknown_type, sizeof unknown_type, "Unknown (0x%x)", header.type);
      type_name = unknown_type;
      break;
  }
  const char* access;
  char special[32];
  switch (mask) {
    case plat::FILE_GENERIC_READ:
      access = "Read";
      break;
    case 0x1200A9:
      access = "Read & Execute";
      break;
    case 0x1201BF:
      access = "Write";
      break;
    case 0x1301BF:
      access = "Modify";
      break;
    case plat::FILE_ALL_ACCESS:
      access = "Full Control";
      break;
    default:
      std::snprintf(special, sizeof special, "Special 0x%x\n", mask);
      access = special;
      break;
  }
  ZKTR_PRINT(TR_DEBUG, "\tType: %s\n\tAccess: %s\n", type_name, access);
  void* system_sid = sid.create_SID(false, nullptr);
  if (system_sid) {
    print_account_name(system_sid);
    FreeSid(system_sid);
  }
}
