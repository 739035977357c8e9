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
#include "platform/process.h"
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

// The boot stores the program's build writes beside its catalogue.
inline std::string built_catalogue() {
  const std::string p = MEDIABUILDER_PATH;
  return p.substr(0, p.rfind('/')) + "/mediabuilderRes.ENU.res";
}

// The data of an element of a BCD store as hivexget reads it; empty when it
// has none.
inline std::string bcd_element_bytes(const std::string& store, const std::string& object, const std::string& element) {
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  std::string out, err;
  if (!p.start({"/usr/bin/hivexget", store, "\\Objects\\" + object + "\\Elements\\" + element}, o) ||
      !p.wait(plat::process_c::infinite))
    return "";
  p.take_output(&out, &err);
  // A text value is printed as text: its UTF-16LE bytes with the NUL.
  const std::string quoted = "\"Element\"=\"";
  if (out.rfind(quoted, 0) == 0) {
    std::string bytes;
    for (char c : out.substr(quoted.size(), out.rfind('"') - quoted.size())) bytes += {c, '\0'};
    return bytes + std::string(2, '\0');
  }
  const size_t at = out.find("):");
  if (at == std::string::npos) return "";
  std::string bytes;
  std::istringstream in(out.substr(at + 2));
  std::string byte;
  while (std::getline(in, byte, ',')) bytes += char(std::stoul(byte, nullptr, 16));
  return bytes;
}

// UTF-16LE text as ASCII, each NUL a '|'.
inline std::string ascii_of_utf16(const std::string& b) {
  std::string out;
  for (size_t i = 0; i + 1 < b.size(); i += 2) out += b[i] ? b[i] : '|';
  return out;
}

// What a BCD store's boot manager offers, in its display order: "default" or
// "other", the entry's description and the image file its RAM disk device
// starts ("default TDX Recovery (AMD64) \\AMD64\\Sources\\Boot.wim").
inline std::vector<std::string> bcd_entries(const std::string& store) {
  const std::string manager = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
  std::string def = ascii_of_utf16(bcd_element_bytes(store, manager, "23000003"));
  def = def.substr(0, def.find('|'));
  std::vector<std::string> out;
  std::istringstream order(ascii_of_utf16(bcd_element_bytes(store, manager, "24000001")));
  std::string id;
  while (std::getline(order, id, '|')) {
    if (id.empty()) continue;
    std::string name = ascii_of_utf16(bcd_element_bytes(store, id, "12000004"));
    const std::string device = ascii_of_utf16(bcd_element_bytes(store, id, "11000001"));
    const size_t wim = device.find("\\");
    out.push_back((id == def ? "default " : "other ") + name.substr(0, name.find('|')) + " " +
                  (wim == std::string::npos ? "-" : device.substr(wim, device.find('|', wim) - wim)));
  }
  return out;
}

}  // namespace mediabuilder_test
