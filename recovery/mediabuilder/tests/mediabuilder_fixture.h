// What the builder's tests share: the log read back as lines, the drive C:
// below the host root, and the kit fixtures.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mediabuilder/sp_logger.h"
#include "platform/host_root.h"
#include "platform/utf.h"
#include "winpe/kit.h"

namespace mediabuilder_test {

inline std::string host_c(const std::string& rel) { return plat::host_root() + "/drives/C/" + rel; }

inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The builder's log of this test: C:\logs\mediabuilder.log.
inline std::string use_test_log() {
  plat::make_dirs(host_c("logs"));
  mediabuilder::SPLogger& log = mediabuilder::SPLogger::Instance();
  log.SetFolder(u"C:\\logs");
  log.SetName(u"mediabuilder");
  log.SetLevel(3);
  return host_c("logs/mediabuilder.log");
}

// A UTF-16LE log's lines after its byte-order mark (without their CR LF).
inline std::vector<std::string> log_lines(const std::string& path) {
  const std::string b = file_bytes(path);
  if (b.size() < 2 || b[0] != '\xFF' || b[1] != '\xFE') return {};
  const std::string all = plat::utf16_to_utf8(plat::utf16le_units(b.data() + 2, b.size() - 2));
  std::vector<std::string> out;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find("\r\n", at);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// The message of a formatted line (after "[n] - ").
inline std::string message_of(const std::string& line) {
  const size_t at = line.find("] - ");
  return at == std::string::npos ? line : line.substr(at + 4);
}

inline std::vector<std::string> messages(const std::string& path) {
  std::vector<std::string> m;
  for (const std::string& l : log_lines(path)) m.push_back(message_of(l));
  return m;
}

inline void install(const winpe::kit_fixture_s& kit) {
  std::string why;
  ASSERT_TRUE(winpe::install_kit(kit, WINPE_TOOL_PATH, &why)) << why;
}

inline void write_tools_cfg(const std::string& text) {
  plat::make_dirs(plat::host_path("winpe"));
  std::ofstream(plat::host_path(winpe::tools_cfg_rel)) << text;
}

}  // namespace mediabuilder_test
