// Event-items files as a crash can leave them: every item read is applied to
// a change tree, which is then saved again. The saved file is removed before
// each input: the writer appends, so a kept one would grow with every input
// and make each run depend on all the earlier ones. An item's cost is its
// extent: the tree marks each 1 KiB block written and the save writes a record
// (about ten unbuffered system calls) for each 64 KiB of it, so a single write
// item of 4 GiB took seconds. Items are applied up to 64 MiB of written bytes
// in all; the reading of every item is still fuzzed whole.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_root.h"
#include "journal/changes_manager.h"
#include "journal/event_items.h"

namespace {

class one_file_c : public event_item_file_manipulator_c {
 public:
  bool get_file(std::string* name) override {
    *name = "C:/saved.17";
    return true;
  }
  bool add_file_ref(const std::string&) override { return true; }
  bool release_file(const std::string&) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = journal_fuzz_root("evitemsfuzz");
  std::remove((root + "/drives/C/saved.17").c_str());
  journal_fuzz_put(root + "/drives/C/in.17", data, size);
  one_file_c files;
  events_queue_c queue;
  queue.add_file("C:/in.17", int64_t(size) + 1);
  event_item_factory_c factory;
  changes_manager_c tree(1024);
  tree.add_root_dir();
  tree.add_root_dir();
  tree.transaction_open(3);
  event_item_reader_c reader(&queue, &files, &factory);
  uint64_t extent = 0;
  for (event_item_c* i = reader.first(); i; i = reader.next()) {
    extent += i->data_length();
    if (extent <= (64u << 20)) i->apply(tree);
  }
  event_item_writer_c writer(&files);
  chmgr_saver_c(&writer, &tree, 1024, 65536).save();
  return 0;
}
