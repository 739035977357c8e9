// The repository's Reporting Services methods, for the classes that the
// namespaces below "root\Microsoft\SqlServer\ReportServer" declare in their
// files (instances come from the files too):
//   MSReportServer_Instance.GetReportServerUrls: the lines "<InstanceName>
//     <ApplicationName> <URL>" of report_server_urls.cfg in the namespace's
//     directory, in order; "length <InstanceName> <n>" there overrides the
//     "Length" answered (uneven or negative answers for the tests).
//   MSReportServer_ConfigurationSetting.BackupEncryptionKey / RestoreEncryptionKey:
//     the instance's key bytes in keys/<InstanceName>.key of the namespace's
//     directory; the exported form carries a check of the password, which the
//     restore verifies.
// "hresult <method> <InstanceName> 0x<HRESULT>" lines of rs_faults.cfg in the
// namespace's directory make a method answer that "HRESULT".
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cim/cim.h"
#include "cim_host.h"
#include "cim_names.h"
#include "platform/atomic_file.h"
#include "platform/host_root.h"

namespace cim {
namespace {

using names::iequal;

constexpr HRESULT rs_bad_data = int32_t(0x80090005);
constexpr HRESULT rs_not_found = int32_t(0x80070002);
constexpr HRESULT rs_invalid_arg = int32_t(0x80070057);
// Key bytes the stand-in keeps per instance, at most.
constexpr size_t rs_max_key = 64 * 1024;
constexpr char rs_export_magic[4] = {'R', 'S', 'K', '1'};

}  // namespace

std::string provider_ns_dir(const std::string& ns) {
  std::string dir = plat::host_root() + "/cim";
  std::string part;
  size_t at = 0;
  while (at < ns.size() && (ns[at] == '\\' || ns[at] == '/')) ++at;
  for (; at <= ns.size(); ++at) {
    if (at == ns.size() || ns[at] == '\\' || ns[at] == '/') {
      if (part.empty()) return "";
      dir += "/" + part;
      part.clear();
    } else if (std::isalnum(static_cast<unsigned char>(ns[at])) || ns[at] == '_') {
      part += char(std::tolower(static_cast<unsigned char>(ns[at])));
    } else {
      return "";
    }
  }
  return dir;
}

namespace {

// An instance name usable as a file name.
bool rs_plain_name(const std::string& n) {
  if (n.empty() || n.size() > 128) return false;
  for (char c : n)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$') return false;
  return true;
}

std::string rs_read(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string out(limit + 1, '\0');
  in.read(out.data(), std::streamsize(out.size()));
  out.resize(size_t(in.gcount()));
  return out;
}

std::vector<std::vector<std::string>> rs_lines(const std::string& path) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(rs_read(path, 1 << 20));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::vector<std::string> words;
    std::string w;
    while (l >> w) words.push_back(w);
    if (!words.empty() && words[0][0] != '#') out.push_back(std::move(words));
  }
  return out;
}

// The scripted "HRESULT" of a method on an instance, S_OK when none.
HRESULT rs_scripted(const std::string& dir, const std::string& method, const std::string& instance) {
  for (const auto& w : rs_lines(dir + "/rs_faults.cfg"))
    if (w.size() == 4 && w[0] == "hresult" && iequal(w[1], method) && iequal(w[2], instance))
      return HRESULT(uint32_t(std::strtoul(w[3].c_str(), nullptr, 0)));
  return S_OK;
}

// The password's check in the exported form (FNV-1a; the stand-in's own format).
std::string rs_password_check(const std::string& password) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : "rs-key-export|" + password) {
    h ^= c;
    h *= 1099511628211ull;
  }
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[size_t(i)] = char(h >> (8 * i));
  return out;
}

std::string rs_text_param(const object* in, const char* name) {
  const property* p = in ? in->find(name) : nullptr;
  return p && !p->val.null ? p->val.s : std::string();
}

std::shared_ptr<object> rs_out(HRESULT hr) {
  auto out = std::make_shared<object>();
  out->class_name = "__PARAMETERS";
  out->set("HRESULT", value::integer(hr, CIM_SINT32));
  out->set("ReturnValue", value::integer(0, CIM_UINT32));
  return out;
}

std::string rs_instance_of(const object_path& target) {
  for (const auto& [k, v] : target.keys)
    if (iequal(k, "InstanceName")) return v;
  return "";
}

