// The repository's Hyper-V machine state changes, for the Msvm_ComputerSystem
// class that root\virtualization or root\virtualization\v2 declares in its
// files (the machines are that file's instances):
//   Msvm_ComputerSystem.RequestStateChange (RequestedState): the machine's
//     EnabledState in instances.xml becomes the requested state; ReturnValue 0.
// Lines of vm_state.cfg in the namespace's directory change the answer for
// one machine (its Name): "<Name> fail <ReturnValue>" answers that value and
// changes nothing; "<Name> job" changes the state and answers 4096 with a job
// that runs for one fetch and then completes.
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cim/cim.h"
#include "cim_host.h"
#include "cim_names.h"
#include "platform/atomic_file.h"

namespace cim {
namespace {

using names::iequal;

constexpr size_t vz_max_file = 16u << 20;
constexpr uint32_t vz_job_started = 4096;
constexpr uint32_t vz_invalid_parameter = 4096 + 1;  // 4097: the machine or the state is not one

std::string vz_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out(vz_max_file + 1, '\0');
  in.read(out.data(), std::streamsize(out.size()));
  out.resize(size_t(in.gcount()));
  return out;
}

std::string vz_name_of(const object_path& target) {
  for (const auto& [k, v] : target.keys)
    if (iequal(k, "Name")) return v;
  return "";
}

// The scripted answer for a machine: "" none, "fail" (with *code) or "job".
std::string vz_scripted(const std::string& dir, const std::string& name, uint32_t* code) {
  std::istringstream in(vz_read(dir + "/vm_state.cfg"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string who, what;
    uint32_t n = 0;
    if (!(l >> who >> what) || !iequal(who, name)) continue;
    if (what == "fail" && (l >> n)) {
      *code = n;
      return what;
    }
    if (what == "job") return what;
  }
  return "";
}

std::shared_ptr<object> vz_out(uint32_t code) {
  auto out = std::make_shared<object>();
  out->class_name = "__PARAMETERS";
  out->set("ReturnValue", value::integer(code, CIM_UINT32));
  return out;
}

class vz_machines_c : public provider {
 public:
  HRESULT enumerate(std::vector<std::shared_ptr<object>>*) override { return S_OK; }
  HRESULT get(const object_path&, std::shared_ptr<object>*) override { return WBEM_E_NOT_FOUND; }
  HRESULT invoke(const object_path& target, const std::string& method, const object* in,
                 std::shared_ptr<object>* out) override {
    if (!iequal(method, "RequestStateChange")) return WBEM_E_INVALID_METHOD;
    const std::string dir = provider_ns_dir(target.namespace_path);
    const std::string name = vz_name_of(target);
    if (dir.empty() || name.empty()) return WBEM_E_INVALID_OBJECT_PATH;
    const property* requested = in ? in->find("RequestedState") : nullptr;
    if (!requested || requested->val.null || requested->val.i < 2 || requested->val.i > 32768) {
      *out = vz_out(vz_invalid_parameter);
      return S_OK;
    }
    uint32_t code = 0;
    const std::string scripted = vz_scripted(dir, name, &code);
    if (scripted == "fail") {
      *out = vz_out(code);
      return S_OK;
    }
    std::vector<std::shared_ptr<object>> file;
    if (!from_xml(vz_read(dir + "/instances.xml"), &file)) return WBEM_E_FAILED;
    bool found = false;
    std::string text = "<CIM>\n";
    for (auto& o : file) {
      value v;
      if (!o->is_class && iequal(o->class_name, "Msvm_ComputerSystem") && o->get("Name", &v) && !v.null &&
          iequal(v.s, name)) {
        o->set("EnabledState", value::integer(requested->val.i, CIM_UINT16));
        found = true;
      }
      text += to_xml(*o, {false, false, true}) + "\n";
    }
    text += "</CIM>\n";
    if (!found) {
      *out = vz_out(vz_invalid_parameter);
      return S_OK;
    }
    if (!plat::write_file_atomic(dir + "/instances.xml", text, 0644)) return WBEM_E_FAILED;
    if (scripted != "job") {
      *out = vz_out(0);
      return S_OK;
    }
    *out = vz_out(vz_job_started);
    const std::string job = add_job(target.namespace_path, "state-" + std::to_string(++_jobs), {{4, 0, ""}, {7, 0, ""}},
                                    "Msvm_ConcreteJob");
    (*out)->set("Job", value::text(job, CIM_REFERENCE));
    return S_OK;
  }

 private:
  std::atomic<uint64_t> _jobs{0};
};

}  // namespace

std::shared_ptr<provider> virtualization_provider(std::string_view ns, std::string_view cls) {
  static const auto machines = std::make_shared<vz_machines_c>();
  std::string k;
  for (char c : ns) k += c == '/' ? '\\' : names::lower(c);
  while (!k.empty() && k[0] == '\\') k.erase(0, 1);
  if (k != "root\\virtualization" && k != "root\\virtualization\\v2") return nullptr;
  return iequal(cls, "Msvm_ComputerSystem") ? machines : nullptr;
}

}  // namespace cim
