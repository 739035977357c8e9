// What the rename and the alias operations share.
#pragma once
#include <algorithm>
#include <cctype>
#include <string>

#include "netjoin/netjoin.h"
#include "platform/last_error.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/system_text.h"

namespace comp_rename_n {

inline bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The system's text of the thread's last error.
inline std::string last_text() { return system_text(plat::last_error()); }

inline bool joined_to_domain() {
  std::u16string name;
  uint32_t status = plat::netjoin::NetSetupUnknownStatus;
  return plat::netjoin::NetGetJoinInformation(nullptr, &name, &status) == 0 &&
         status == plat::netjoin::NetSetupDomainName;
}

// Appends the text to the error stream and writes it as an error trace of the caller's entry.
inline void report(zktr_entry_c& zktr, utl_stream_c& err, const std::string& text) {
  err << text.c_str();
  ZKTR_PRINT(TR_ERROR, "%s", text.c_str());
}

}  // namespace comp_rename_n
