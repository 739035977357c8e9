// "UseWin32APIForBlockSync": split files are written and read back through
// the file layer's own descriptor at positions (the default), or through a
// buffered stream when the key is False; the digests read back are the same.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "sync/bd_content_map.h"
#include "sync/bl_settings.h"
#include "sync/block_snapshot.h"
#include "utl/config.h"
#include "utl/file.h"
#include "utl/file_handle.h"

namespace {

namespace fs = std::filesystem;

// The returned object must outlive every open that should follow the key, since the open flags are
// asked for without passing a configuration.
std::unique_ptr<cfg_file_c> config(const fs::path& dir, const std::string& text) {
  const std::string path = (dir / "haengine.cfg").string();
  std::ofstream(path) << text;
  auto cfg = std::make_unique<cfg_file_c>();
  EXPECT_TRUE(cfg->read_this(path.c_str(), nullptr, true));
  std::remove(path.c_str());
  return cfg;
}

// Each case does the full round: write the splits, read them back, compare with the same source.
// The open mode is checked on every split at each stage, because a file opened in the wrong mode
// could still give the right digests.
TEST(BlockOpenMode, SplitFilesFollowUseWin32APIForBlockSync) {
  const fs::path dir = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
                       ("blopen_" + std::to_string(::getpid()));
  fs::create_directories(dir / "spool");
  const std::string source = (dir / "f.bin").string();
  {
    std::string bytes(5000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    std::ofstream(source, std::ios::binary) << bytes;
  }
  block_context_s ctx;
  ctx.spool_dir = (dir / "spool").string();
  // With these sizes the 5000 bytes make splits of 2048, 2048 and 904 bytes, so both full splits
  // and a short last one go through each mode.
  ctx.settings.block_size = 512;
  ctx.settings.cache_size = 1024;
  ctx.settings.split_size = 2048;
  struct case_s {
    const char* cfg;  // nullptr: no configuration file
    bool handle;
  } cases[] = {{nullptr, true}, {"UseWin32APIForBlockSync = True\n", true}, {"UseWin32APIForBlockSync = False\n", false}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.cfg ? c.cfg : "no configuration");
    // Without a text nothing is registered, which tests the default. The object lives to the end
    // of the turn, so writing, reading and reopening all see the same key.
    std::unique_ptr<cfg_file_c> cfg = c.cfg ? config(dir, c.cfg) : nullptr;
    EXPECT_EQ((block_settings_n::block_file_open_flags() & open_raw_handle) != 0, c.handle);
    // The replica writes the splits of the whole file.
    FILE_c reader;
    ASSERT_TRUE(reader.open(source.c_str(), "r"));
    file_snapshot_data_c snap(ctx, 0, "f.bin", 5000, 5000, true, true, false);
    std::vector<std::string> splits;
    // The test for an empty list forces a first build whatever done() says before any split
    // exists.
    while (!snap.done() || splits.empty()) {
      ASSERT_TRUE(snap.build_sns_for_one_split(reader)) << snap.state;
      EXPECT_EQ((snap.file->open_flags() & open_raw_handle) != 0, c.handle);
      // The path is taken after each build, as the next build moves snap on to another split file.
      splits.push_back(snap.split_path());
    }
    reader.close();
    ASSERT_EQ(splits.size(), 3u);
    // The master reads them back, closed and reopened between reads, and
    // finds its own identical file identical.
    bd_content_map_c map(1, 2, source.c_str(), false, true);
    FILE_c master;
    ASSERT_TRUE(master.open(source.c_str(), "r"));
    // Only split 0 carries the file's length and block sizes. It is kept alive here so that the
    // later splits can adopt its geometry before they are compared.
    std::unique_ptr<file_snapshot_data_c> first;
    uint32_t verdict = 9;
    for (const std::string& p : splits) {
      std::string error;
      auto s = file_snapshot_data_c::read_split(ctx, p, 1, &error);
      ASSERT_TRUE(s) << error;
      EXPECT_EQ((s->file->open_flags() & open_raw_handle) != 0, c.handle);
      // Closing and reopening must bring back the same mode, so the flags are checked again after
      // it.
      s->close_for_later();
      ASSERT_TRUE(s->reopen());
      EXPECT_EQ((s->file->open_flags() & open_raw_handle) != 0, c.handle);
      if (first) {
        EXPECT_TRUE(s->adopt_geometry(first->geometry()));
      }
      s->build_map_for_one_split(map, master);
      EXPECT_EQ(s->state, 0u);
      // Overwritten by each split: only the kind after the last one is the verdict for the whole
      // file.
      verdict = s->kind;
      // Moved last, because s is still used up to the line above.
      if (!first) first = std::move(s);
    }
    master.close();
    EXPECT_EQ(verdict, file_snapshot_data_c::v_identical);
    // Identical files leave nothing to send, so the map holds no data bytes.
    EXPECT_EQ(map.data_size(), 0);
    for (const std::string& p : splits) fs::remove(p);
  }
  fs::remove_all(dir);
}

}  // namespace
