// The full-system controller's part of the Hyper-V helper injection, which
// the program installs for the Hyper-V management below it: the host's
// auto-mount switch held off (p2v::automount_checker_c) and the network
// mapping file written (p2v::save_network_mapping_to_file).
//
//   hyperv_p2v_hooks_c hooks;
//   hyperv_mng_n::hyperv_p2v_env_s env;
//   env.hyperv_p2v_hooks = &hooks;
//   hyperv_mng_n::hyperv_p2v_env_scope_c installed(env);
#pragma once
#include "hyperv_mng/p2v_hooks.h"

class hyperv_p2v_hooks_c : public hyperv_mng_n::p2v_hooks_i {
 public:
  std::unique_ptr<hyperv_mng_n::automount_hold_i> hold_automount_off(const std::u16string& working_dir) override;
  bool save_network_mapping(const std::u16string& path, const std::vector<hyperv_mng_n::guest_ip_settings_s>& settings,
                            int16_t platform_type) override;
};
