// A "GetRewindList" request as a management peer can send it: a sub-command
// byte, a consistency byte, "start_from" and "request_count" (i64 big-endian
// each), then the command's tree as XML text, whose "undo_filter" item builds
// the query. Each input starts a query from its tree, asks the sub-command and
// pages with its values over a small history of writes and bookmarks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "history/history_repository.h"
#include "journal_exec/journal_history_manager.h"
#include "platform/byte_order.h"
#include "platform/host_root.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/generic_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/vkf_index_tables.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

struct rewind_request_world_s {
  rewind_request_world_s() {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/rewind_request_fuzz_XXXXXX";
    char* tmpl = t.data();
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    plat::set_host_root(tmpl);
    std::ofstream(std::string(tmpl) + "/volumes.cfg") << "C: = drives/C\n";
    plat::make_dirs(dir + "/drives/C");
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    builder = std::make_unique<generic_conf_builder_c>();
    scenario_conf_env().generic = builder->configurator();
    conf = std::make_unique<scenario_conf_c>();
    if (!conf->set_host_data(host_row::spool_directory, 2, vkf_value_c("C:/spool"))) std::abort();
    // 300 records: writes of a.log and b.txt, a bookmark every 25.
    journal_history_repository_c repo(journal_history_manager_c::_obtain_history_dir_name(conf.get(), 2),
                                      journal_history_repository_c::appending);
    for (uint64_t i = 0; i < 300; ++i) {
      std::unique_ptr<journal_history_event_c> r(new_history_event(i % 25 == 24 ? 9 : 2));
      r->type = i % 25 == 24 ? 9 : 2;
      r->event_id = 10 + i;
      r->time = 1704067200 + i;
      r->root_dir = static_cast<uint16_t>(i % 3);
      r->name << (i % 2 ? "dir/a.log" : "dir/b.txt");
      if (!repo.append_history_record(r.get(), nullptr)) std::abort();
    }
    manager = std::make_unique<journal_history_manager_c>(conf.get(), 2);
  }
  ~rewind_request_world_s() {
    manager.reset();
    conf.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::unique_ptr<generic_conf_builder_c> builder;
  std::unique_ptr<scenario_conf_c> conf;
  std::unique_ptr<journal_history_manager_c> manager;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static rewind_request_world_s world;
  if (size < 18) return 0;
  rewind_list_request_s request;
  const uint32_t command = data[0] % 6;
  request.consistency_points_only = data[1] & 1;
  request.start_from = static_cast<int64_t>(be_n::get64(data + 2));
  request.request_count = static_cast<int64_t>(be_n::get64(data + 10));
  const std::string text(reinterpret_cast<const char*>(data + 18), size - 18);
  xml_tree_c doc;
  if (doc.load_from_str(text.c_str(), false, true) && doc.root()) request.request = doc.root();
  for (uint32_t c : {1u, command, 3u, 2u}) {
    xml_item_c answer("Gen");
    world.manager->make_undo_events_list(c, request, &answer);
    if (xml_item_c* list = xml_tree_find(&answer, "undo_list", true); list && xml_tree_count_children(list) > 300)
      std::abort();
  }
  // The query thread ends before the next input starts another.
  world.manager->_terminate_querist();
  return 0;
}
