// What the wizard's tests share: drives of each type below the host root,
// and the English catalogue as the current resource module.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/host_root.h"
#include "wizard_ui/resources.h"

namespace wizard_test {

inline std::string root() { return plat::host_root(); }

// Drives "E: removable" and so on, each a folder below the host root.
inline void drives(const std::vector<std::pair<std::string, std::string>>& letters_types) {
  std::ofstream table(root() + "/volumes.cfg"), facts(root() + "/volume_facts.cfg");
  for (const auto& [letter, type] : letters_types) {
    plat::make_dirs(root() + "/drives/" + letter);
    table << letter << ": = drives/" << letter << "\n";
    facts << letter << ": type=" << type << " media=yes\n";
  }
}

inline void write(const std::string& rel, const std::string& text) {
  std::ofstream(root() + "/" + rel, std::ios::binary) << text;
}

// The English catalogue, current while the object lives.
struct english_s {
  ui::resources_c res;
  std::unique_ptr<ui::resources_scope_c> scope;
  explicit english_s(const char* name = "recoverywizardRes.ENU.res") {
    std::string why;
    EXPECT_TRUE(res.load_file(std::string(WIZARD_RES_DIR) + "/" + name, &why)) << why;
    scope = std::make_unique<ui::resources_scope_c>(res);
  }
};

}  // namespace wizard_test
