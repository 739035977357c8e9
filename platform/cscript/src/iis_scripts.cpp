// Windows's IIS configuration scripts: "iiscnfg.vbs /copy" takes the whole
// metabase of one host over to another (platform/iis), each side's account
// checked first; "iisback.vbs" backs this host's metabase up into its
// metabase backup folder and restores it from there.
#include <strings.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "cscript/cscript.h"
#include "iis/metabase.h"
#include "platform/accounts.h"
#include "platform/host_facts.h"
#include "platform/host_root.h"
#include "platform/remote_hosts.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "platform/wintoken.h"

namespace cscript {
namespace {

int iis_quit(std::vector<std::string>* out, int code, const std::string& line) {
  out->push_back(line);
  return code;
}

// The host root that stands for a server: this host's own name (or
// "localhost") is this host, another the remote hosts' table names.
bool iis_host_root(const std::string& server, std::string* root) {
  std::string own;
  if (strcasecmp(server.c_str(), "localhost") == 0 ||
      (plat::get_computer_name_ex(plat::ComputerNameNetBIOS, &own) && strcasecmp(server.c_str(), own.c_str()) == 0) ||
      (plat::get_computer_name_ex(plat::ComputerNameDnsFullyQualified, &own) &&
       strcasecmp(server.c_str(), own.c_str()) == 0)) {
    *root = plat::host_root();
    return true;
  }
  return plat::remote_host_root(server, root);
}

// "DOMAIN\user" or "user" with its password, as the accounts known here
// (this host's and its domain's) take them.
bool iis_logon(const std::string& account, const std::string& password) {
  const size_t slash = account.find('\\');
  const std::u16string user = plat::utf8_to_utf16(slash == std::string::npos ? account : account.substr(slash + 1));
  const std::u16string domain = slash == std::string::npos ? u"." : plat::utf8_to_utf16(account.substr(0, slash));
  const std::u16string secret = plat::utf8_to_utf16(password);
  plat::token_t token = nullptr;
  if (user.empty() || !plat::logon_user(user.c_str(), domain.c_str(), secret.c_str(), plat::LOGON32_LOGON_NETWORK,
                                        plat::LOGON32_PROVIDER_DEFAULT, &token))
    return false;
  plat::close_token(token);
  return true;
}

// A backup's name: a plain file name part.
bool iis_backup_name(const std::string& name) {
  if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

}  // namespace

bool iisback_script_name(std::string_view file_name) {
  const size_t sep = file_name.find_last_of("/\\");
  const std::string name(sep == std::string_view::npos ? file_name : file_name.substr(sep + 1));
  return strcasecmp(name.c_str(), "iisback.vbs") == 0;
}

int run_iisback(const std::vector<std::string>& args, std::vector<std::string>* out) {
  const bool backup = args.size() == 6 && strcasecmp(args[0].c_str(), "/backup") == 0 &&
                      strcasecmp(args[5].c_str(), "/overwrite") == 0;
  const bool restore = args.size() == 5 && strcasecmp(args[0].c_str(), "/restore") == 0;
  if ((!backup && !restore) || strcasecmp(args[1].c_str(), "/b") != 0 || strcasecmp(args[3].c_str(), "/v") != 0 ||
      args[4] != "0" || !iis_backup_name(args[2]))
    return iis_quit(out, 1, "Invalid arguments");
  std::string dir;
  std::error_code ec;
  if (!plat::map_engine_path(plat::system_directory() + "\\inetsrv\\MetaBack", &dir, false))
    return iis_quit(out, 1, "No metabase backup folder");
  const std::string md = dir + "/" + args[2] + ".md0", sc = dir + "/" + args[2] + ".sc0";
  iis::metabase_c mb;
  std::string why;
  if (backup) {
    if (!mb.load(&why)) return iis_quit(out, 1, "The metabase cannot be read: " + why);
    std::filesystem::create_directories(dir, ec);
    std::ofstream(md, std::ios::binary | std::ios::trunc) << mb.to_text();
    std::ofstream(sc, std::ios::binary | std::ios::trunc) << "schema of " << args[2] << "\n";
    if (!std::filesystem::exists(md, ec) || !std::filesystem::exists(sc, ec))
      return iis_quit(out, 1, "The backup cannot be written");
    return iis_quit(out, 0, "Backed up the metabase as " + args[2]);
  }
  std::ifstream in(md, std::ios::binary);
  if (!in || !std::filesystem::exists(sc, ec)) return iis_quit(out, 1, "No backup named " + args[2]);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  iis::metabase_view_c to(plat::host_root());
  if (!to.update([&](iis::metabase_c& m) { return m.load_text(text, &why); }))
    return iis_quit(out, 1, "The backup " + args[2] + " cannot be restored");
  return iis_quit(out, 0, "Restored the metabase from " + args[2]);
}

bool iis_script_name(std::string_view file_name) {
  const size_t sep = file_name.find_last_of("/\\");
  const std::string name(sep == std::string_view::npos ? file_name : file_name.substr(sep + 1));
  return strcasecmp(name.c_str(), "iiscnfg.vbs") == 0;
}

int run_iiscnfg(const std::vector<std::string>& args, std::vector<std::string>* out) {
  if (args.empty() || strcasecmp(args[0].c_str(), "/copy") != 0)
    return iis_quit(out, 1, "Only /copy is supported");
  // Each switch once, each with its value.
  const char* const switches[] = {"/s", "/u", "/p", "/ts", "/tu", "/tp"};
  std::string values[6];
  bool seen[6] = {};
  for (size_t i = 1; i < args.size(); i += 2) {
    size_t k = 0;
    while (k < 6 && strcasecmp(args[i].c_str(), switches[k]) != 0) ++k;
    if (k == 6 || seen[k] || i + 1 >= args.size()) return iis_quit(out, 1, "Invalid arguments for /copy");
    seen[k] = true;
    values[k] = args[i + 1];
  }
  for (const bool s : seen)
    if (!s) return iis_quit(out, 1, "Invalid arguments for /copy");
  const std::string &source = values[0], &target = values[3];
  std::string source_root, target_root;
  if (!iis_host_root(source, &source_root)) return iis_quit(out, 1, "The server " + source + " cannot be reached");
  if (!iis_host_root(target, &target_root)) return iis_quit(out, 1, "The server " + target + " cannot be reached");
  if (!iis_logon(values[1], values[2]) || !iis_logon(values[4], values[5]))
    return iis_quit(out, 1, "Access is denied");
  iis::metabase_c from(source_root);
  std::string why;
  if (!from.load(&why)) return iis_quit(out, 1, "The configuration of " + source + " cannot be read: " + why);
  const std::string text = from.to_text();
  iis::metabase_c check;
  if (!check.load_text(text, &why)) return iis_quit(out, 1, "The configuration of " + source + " cannot be read: " + why);
  // The target's whole tree replaced at once, under its lock.
  iis::metabase_view_c to(target_root);
  if (!to.update([&](iis::metabase_c& m) { return m.load_text(text, &why); }))
    return iis_quit(out, 1, "The configuration of " + target + " cannot be written");
  return iis_quit(out, 0, "Copied the configuration of " + source + " to " + target);
}

}  // namespace cscript
