// Undo lists over small event sequences: each sequence (oldest first) becomes
// an "EvLst" answer as the replica writes it (newest first), fed to a list of
// the executor fixture's scenario (roots "C:/" and "D:/data").
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "executor_fixture.h"
#include "undo_lists/undo_list.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace undo_lists_test {

using executor_test::replica;

struct ev_s {
  ev_s(int type, std::string name, int root = 1, bool dir = false, uint32_t time = 100, std::string own = "")
      : type(type), name(std::move(name)), root(root), own(std::move(own)), dir(dir), time(time) {}
  int type;
  std::string name;
  int root;
  std::string own;  // the type's keys, as attribute text
  bool dir;
  uint32_t time;
};

inline ev_s wr(const std::string& name, uint64_t offset, uint32_t length, int root = 1) {
  return ev_s(2, name, root, false, 100, "o=\"" + std::to_string(offset) + "\" w=\"" + std::to_string(length) + "\"");
}
// A rename from name to second.
inline ev_s ren(const std::string& name, const std::string& second, bool dir = false, int root = 1) {
  return ev_s(6, name, root, dir, 100, "sr=\"" + std::to_string(root) + "\" s=\"" + second + "\"");
}
inline ev_s usr(const std::string& name = "mark") { return ev_s(9, name, 255, false, 100, "j=\"1\" y=\"4\""); }
inline ev_s app(const std::string& name = "app") { return ev_s(10, name, 255, false, 100, "j=\"1\" y=\"2\" s=\"cat\""); }

// Children newest first, ids first_id upwards from the oldest.
inline std::string chunk_text(const std::vector<ev_s>& events, uint64_t first_id, uint64_t rc, uint64_t nr,
                              uint64_t tn, int64_t nm = -1) {
  std::string children;
  for (size_t i = events.size(); i-- > 0;) {
    const ev_s& e = events[i];
    children += "<ev e=\"" + std::to_string(e.type) + "\" i=\"" + std::to_string(first_id + i) + "\" t=\"" +
                std::to_string(e.time) + "\" r=\"" + std::to_string(e.root) + "\" n=\"" + e.name + "\" d=\"" +
                (e.dir ? "True" : "False") + "\" " + e.own + "/>";
  }
  return "<answer><EvLst Nm=\"" + std::to_string(nm < 0 ? int64_t(events.size()) : nm) + "\" Rc=\"" +
         std::to_string(rc) + "\" Nr=\"" + std::to_string(nr) + "\" Tn=\"" + std::to_string(tn) + "\">" + children +
         "</EvLst></answer>";
}

class undo_list_fixture_c : public executor_test::executor_fixture_c {
 protected:
  std::unique_ptr<undo_list_c> list = std::make_unique<undo_list_c>(nullptr, replica);
  utl_stream_c error;
  uint64_t next = 0, newest = 0;
  bool more = false;

  void SetUp() override {
    executor_fixture_c::SetUp();
    list = std::make_unique<undo_list_c>(conf.get(), replica);
  }
  bool feed(const std::string& text, bool apply = true) {
    xml_tree_ct<xml_item_c> tree;
    if (!tree.load_from_str(text.c_str(), false, true)) return false;
    return list->add_events_and_get_new_command(&next, tree.root(), &more, error, apply, &newest);
  }
  // The whole sequence as one last chunk, ids from 1.
  bool feed_all(const std::vector<ev_s>& events) {
    list->add_events_and_get_new_command(&next, nullptr, &more, error, false, &newest);
    return feed(chunk_text(events, 1, 0, events.size(), events.size()));
  }
  // Per view, oldest first: S selected, R removed, . neither.
  std::string marks() {
    std::string out;
    for (int64_t i = 0; i < list->events().count(); ++i) {
      const event_rewind_view_c* v = list->events()[i];
      out += v->is_selected() ? 'S' : (v->flags() & event_rewind_view_c::removed) ? 'R' : '.';
    }
    return out;
  }
  event_rewind_view_c* at(int64_t i) { return list->events()[i]; }
};

}  // namespace undo_lists_test
