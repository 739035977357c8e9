#include "authentication/acl.h"

#include <cstdlib>
#include <cstring>

#include "platform/last_error.h"
#include "platform/win_error.h"
#include "sec_report.h"
#include "tlog/zktr.h"
#include "utl/typed_list.h"

using namespace sec_sys_n;

acl_c::acl_c() = default;

acl_c::acl_c(const acl_c& other) { _copy_from(other); }

acl_c& acl_c::operator=(const acl_c& other) {
  if (this != &other) {
    clear();
    _copy_from(other);
  }
  return *this;
}

acl_c::~acl_c() { _aces.delete_all(); }

void acl_c::_copy_from(const acl_c& other) {
  _is_null = other._is_null;
  _revision = other._revision;
  _size = other._size;
  for (size_t i = 0; i < other._aces.count(); ++i) _aces.add(new ace_c(*other._aces.at(i)));
}

void acl_c::clear() {
  _is_null = false;
  _revision = ACL_REVISION;
  _size = 0;
  _aces.delete_all();
}

const ace_c* acl_c::ace_at(size_t index) const {
  return index < _aces.count() ? _aces.at(index) : nullptr;
}

bool acl_c::set_values(const void* system_acl) {
  ZKTR_ENTRY("acl_c::set_values");
  clear();
  if (!system_acl) {
    _is_null = true;
    return true;
  }
  if (!IsValidAcl(system_acl)) {
    sec_report_call("IsValidAcl");
    return false;
  }
  ACL_SIZE_INFORMATION size_info;
  ACL_REVISION_INFORMATION revision_info;
  if (!GetAclInformation(system_acl, &size_info) ||
      !GetAclInformation(system_acl, &revision_info)) {
    sec_report_call("GetAclInformation");
    return false;
  }
  _revision = revision_info.AclRevision;
  _size = size_info.AclBytesInUse;
  bool all = true;
  for (uint32_t i = 0; i < size_info.AceCount; ++i) {
    void* system_ace = nullptr;
    if (!GetAce(system_acl, i, &system_ace)) {
      sec_report_call("GetAce");
      all = false;
      break;
    }
    ace_c* ace = new ace_c;
    if (ace->get_sys_values(system_ace)) {
      _aces.add(ace);
    } else {
      delete ace;
      all = false;
    }
  }
  return all;
}

void* acl_c::create_ACL(bool meaningful_only) const {
  ZKTR_ENTRY("acl_c::create_ACL");
  if (_is_null || _size == 0) return nullptr;
  // The size may come from a stored form; no system list is larger.
  if (_size > MAX_ACL_SIZE) {
    plat::set_last_error(plat::ERROR_INVALID_PARAMETER);
    sec_report_call("InitializeAcl");
    return nullptr;
  }
  void* acl = std::calloc(1, _size);
  if (!acl) {
    sec_report_call("Insufficient Memory");
    return nullptr;
  }
  if (!InitializeAcl(acl, _size, _revision)) {
    sec_report_call("InitializeAcl");
    std::free(acl);
    return nullptr;
  }
  if (!IsValidAcl(acl)) {
    sec_report_call("IsValidAcl");
    std::free(acl);
    return nullptr;
  }
  const size_t count = _aces.count();
  if (count == 0) return acl;
  size_t largest = 0;
  bool any_supported = false;
  for (size_t i = 0; i < count; ++i) {
    const ace_c* ace = _aces.at(i);
    if (ace->header.size > largest) largest = ace->header.size;
    if (ace_c::is_supported_type(ace->header.type)) any_supported = true;
  }
  if (!any_supported) return acl;
  bool ok = largest > 0;
  uint8_t* scratch = ok ? static_cast<uint8_t*>(std::malloc(largest)) : nullptr;
  ok = ok && scratch;
  const bool status = true;
  uint32_t index = 0;
  for (size_t i = 0; ok && i < count; ++i) {
    const ace_c* ace = _aces.at(i);
    if (!ace_c::is_supported_type(ace->header.type)) continue;
    std::memset(scratch, 0, largest);
    if (!ace->get_values(scratch, largest, meaningful_only, &status)) {
      ok = false;
    } else if (!AddAce(acl, _revision, index, scratch, ace->header.size)) {
      sec_report_call("AddAce");
      ok = false;
    } else {
      ++index;
    }
  }
  std::free(scratch);
  if (!ok) {
    ZKTR_PRINT(TR_ERROR, "Failed adding ACEs\n");
    std::free(acl);
    return nullptr;
  }
  return acl;
}

