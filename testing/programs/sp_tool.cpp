// Test-only: SharePoint's psconfig.exe and stsadm.exe (and the system's
// appcmd.exe or cscript.exe) as the configuration steps run them. Each run
// appends its arguments, separated by tabs, as one line to "<own path>.argv",
// then does what the next block of "<own path>.script" says (blocks separated
// by "next"; past the last block the last one again; no script: exit 0):
//   out <text> / err <text>   a line on standard output / standard error
//   echo                      the arguments on standard output, one a line
//   delay_ms <n>              sleeps first
//   fill <n>                  n bytes of 'x' lines (1023 and a line feed) on
//                             standard output
//   child                     leaves a sleeping child in its process group,
//                             its pid in "<own path>.child"
//   kill                      ends by SIGKILL instead of exiting
//   exit <n>                  the exit code (0 when none)
//   host <name>               this host's name in the farm
// A run that exits 0 changes the farm of "$HA_HOST_ROOT/spfarm/farm.xml" as
// told: "configdb -connect" adds the host to the servers, "-disconnect" takes
// it out with its services, "-create" makes a farm of the host alone,
// "adminvs -provision" gives the host Central Administration (0x4) and, with
// "-port", writes that port into the WSS key's "CentralAdministrationURL";
// stsadm's "renameserver" renames the server with its services and jobs.
// As reg.exe, a run that exits 0 does "EXPORT HKLM\<key> <file>" (the key
// with its subkeys as ".reg" text: "[HKEY_LOCAL_MACHINE\<key>]" headers,
// values as "<name>"=hex(<type>):<bytes>) and "IMPORT <file>" back into the
// registry of $HA_HOST_ROOT; a missing key or file exits 1. As
// aspnet_regiis.exe, "-px <name> <file> -pri" writes a key file naming the
// key and "-pi <name> <file> -exp" appends "<name> <file's text>" to
// "<own path>.imported" (a missing file exits 1). Every run of any of these
// names also appends "<file name>\t<arguments>" to
// "$HA_HOST_ROOT/tools/argv.log" when that folder exists: the order of runs.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/utf.h"
#include "spfarm/spfarm.h"

namespace {

std::vector<std::string> sp_tool_block(const std::string& self, size_t run) {
  std::ifstream in(self + ".script");
  std::vector<std::vector<std::string>> blocks(1);
  for (std::string line; std::getline(in, line);) {
    if (line == "next")
      blocks.emplace_back();
    else
      blocks.back().push_back(line);
  }
  return blocks[std::min(run, blocks.size() - 1)];
}

size_t sp_tool_runs(const std::string& self) {
  std::ifstream in(self + ".argv");
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

bool sp_tool_has(const std::vector<std::string>& args, const char* a, const char* b) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == a && args[i + 1] == b) return true;
  return false;
}

std::string sp_tool_after(const std::vector<std::string>& args, const char* a) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == a) return args[i + 1];
  return {};
}

void sp_tool_port(const std::string& host, const std::string& port) {
  const char* base = "SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\";
  plat::hkey_t probe = nullptr;
  const std::u16string v14 = plat::utf8_to_utf16(std::string(base) + "14.0");
  const bool is14 = plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, v14.c_str(), plat::KEY_QUERY_VALUE, &probe) == 0;
  if (is14) plat::reg_close_key(probe);
  const std::u16string key = plat::utf8_to_utf16(std::string(base) + (is14 ? "14.0" : "12.0") + "\\WSS");
  plat::hkey_t k = nullptr;
  bool created = false;
  if (plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_ALL_ACCESS, &k, &created) != 0) return;
  const std::u16string url = plat::utf8_to_utf16("http://" + host + ":" + port + "/");
  plat::reg_set_value(k, u"CentralAdministrationURL", plat::REG_SZ, url.c_str(), uint32_t(2 * (url.size() + 1)));
  plat::reg_close_key(k);
}

