#include "full_system/p2v_controllers.h"

#include "full_system/p2v_dr_controller.h"

namespace {

// What the record reads of one controller.
class controller_face_c : public p2v_controller_i {
 public:
  controller_face_c(const std::string& scenario, uint64_t host_index, const std::string* folder,
                    const p2v_platform_info_s* platform, bool bare)
      : _settings(platform ? *platform : p2v_platform_info_s{}),
        _controller(scenario.c_str(), host_index, folder ? folder->c_str() : nullptr, platform ? &_settings : nullptr,
                    bare) {}
  bool is_initialized() override { return _controller.is_initialized(); }
  // A controller that failed without a code of its own (no platform made,
  // no folder) must not read as a success.
  int32_t get_last_error() override {
    const int32_t code = int32_t(_controller.get_error_code());
    return code == 0 && !_controller.is_initialized() ? p2v_ha_info_c::no_controller_error : code;
  }
  std::string get_last_error_message() override {
    if (_controller.get_error_code() == 0 && !_controller.is_initialized()) return p2v_ha_info_c::no_controller_text;
    return _controller.get_error_message();
  }
  std::string get_platform_name() override {
    static const char* const names[] = {"Hyper-V", "ESX", "vCenter", "XenServer", "Amazon EC2"};
    const int32_t t = _settings.platform_type;
    return t >= 0 && t < 5 ? names[t] : "";
  }
  bool uni_host_ha_info(bool local, p2v::host_ha_info_s& info) override {
    return _controller.uni_host_ha_info(local, info);
  }
  // bmr_restore: a bare-metal restore reads the volumes alone.
  bool uni_host_restore_info(const std::string& snapshot, p2v::host_ha_info_s& info, bool bmr_restore) override {
    return _controller.uni_host_restore_info(snapshot, info, bmr_restore);
  }

 private:
  p2v_platform_info_s _settings;
  p2v_dr_controller _controller;
};

}  // namespace

std::unique_ptr<p2v_controller_i> p2v_controllers_c::new_controller(const std::string& scenario, uint64_t host_index,
                                                                     const std::string* vm_folder,
                                                                     const p2v_platform_info_s* platform, bool bare) {
  return std::make_unique<controller_face_c>(scenario, host_index, vm_folder, platform, bare);
}

std::unique_ptr<p2v_controller_i> p2v_controllers_c::new_dr_controller(const std::string& scenario,
                                                                        uint64_t host_index,
                                                                        const std::string& vm_folder,
                                                                        const p2v_platform_info_s& platform) {
  return std::make_unique<controller_face_c>(scenario, host_index, &vm_folder, &platform, false);
}
