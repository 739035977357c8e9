// The state file's scripted answer of a call ("fail <call> ..."), S_OK when
// none: shared by the stand-in's objects.
#pragma once
#include <string>

#include "exstore/exstore.h"

namespace exstore {
hresult_t scripted_fault(const std::string& call);
}