void sp_tool_farm(const std::vector<std::string>& args, const std::string& host) {
  spfarm::farm_s farm;
  std::string why;
  const bool loaded = spfarm::load_farm(&farm, &why);
  if (sp_tool_has(args, "configdb", "-create")) {
    farm = spfarm::farm_s{};
    farm.id = "new:" + sp_tool_after(args, "-database");
    farm.version[0] = 14;
    farm.servers = {{host, 0}};
    farm.root.type = 1;
    farm.root.name = "Farm";
  } else if (!loaded) {
    return;
  } else if (sp_tool_has(args, "configdb", "-connect")) {
    farm.servers.push_back({host, 0});
  } else if (sp_tool_has(args, "configdb", "-disconnect")) {
    std::erase_if(farm.servers, [&](const spfarm::server_s& s) { return s.name == host; });
    std::erase_if(farm.services, [&](const spfarm::service_s& s) { return s.server == host; });
  } else if (sp_tool_has(args, "-o", "renameserver")) {
    const std::string from = sp_tool_after(args, "-oldservername"), to = sp_tool_after(args, "-newservername");
    for (auto& s : farm.servers)
      if (s.name == from) s.name = to;
    for (auto& s : farm.services)
      if (s.server == from) s.server = to;
    for (auto& j : farm.jobs)
      if (j.server == from) j.server = to;
  } else if (sp_tool_has(args, "adminvs", "-provision")) {
    farm.services.push_back({host, 0x4});
    const std::string port = sp_tool_after(args, "-port");
    if (!port.empty()) sp_tool_port(host, port);
  } else {
    return;
  }
  std::ofstream(spfarm::farm_file(), std::ios::trunc) << spfarm::farm_text(farm);
}

}  // namespace

namespace {

std::string sp_reg_quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool sp_reg_export_key(plat::hkey_t key, const std::string& path, std::ofstream& out) {
  out << "\n[HKEY_LOCAL_MACHINE\\" << path << "]\n";
  for (uint32_t i = 0;; ++i) {
    char16_t name[512];
    uint32_t len = 512, type = 0;
    if (plat::reg_enum_value(key, i, name, &len, &type) != 0) break;
    const std::u16string n(name, len);
    uint32_t size = 0;
    plat::reg_query_value(key, n.c_str(), &type, nullptr, &size);
    std::vector<unsigned char> data(size);
    plat::reg_query_value(key, n.c_str(), &type, data.data(), &size);
    out << (n.empty() ? std::string("@") : sp_reg_quoted(plat::utf16_to_utf8(n))) << "=hex(" << type << "):";
    for (uint32_t b = 0; b < size; ++b) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x", data[b]);
      out << (b ? "," : "") << hex;
    }
    out << "\n";
  }
  for (uint32_t i = 0;; ++i) {
    char16_t name[512];
    uint32_t len = 512;
    if (plat::reg_enum_key(key, i, name, &len) != 0) break;
    const std::u16string n(name, len);
    plat::hkey_t sub = nullptr;
    if (plat::reg_open_key(key, n.c_str(), plat::KEY_READ, &sub) != 0) return false;
    const bool ok = sp_reg_export_key(sub, path + "\\" + plat::utf16_to_utf8(n), out);
    plat::reg_close_key(sub);
    if (!ok) return false;
  }
  return true;
}

