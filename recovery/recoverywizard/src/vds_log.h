// The disk-service layer's own: a log per operation and the code of a line.
#pragma once
#include "recoverywizard/vds_service.h"

namespace wizard {

// A CDRLog around a new output of the connection (the program's file without one).
struct op_log_s {
  devinject::CDRLog log;
  explicit op_log_s(const CVdsService* owner);
};

inline devinject::DWORD code(HRESULT hr) { return devinject::DWORD(uint32_t(hr)); }

}  // namespace wizard
