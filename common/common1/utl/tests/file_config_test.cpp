// The file layer's settings come from the loaded configuration, with their
// defaults when the key is absent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "remove_tree.h"
#include "utl/basic_file.h"
#include "utl/config.h"

namespace {

struct setting_case_s {
  const char* key;
  const char* text;
  std::function<int64_t()> read;
  int64_t default_value;
  int64_t configured;
};

TEST(file_config, loaded_key_changes_the_value) {
  const setting_case_s cases[] = {
      {"ChunkLength", "128K", [] { return int64_t(basic_file_c::chunk_length()); }, 65536, 131072},
      {"ThresholdForFileNoBuffering", "4096", [] { return basic_file_c::threshold_for_file_no_buffering(); },
       1073741824LL, 4096},
  };
  char dir_template[] = "/tmp/file_cfg_test_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/haengine.cfg";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.read(), c.default_value);
    std::ofstream(path) << c.key << " = " << c.text << "\n";
    {
      cfg_file_c cfg;
      ASSERT_TRUE(cfg.read_this(path.c_str(), nullptr, true));
      EXPECT_EQ(c.read(), c.configured);
    }
    // Once the configuration is gone the default holds again.
    EXPECT_EQ(c.read(), c.default_value);
  }
  ASSERT_TRUE(ha_test::remove_tree(dir_template));
}

}  // namespace
