// A queue over a spool of event-items files, and items as one-line texts.
#pragma once
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "event_item_spool.h"
#include "host_root_fixture.h"
#include "journal/changes_manager.h"
#include "journal/event_items.h"
#include "utl/serial_data.h"

class event_items_fixture : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    put(".keep", "");
  }
  void TearDown() override {
    // The queue lets go of its files first; only then can the spool's count show a reference held
    // elsewhere. The base is torn down last.
    queue.clear();
    EXPECT_EQ(spool.files(), 0u) << "a file kept a reference";
    host_root_fixture::TearDown();
  }

  static std::string describe(const event_item_c& i, bool full = false) { return describe_item(i, full); }

  // One item of each type an items file carries, distinct in every field.
  static std::vector<std::unique_ptr<event_item_c>> one_of_each(const std::string& path) {
    std::vector<std::unique_ptr<event_item_c>> v;
    // Takes ownership of the item. The numbers come from the size before insertion: the rename,
    // sixth in the list, gets id 1005, transaction 15 and root 5.
    auto add = [&](event_item_c* i) {
      i->event_id = 1000 + v.size();
      i->time = 1700000000 + int64_t(v.size());
      i->transaction_id = v.size() * 3;
      i->root_index = static_cast<uint16_t>(v.size());
      i->path = path;
      v.emplace_back(i);
    };
    auto* c = new create_event_item_c;
    c->mode = 0xB7801;
    add(c);
    auto* w = new write_event_item_c;
    // Above 32 bits, so an offset cut to 32 bits on its way would read back as 3.
    w->offset = (1ull << 40) + 3;
    w->length = 65536;
    add(w);
    auto* t = new truncate_event_item_c;
    t->size = 77;
    add(t);
    add(new close_event_item_c);
    auto* r = new remove_event_item_c;
    r->dir = 1;
    add(r);
    auto* m = new rename_event_item_c;
    m->second_root = 9;
    // The last character is replaced, so "d/f1" gives "d/f2".
    m->second = path.substr(0, path.size() - 1) + "2";
    m->dir = 1;
    add(m);
    auto* a = new change_attributes_event_item_c;
    a->mode = 0x81a4;
    add(a);
    auto* s = new change_security_event_item_c;
    s->security_info = 15;
    s->dir = 1;
    s->security_flag = 1;
    add(s);
    auto* u = new usr_event_item_c;
    u->user_id = 42;
    u->user_type = 4;
    add(u);
    auto* z = new set_zero_data_event_item_c;
    z->offset = 4096;
    z->end = 8192;
    add(z);
    return v;
  }

  static write_event_item_c write_item(const std::string& path, uint64_t offset, uint32_t length) {
    write_event_item_c w;
    w.path = path;
    w.offset = offset;
    w.length = length;
    return w;
  }

  // The bytes of the items back to back, built in memory without the spool or a writer.
  static std::string items_file(const std::vector<write_event_item_c>& items) {
    base_serial_data_c d;
    for (auto& i : items) i.serialize(&d);
    return std::string(reinterpret_cast<const char*>(d.get_data()), d.get_size());
  }

  std::vector<std::string> read_all(bool full = false) {
    std::vector<std::string> out;
    event_item_reader_c r(&queue, &spool, &factory);
    // Each item is turned into text before the reader moves on, so no item pointer is kept across
    // next.
    for (event_item_c* i = r.first(); i; i = r.next()) out.push_back(describe(*i, full));
    return out;
  }

  // Replays the queued items into the tree in queue order, each one making its own change.
  void apply_all(changes_manager_c& tree) {
    event_item_reader_c r(&queue, &spool, &factory);
    for (event_item_c* i = r.first(); i; i = r.next()) i->apply(tree);
  }

  // What the saver writes for the tree, read back from its file.
  std::vector<std::string> save(changes_manager_c& tree) {
    // A queue of its own on the shared spool keeps the saved file out of the fixture's queue, so
    // read_all does not see it.
    events_queue_c q(&spool);
    {
      event_item_writer_c w(&spool);
      // The saver works in the tree's own block size, so the writes it makes from block maps match
      // the blocks marked there.
      chmgr_saver_c(&w, &tree, static_cast<uint32_t>(tree.block_size()), 65536).save();
      q.add_file(w.file_name(), static_cast<int64_t>(w.written()));
    }
    std::vector<std::string> out;
    event_item_reader_c r(&q, &spool, &factory);
    for (event_item_c* i = r.first(); i; i = r.next()) out.push_back(describe(*i));
    return out;
  }

  // Declared before the queue, which points to it, and so destroyed after it. The lambda asks host
  // for the place at each call, not when the fixture is built.
  spool_manipulator_c spool{[this](const std::string& rel) { return host(rel); }};
  events_queue_c queue{&spool};
  event_item_factory_c factory;
};
