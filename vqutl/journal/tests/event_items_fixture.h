// A spool of event-items files with reference counts (what scheduled
// replication keeps), a queue over it, and items as one-line texts.
#pragma once
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "journal/changes_manager.h"
#include "journal/event_items.h"
#include "utl/serial_data.h"

class spool_manipulator_c : public event_item_file_manipulator_c {
 public:
  // host_of gives the host file of a path below "C:/".
  explicit spool_manipulator_c(std::function<std::string(const std::string&)> host_of) : _host_of(std::move(host_of)) {}
  bool get_file(std::string* name) override {
    if (refuse_files) return false;
    *name = put_file("");
    return true;
  }
  bool add_file_ref(const std::string& name) override {
    auto it = _refs.find(name);
    if (it == _refs.end()) return false;
    ++it->second;
    return true;
  }
  bool release_file(const std::string& name) override {
    auto it = _refs.find(name);
    if (it == _refs.end() || it->second <= 0) {
      ADD_FAILURE() << "release of " << name << " without a reference";
      return false;
    }
    if (--it->second == 0) {
      const std::string host = _host(name);
      struct stat st{};
      deleted_sizes[name] = ::stat(host.c_str(), &st) == 0 ? uint64_t(st.st_size) : ~0ull;
      std::remove(host.c_str());
      _refs.erase(it);
    }
    return true;
  }
  bool on_change_tree(changes_manager_c* t) override {
    ++tree_hooks;
    hooked_tree = t;
    return true;
  }
  bool on_auto_recover_complete() override {
    ++auto_recover_calls;
    return true;
  }

  // A file of these bytes holding one reference, as get_file makes them.
  std::string put_file(const std::string& bytes) {
    const std::string rel = "spool/items_" + std::to_string(++_made) + ".17";
    plat::make_dirs(_host_of("spool"));
    std::ofstream(_host_of(rel), std::ios::binary) << bytes;
    _refs["C:/" + rel] = 1;
    return "C:/" + rel;
  }
  int refs(const std::string& name) const {
    auto it = _refs.find(name);
    return it == _refs.end() ? 0 : it->second;
  }
  size_t files() const { return _refs.size(); }

  bool refuse_files = false;
  int tree_hooks = 0;
  int auto_recover_calls = 0;
  changes_manager_c* hooked_tree = nullptr;
  std::map<std::string, uint64_t> deleted_sizes;

 private:
  std::string _host(const std::string& name) const { return _host_of(name.substr(3)); }
  std::function<std::string(const std::string&)> _host_of;
  std::map<std::string, int> _refs;
  int _made = 0;
};

class event_items_fixture : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    put(".keep", "");
  }
  void TearDown() override {
    queue.clear();
    EXPECT_EQ(spool.files(), 0u) << "a file kept a reference";
    host_root_fixture::TearDown();
  }

  static std::string describe(const event_item_c& i, bool full = false) {
    char b[256];
    std::string s = std::to_string(i.type()) + " " + std::to_string(i.root_index) + ":" +
                    (i.path.size() > 64 ? "<" + std::to_string(i.path.size()) + ">" : i.path);
    switch (i.type()) {
      case jtype::create:
        std::snprintf(b, sizeof b, " mode=%x", static_cast<const create_event_item_c&>(i).mode);
        break;
      case jtype::write: {
        auto& w = static_cast<const write_event_item_c&>(i);
        std::snprintf(b, sizeof b, " @%llu+%u", static_cast<unsigned long long>(w.offset), w.length);
        break;
      }
      case jtype::truncate:
        std::snprintf(b, sizeof b, " size=%llu",
                      static_cast<unsigned long long>(static_cast<const truncate_event_item_c&>(i).size));
        break;
      case jtype::remove: std::snprintf(b, sizeof b, " dir=%d", i.is_dir()); break;
      case jtype::rename: {
        const std::string second = i.second_path();
        s += "->" + std::to_string(i.second_root_index()) + ":" +
             (second.size() > 64 ? "<" + std::to_string(second.size()) + ">" + second.substr(second.size() - 1) : second);
        std::snprintf(b, sizeof b, " dir=%d", i.is_dir());
        break;
      }
      case jtype::change_attributes:
        std::snprintf(b, sizeof b, " mode=%x", static_cast<const change_attributes_event_item_c&>(i).mode);
        break;
      case jtype::change_security: {
        auto& c = static_cast<const change_security_event_item_c&>(i);
        std::snprintf(b, sizeof b, " info=%u dir=%u flag=%u", c.security_info, c.dir, c.security_flag);
        break;
      }
      case jtype::user: {
        auto& u = static_cast<const usr_event_item_c&>(i);
        std::snprintf(b, sizeof b, " id=%u type=%u", u.user_id, u.user_type);
        break;
      }
      case jtype::set_zero_data: {
        auto& z = static_cast<const set_zero_data_event_item_c&>(i);
        std::snprintf(b, sizeof b, " %llu-%llu", static_cast<unsigned long long>(z.offset),
                      static_cast<unsigned long long>(z.end));
        break;
      }
      default: b[0] = 0;
    }
    s += b;
    if (full)
      s += " #" + std::to_string(i.event_id) + " t" + std::to_string(i.time) + " x" + std::to_string(i.transaction_id);
    return s;
  }

  // One item of each type an items file carries, distinct in every field.
  static std::vector<std::unique_ptr<event_item_c>> one_of_each(const std::string& path) {
    std::vector<std::unique_ptr<event_item_c>> v;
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

  static std::string items_file(const std::vector<write_event_item_c>& items) {
    base_serial_data_c d;
    for (auto& i : items) i.serialize(&d);
    return std::string(reinterpret_cast<const char*>(d.get_data()), d.get_size());
  }

  std::vector<std::string> read_all(bool full = false) {
    std::vector<std::string> out;
    event_item_reader_c r(&queue, &spool, &factory);
    for (event_item_c* i = r.first(); i; i = r.next()) out.push_back(describe(*i, full));
    return out;
  }

  void apply_all(changes_manager_c& tree) {
    event_item_reader_c r(&queue, &spool, &factory);
    for (event_item_c* i = r.first(); i; i = r.next()) i->apply(tree);
  }

  // What the saver writes for the tree, read back from its file.
  std::vector<std::string> save(changes_manager_c& tree) {
    events_queue_c q(&spool);
    {
      event_item_writer_c w(&spool);
      chmgr_saver_c(&w, &tree, static_cast<uint32_t>(tree.block_size()), 65536).save();
      q.add_file(w.file_name(), static_cast<int64_t>(w.written()));
    }
    std::vector<std::string> out;
    event_item_reader_c r(&q, &spool, &factory);
    for (event_item_c* i = r.first(); i; i = r.next()) out.push_back(describe(*i));
    return out;
  }

  spool_manipulator_c spool{[this](const std::string& rel) { return host(rel); }};
  events_queue_c queue{&spool};
  event_item_factory_c factory;
};
