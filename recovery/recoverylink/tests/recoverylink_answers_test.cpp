// The restore progress the connector reads from the engine's answer to 120, in the form
// the restored machine's engine passes on from its master: no figures yet, a restore
// part done, done, and an answer whose counts no restore can have.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "recoverylink/link_answers.h"
#include "transport/z_message.h"

namespace {

// One "Stats" item: the scenario's state, its synchronisation's state and the root
// directories of host 2 as "ToSebdByte TotalByte synch_byte".
std::string reply(int state, int sync_state, const std::vector<std::vector<std::string>>& dirs) {
  std::string rows;
  for (size_t i = 0; i < dirs.size(); ++i)
    rows += "<RootDir ID=\"" + std::to_string(i) + "\" FileName=\"//?/Volume{3D49BE50-0000-0000-0000-00000010000" +
            std::to_string(i) + "}\" State=\"CompareAndSend\" InitTime=\"1799029196\" PastTime=\"0\" TotalByte=\"" +
            dirs[i][1] + "\" SavedByte=\"0\" synch_byte=\"" + dirs[i][2] + "\" ToSebdByte=\"" + dirs[i][0] +
            "\" TotalNumFiles=\"8\" SavedNumFiles=\"0\" synch_file=\"0\" MappedNumFiles=\"0\" CompletedNumFiles=\"1\" "
            "FailedByte=\"0\" FailedFile=\"0\" InitDateTime=\"\" PastDateTime=\"\" Orig_synch_byte=\"0\"/>";
  const std::string data = rows.empty() ? "" : "<SynchData><Replica ID=\"2\">" + rows + "</Replica></SynchData>";
  return "<stats_list scenario_count=\"1\"><Stats Ver=\"16.5.7.4795\" master_host_name=\"h1\" ScId=\"13\" Ind=\"1\" "
         "Pend=\"False\" AutoMan=\"True\" State=\"" +
         std::to_string(state) +
         "\" PrevState=\"0\" SessionId=\"1915542301\" ChangeStateCount=\"2\" Mode=\"5\" task_on_restart=\"False\" "
         "out_of_band_sync=\"True\" Tm=\"1799029195\" LastTm=\"0\" CacheFlag=\"12\" timezone=\"0\" "
         "current_time=\"1799029196\" scen_name=\"srv1-13\" HostIndex=\"2\"><SyncSt State=\"" +
         std::to_string(sync_state) +
         "\" Type=\"0\" CalcMD5=\"False\" IsSync=\"True\" IsSyncMaster=\"True\" IsSyncReplicated=\"True\" "
         "IsSyncReplicatedTime=\"0\" Changed=\"True\">" +
         data + "</SyncSt></Stats></stats_list>";
}

TEST(recoverylink_answers, TheRestoreProgressOfAnAnswer) {
  const std::string big = "9223372036854775807";
  const struct {
    const char* what;
    std::string answer;
    int32_t status;
    std::vector<std::pair<int64_t, int64_t>> dirs;  // total, synced
  } cases[] = {
      {"no figures yet", reply(0, 4, {}), 1, {}},
      {"part", reply(0, 4, {{"341037", "341037", "341037"}, {"500023", "500023", "0"}}), 1, {{341037, 341037}, {500023, 0}}},
      {"done", reply(0, 5, {{"341037", "341037", "341037"}, {"500023", "500023", "1000"}}), 2,
       {{341037, 341037}, {500023, 500023}}},
      {"nothing to send: the total", reply(0, 4, {{"0", "4096", "1024"}}), 1, {{4096, 1024}}},
      {"stopped", reply(1, 4, {{"10", "10", "5"}}), 3, {{10, 5}}},
      // More done than to do, counts below 0: none below 0, never more done than to do.
      {"hostile", reply(0, 4, {{"100", "100", big}, {"0", "-5", "3"}, {"200", "200", "-7"}, {big, big, big}}), 1,
       {{100, 100}, {0, 0}, {200, 0}, {INT64_MAX, INT64_MAX}}},
  };
  for (const auto& c : cases) {
    z_data_c answer;
    ASSERT_TRUE(answer.load_from_str(c.answer.c_str(), false, false)) << c.what;
    bmr_scenario_stats_s* r = recoverylink_n::read_progress_answer(answer, c.answer.size());
    ASSERT_NE(r, nullptr) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->scenario_id, 13u) << c.what;
    ASSERT_EQ(r->root_dir_count, c.dirs.size()) << c.what;
    for (size_t i = 0; i < c.dirs.size(); ++i) {
      EXPECT_EQ(r->root_dirs[i].total_bytes, c.dirs[i].first) << c.what << " " << i;
      EXPECT_EQ(r->root_dirs[i].synced_bytes, c.dirs[i].second) << c.what << " " << i;
    }
    recoverylink_n::free_stats(r);
  }
}

}  // namespace