int sp_reg(const std::vector<std::string>& args) {
  const std::string hklm = "HKLM\\";
  if (args.size() == 3 && args[0] == "EXPORT" && args[1].compare(0, hklm.size(), hklm) == 0) {
    const std::string path = args[1].substr(hklm.size());
    plat::hkey_t key = nullptr;
    if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, plat::utf8_to_utf16(path).c_str(), plat::KEY_READ, &key) != 0)
      return 1;
    std::ofstream out(args[2], std::ios::trunc);
    out << "Windows Registry Editor Version 5.00\n";
    const bool ok = sp_reg_export_key(key, path, out);
    plat::reg_close_key(key);
    return ok && out ? 0 : 1;
  }
  if (args.size() != 2 || args[0] != "IMPORT") return 1;
  std::ifstream in(args[1]);
  if (!in) return 1;
  const std::string head = "[HKEY_LOCAL_MACHINE\\";
  plat::hkey_t key = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, head.size(), head) == 0 && line.back() == ']') {
      if (key) plat::reg_close_key(key);
      key = nullptr;
      const std::string path = line.substr(head.size(), line.size() - head.size() - 1);
      if (plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, plat::utf8_to_utf16(path).c_str(), plat::KEY_ALL_ACCESS, &key,
                               nullptr) != 0)
        return 1;
      continue;
    }
    const size_t eq = line.find("=hex(");
    if (!key || eq == std::string::npos) continue;
    std::string name;
    if (line != "@" && line[0] == '"')
      for (size_t i = 1; i + 1 < eq; ++i) name += line[i] == '\\' ? line[++i] : line[i];
    const size_t close = line.find("):", eq);
    const uint32_t type = uint32_t(std::stoul(line.substr(eq + 5, close - eq - 5)));
    std::vector<unsigned char> data;
    for (size_t i = close + 2; i + 1 < line.size(); i += 3)
      data.push_back(static_cast<unsigned char>(std::stoul(line.substr(i, 2), nullptr, 16)));
    plat::reg_set_value(key, plat::utf8_to_utf16(name).c_str(), type, data.data(), uint32_t(data.size()));
  }
  if (key) plat::reg_close_key(key);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  const std::vector<std::string> args(argv + 1, argv + argc);
  const size_t run = sp_tool_runs(self);
  {
    std::ofstream rec(self + ".argv", std::ios::app);
    for (size_t i = 0; i < args.size(); ++i) rec << (i ? "\t" : "") << args[i];
    rec << "\n";
  }
  if (const char* root = std::getenv("HA_HOST_ROOT")) {
    std::ofstream all(std::string(root) + "/tools/argv.log", std::ios::app);
    if (all) {
      all << self.substr(self.find_last_of("/\\") + 1);
      for (const std::string& a : args) all << "\t" << a;
      all << "\n";
    }
  }
  int code = 0;
  bool kill_self = false;
  std::string host = "SP1";
  std::vector<std::string> block = sp_tool_block(self, run);
  for (const std::string& line : block) {
    const size_t blank = line.find(' ');
    const std::string word = line.substr(0, blank), rest = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (word == "out") std::printf("%s\n", rest.c_str());
    if (word == "err") std::fprintf(stderr, "%s\n", rest.c_str());
    if (word == "echo")
      for (const std::string& a : args) std::printf("%s\n", a.c_str());
    if (word == "fill") {
      const std::string chunk = std::string(1023, 'x') + "\n";
      for (size_t n = std::stoul(rest); n; n -= std::min(n, chunk.size()))
        std::fwrite(chunk.data(), 1, std::min(n, chunk.size()), stdout);
    }
    if (word == "delay_ms") ::usleep(useconds_t(std::stoul(rest) * 1000));
    if (word == "exit") code = std::stoi(rest);
    if (word == "kill") kill_self = true;
    if (word == "host") host = rest;
    if (word == "child") {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Without the pipes: only the process group keeps it.
        ::close(1);
        ::close(2);
        for (;;) ::pause();
      }
      std::ofstream(self + ".child") << pid << "\n";
    }
  }
  std::fflush(nullptr);
  if (kill_self) ::kill(::getpid(), SIGKILL);
  const std::string program = self.substr(self.find_last_of("/\\") + 1);
  if (code == 0 && (program == "reg.exe" || program == "reg")) return sp_reg(args);
  if (code == 0 && program == "aspnet_regiis.exe" && args.size() == 4) {
    if (args[0] == "-px" && args[3] == "-pri") {
      std::ofstream(args[2], std::ios::trunc) << "<RSAKeyValue>private half of " << args[1] << "</RSAKeyValue>";
      return 0;
    }
    std::ifstream in(args[2]);
    if (args[0] != "-pi" || args[3] != "-exp" || !in) return 1;
    std::stringstream text;
    text << in.rdbuf();
    std::ofstream(self + ".imported", std::ios::app) << args[1] << " " << text.str() << "\n";
    return 0;
  }
  if (code == 0) sp_tool_farm(args, host);
  return code;
}
