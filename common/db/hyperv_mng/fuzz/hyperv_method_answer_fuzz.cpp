// What the virtualization provider answers a Hyper-V method, as the job
// wrapper reads it: the input scripts the out-parameters (ReturnValue, Job,
// ErrorDescription, or none at all) and the job's states. Whatever they
// hold, the call ends within its bound with a result and an error text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cim/cim.h"
#include "fuzz_host_root.h"
#include "hyperv_mng/hyperv.h"
#include "platform/clock.h"
#include "utl/config.h"

namespace {

// Sleeps end at once, the clock moved on by them.
class answer_clock_c : public plat::test_clock_c {
 public:
  void sleep_until(int64_t deadline_ms) override {
    const int64_t ms = deadline_ms - mono_ms();
    if (ms > 0) advance(ms);
  }
};

struct answer_s {
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint64_t jobs = 0;
};
answer_s answer;

class scripted_service_c : public cim::provider {
 public:
  cim::HRESULT enumerate(std::vector<std::shared_ptr<cim::object>>* out) override {
    auto o = std::make_shared<cim::object>();
    o->class_name = "Msvm_ImageManagementService";
    o->set("Name", cim::value::text("vhds"));
    out->push_back(o);
    return cim::S_OK;
  }
  cim::HRESULT invoke(const cim::object_path& target, const std::string&, const cim::object*,
                      std::shared_ptr<cim::object>* out) override {
    const uint8_t* d = answer.data;
    const size_t n = answer.size;
    if (n < 6) return cim::WBEM_E_FAILED;
    const uint8_t flags = d[4];
    if (flags & 1) return cim::WBEM_E_FAILED;  // no out-parameters at all
    auto o = std::make_shared<cim::object>();
    o->class_name = "__PARAMETERS";
    const int64_t rv = int64_t(uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24);
    if (flags & 2)
      o->set("ReturnValue", cim::value::text(std::to_string(rv)));  // of another type
    else if (!(flags & 4))
      o->set("ReturnValue", cim::value::integer(rv, cim::CIM_UINT32));
    const size_t states = std::min<size_t>(d[5] & 15, (n - 6) / 2);
    std::vector<cim::job_step> script;
    for (size_t i = 0; i < states; ++i) script.push_back({int32_t(d[6 + 2 * i] | d[7 + 2 * i] << 8), int32_t(i), "step"});
    const std::string rest(reinterpret_cast<const char*>(d) + 6 + 2 * states, n - 6 - 2 * states);
    if (flags & 8) {
      o->set("Job", cim::value::text(rest, cim::CIM_REFERENCE));  // a path of the provider's choosing
    } else if (!script.empty()) {
      const std::string id = "fuzz-" + std::to_string(++answer.jobs);
      o->set("Job", cim::value::text(cim::add_job(target.namespace_path, id, script, "Msvm_ConcreteJob"), cim::CIM_REFERENCE));
    }
    if (flags & 16) o->set("ErrorDescription", cim::value::text(rest));
    *out = o;
    return cim::S_OK;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  fuzz_host_root("hyperv_method_answer_fuzz");
  static cfg_file_c cfg;
  static const bool bounded = [] {
    cfg.add_value("HyperVJobTimeout", "20");
    return true;
  }();
  (void)bounded;
  answer_clock_c clock;
  plat::clock_scope_c on_clock(clock);
  cim::provider_scope scripted("root\\virtualization\\v2", "Msvm_ImageManagementService",
                               std::make_shared<scripted_service_c>());
  answer.data = data;
  answer.size = size;
  virtual_hard_disk disk(u"C:\\VMs\\a.vhdx", win32::wmi::connect_local(hyperv::v2_namespace), 11);
  const bool ok = disk.create_dynamic(1 << 20);
  // Twenty one-second polls at most.
  if (clock.mono_ms() - 1'000'000 > 20'000) std::abort();
  if (ok && !disk.get_last_error().empty()) std::abort();
  return 0;
}
