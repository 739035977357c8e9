// One value written into the host's registry (a mounted hive's key, made with
// its parents when missing): how tests and fuzz targets fill the hives they
// write with ha_test::write_empty_regf.
#pragma once
#include <cstdint>

#include "platform/registry.h"

namespace ha_test {

inline bool reg_put(const char16_t* path, const char16_t* name, uint32_t type, const void* data, uint32_t size) {
  plat::hkey_t k = nullptr;
  if (plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, path, plat::KEY_ALL_ACCESS, &k, nullptr) != 0) return false;
  const bool ok = plat::reg_set_value(k, name, type, data, size) == 0;
  plat::reg_close_key(k);
  return ok;
}

}  // namespace ha_test