void acl_c::initialize_empty_acl() {
  _is_null = false;
  if (_revision == 0) _revision = ACL_REVISION;
  if (_size == 0) _size = ACL_HEADER_LENGTH;
}

size_t acl_c::_recalc_ace_index(size_t count) const {
  size_t index = count;
  while (index > 0 && (_aces.at(index - 1)->header.flags & INHERITED_ACE)) --index;
  return index;
}

bool acl_c::add_ace(const sid_c* sid, uint32_t mask) {
  if (!sid) return false;
  initialize_empty_acl();
  for (size_t i = 0; i < _aces.count(); ++i)
    if (_aces.at(i)->update_mask_if_needed(sid, mask)) return true;
  ace_c* ace = new ace_c;
  if (!ace->set_ace_by_sid(sid, mask)) {
    delete ace;
    return false;
  }
  _size += ace->header.size;
  const size_t index = _recalc_ace_index(_aces.count());
  if (index >= _aces.count())
    _aces.add(ace);
  else
    _aces.insert(ace, index);
  return true;
}

int acl_c::remove_ace(const sid_c* sid) {
  if (!sid) return -1;
  for (size_t i = 0; i < _aces.count(); ++i) {
    ace_c* ace = _aces.at(i);
    if (ace->header.type != ACCESS_ALLOWED_ACE_TYPE || !(ace->sid == *sid)) continue;
    if (_aces.count() == 1) {
      empty_acl();
    } else {
      _size -= ace->header.size <= _size ? ace->header.size : _size;
      delete _aces.remove_at(i);
    }
    return static_cast<int>(i);
  }
  return -1;
}

bool acl_c::add_aces(ptr_list_ct<ace_c>& aces) {
  const uint64_t n = aces.num();
  if (n == 0) return false;
  initialize_empty_acl();
  const int64_t held = static_cast<int64_t>(_aces.count());
  int64_t k = 0;
  for (ace_c* given = aces.first(); given; given = aces.next(given), ++k) {
    // The placement rule that callers' entry orders rely on.
    int64_t index = held + 2 * k - static_cast<int64_t>(n);
    if (index < 0) index = 0;
    ace_c* copy = new ace_c(*given);
    _size += copy->header.size;
    if (static_cast<size_t>(index) >= _aces.count())
      _aces.add(copy);
    else
      _aces.insert(copy, static_cast<size_t>(index));
  }
  return true;
}

void acl_c::get_aces(ptr_list_ct<ace_c>& out) const {
  if (_is_null) return;
  for (size_t i = 0; i < _aces.count(); ++i) out.append(new ace_c(*_aces.at(i)));
}

void acl_c::empty_acl() {
  while (_aces.count()) {
    ace_c* ace = _aces.remove_at(_aces.count() - 1);
    _size -= ace->header.size <= _size ? ace->header.size : _size;
    delete ace;
  }
  _is_null = true;
}

void acl_c::strip_flag_inherited_ace() {
  if (_is_null) return;
  for (size_t i = 0; i < _aces.count(); ++i) _aces.at(i)->header.flags &= ~INHERITED_ACE;
}

void acl_c::print() const {
  ZKTR_ENTRY("acl_c::print");
  if (!ZKTR_IS_SET(TR_DEBUG)) return;
  for (size_t i = 0; i < _aces.count(); ++i) {
    ZKTR_PRINT(TR_DEBUG, "ACE %u:\n", static_cast<unsigned>(i));
    _aces.at(i)->print();
  }
}