class rs_methods_c : public provider {
 public:
  HRESULT enumerate(std::vector<std::shared_ptr<object>>*) override { return S_OK; }
  HRESULT get(const object_path&, std::shared_ptr<object>*) override { return WBEM_E_NOT_FOUND; }
  HRESULT invoke(const object_path& target, const std::string& method, const object* in,
                 std::shared_ptr<object>* out) override {
    const std::string dir = provider_ns_dir(target.namespace_path);
    const std::string instance = rs_instance_of(target);
    if (dir.empty() || instance.empty()) return WBEM_E_INVALID_OBJECT_PATH;
    const HRESULT scripted = rs_scripted(dir, method, instance);
    if (scripted != S_OK) {
      *out = rs_out(scripted);
      return S_OK;
    }
    if (iequal(method, "GetReportServerUrls")) return _urls(dir, instance, out);
    if (!rs_plain_name(instance)) {
      *out = rs_out(rs_invalid_arg);
      return S_OK;
    }
    const std::string key_file = dir + "/keys/" + instance + ".key";
    if (iequal(method, "BackupEncryptionKey")) return _backup(key_file, in, out);
    if (iequal(method, "RestoreEncryptionKey")) return _restore(key_file, in, out);
    return WBEM_E_INVALID_METHOD;
  }

 private:
  static HRESULT _urls(const std::string& dir, const std::string& instance, std::shared_ptr<object>* out) {
    std::vector<std::string> apps, urls;
    bool scripted_length = false;
    int64_t length = 0;
    for (const auto& w : rs_lines(dir + "/report_server_urls.cfg")) {
      if (w.size() == 3 && w[0] == "length" && iequal(w[1], instance)) {
        length = std::strtol(w[2].c_str(), nullptr, 10);
        scripted_length = true;
      }
      else if (w.size() == 3 && iequal(w[0], instance) && w[1] != "length") {
        apps.push_back(w[1]);
        urls.push_back(w[2]);
      } else if (w.size() == 2 && iequal(w[0], instance)) {
        apps.push_back(w[1]);  // an application without its URL
      }
    }
    *out = rs_out(S_OK);
    (*out)->set("ApplicationName", value::strings(apps));
    (*out)->set("URLs", value::strings(urls));
    (*out)->set("Length", value::integer(scripted_length ? length : int64_t(apps.size()), CIM_SINT32));
    return S_OK;
  }

  static HRESULT _backup(const std::string& key_file, const object* in, std::shared_ptr<object>* out) {
    const std::string key = rs_read(key_file, rs_max_key);
    if (key.empty() || key.size() > rs_max_key) {
      *out = rs_out(rs_not_found);
      return S_OK;
    }
    const std::string exported =
        std::string(rs_export_magic, 4) + rs_password_check(rs_text_param(in, "Password")) + key;
    *out = rs_out(S_OK);
    (*out)->set("KeyFile", value::bytes(std::vector<uint8_t>(exported.begin(), exported.end())));
    (*out)->set("Length", value::integer(int64_t(exported.size()), CIM_SINT32));
    return S_OK;
  }

  static HRESULT _restore(const std::string& key_file, const object* in, std::shared_ptr<object>* out) {
    const property* bytes = in ? in->find("KeyFile") : nullptr;
    const property* length = in ? in->find("Length") : nullptr;
    std::string blob;
    if (bytes && !bytes->val.null)
      for (const value& b : bytes->val.items) blob += char(uint8_t(b.i));
    const int64_t n = length && !length->val.null ? length->val.i : -1;
    if (n < 0 || uint64_t(n) != blob.size()) {
      *out = rs_out(rs_invalid_arg);
      return S_OK;
    }
    const std::string check = rs_password_check(rs_text_param(in, "Password"));
    if (blob.size() <= 12 || blob.size() - 12 > rs_max_key || blob.compare(0, 4, rs_export_magic, 4) != 0 ||
        blob.compare(4, 8, check) != 0) {
      *out = rs_out(rs_bad_data);
      return S_OK;
    }
    plat::make_dirs(key_file.substr(0, key_file.rfind('/')));
    *out = rs_out(plat::write_file_atomic(key_file, blob.substr(12), 0600) ? S_OK : WBEM_E_FAILED);
    return S_OK;
  }
};

}  // namespace

std::shared_ptr<provider> reportserver_provider(std::string_view ns, std::string_view cls) {
  static const auto methods = std::make_shared<rs_methods_c>();
  std::string k;
  for (char c : ns) k += c == '/' ? '\\' : char(std::tolower(static_cast<unsigned char>(c)));
  while (!k.empty() && k[0] == '\\') k.erase(0, 1);
  const std::string base = "root\\microsoft\\sqlserver\\reportserver";
  if (k.compare(0, base.size(), base) != 0) return nullptr;
  if (iequal(cls, "MSReportServer_Instance") || iequal(cls, "MSReportServer_ConfigurationSetting")) return methods;
  return nullptr;
}

}  // namespace cim
