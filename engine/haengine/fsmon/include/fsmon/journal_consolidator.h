// The journal consolidator of a scheduled scenario: capture hands it the
// scenario's events instead of journalling them; it folds them into a change
// tree, writes the tree out as event-items files at its threshold, on a
// switch to skip-written-data mode and at the cycle's consistency bookmark,
// and sends a replica's queue of such files as consolidated journal maps.
// The bookmark and the switch are handed on only once the changes before them
// are in the queue: a switch whose flush fails waits for the next flush that
// succeeds (a threshold, a switch or a bookmark); a bookmark whose flush fails
// is given up, and its changes go with the next one.
//
//   fsmon_c monitor(notifier, &std_journal_consolidator_c::make);
//   auto* c = static_cast<std_journal_consolidator_c*>(monitor.get_consolidator(id));
//   c->set_file_manipulator(spool);
//   c->set_observer(new replicas_observer_c(...));
//
// Intake runs on the scenario's event thread; send, consolidate and the
// bookmark calls on the scheduled replication's thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fsmon/fsmon_partners.h"
#include "journal/changes_manager.h"
#include "journal/consolidated_map.h"
#include "journal/event_items.h"
#include "utl/message.h"

class mtk_event_c;

// How scheduled replication learns of flushed files.
class change_state_event_observer_c {
 public:
  virtual ~change_state_event_observer_c() = default;
  virtual void on_change_state(uint64_t events_num) = 0;
  // The consolidator's queue at the bookmark; the observer takes its own references.
  virtual void on_bookmark(events_queue_c& queue) = 0;
  virtual void on_notify(uint64_t, uint64_t, uint64_t) {}
};

class std_journal_consolidator_c : public journal_consolidator_i {
 public:
  struct sizes_s {
    uint32_t block_size = 1024;
    uint32_t write_block_size = 65536;
    uint32_t map_size = 1048576;
  };
  // "BitmapBlockSize", "WriteBlockSize", "ConsolidatedJournalMapSize", clamped.
  static sizes_s configured_sizes();
  // The capture's factory.
  static journal_consolidator_i* make(uint32_t scenario_id);

  explicit std_journal_consolidator_c(const sizes_s& sizes);
  ~std_journal_consolidator_c() override;

  bool add_two_path_event_at(journal_event_c* e, uint16_t root, uint16_t offset, uint16_t root2, uint16_t offset2,
                             journal_observer_subject_c* observers) override;
  bool add_two_path_event(journal_event_c* e, uint16_t root, const char* path, uint16_t root2, const char* path2,
                          journal_observer_subject_c* observers) override;
  bool add_event_at(journal_event_c* e, uint16_t root, uint16_t offset, journal_observer_subject_c* observers) override;
  bool add_event(journal_event_c* e, uint16_t root, const char* path, journal_observer_subject_c* observers) override;
  bool add_rename_out_at(journal_event_c* e, uint16_t root, uint16_t offset,
                         journal_observer_subject_c* observers) override;
  bool add_rename_out(journal_event_c* e, uint16_t root, const char* path,
                      journal_observer_subject_c* observers) override;
  void add_root_dir(const root_dir_c&) override { add_root_dir(); }
  void remove_root_index(uint16_t root) override { remove_root_dir(root); }
  // Kept, and traced; the last one stays readable.
  void on_error(const message_c& message) override;

  // True once a bookmark was handed on; a bookmark whose flush failed is not.
  bool is_bookmark_reached();
  // True (once) when a bookmark's flush failed since the last call: that
  // bookmark is never handed on, and its changes go with the next one.
  bool take_bookmark_failure();
  void reset_bookmark();
  // A replica's queue, merged, as maps with the bookmark and the user events
  // behind it; the last map carries the done event.
  bool send(map_sender_c* sender, const std::vector<std::string>& snapshot_roots, mtk_event_c* done_event,
            events_queue_c* queue);
  void* get_reserved() { return nullptr; }
  bool add_root_dir();
  bool remove_root_dir(uint16_t index);
  void set_observer(change_state_event_observer_c* observer);
  void set_file_manipulator(event_item_file_manipulator_c* manipulator);
  // Merges a queue of more than one file into one.
  void consolidate(events_queue_c* queue);
  void set_flush_threshold(uint64_t count) { _flush_threshold = count; }
  uint32_t get_block_size() const { return _sizes.block_size; }
  const sizes_s& sizes() const { return _sizes; }
  void notify_observer(uint64_t a, uint64_t b, uint64_t c);
  bool query_change_tree();
  bool call_change_tree_hook();

  changes_manager_c& tree() { return _tree; }
  events_queue_c& queue() { return _queue; }
  size_t pending_user_events();
  size_t bookmark_user_events();
  std::vector<std::string> errors();
  consolidated_event_counter_c& counter() { return _counter; }
  // Data bytes of the write records of the maps sent so far.
  uint64_t data_bytes_sent() const { return _data_bytes_sent; }

 private:
  bool _add_event(journal_event_c* e, uint16_t root, const char* path, journal_observer_subject_c* observers);
  void _apply(event_item_c& item);
  // After a change entered the tree.
  void _changed();
  void _check_threshold();
  // False, with the tree kept, when its items could not be written.
  bool _flush_chmgr();
  // A flush point: the tree flushed, then what waits for a flush handed on.
  bool _flush();
  void _hand_on_held();
  void _transfer_on_consistency_bookmark(uint32_t user_id);
  // The tree saved into a new items file, written whole and synced; its
  // record (none for an empty tree) in out. False, reported, with no file.
  bool _write_items(changes_manager_c& tree, events_queue_c& out);
  uint64_t _queued_items();
  void _consolidate(events_queue_c* queue);

  events_queue_c _queue;
  std::mutex _user_events_lock;
  std::deque<std::unique_ptr<usr_event_item_c>> _pending_user_events;
  std::deque<std::unique_ptr<usr_event_item_c>> _bookmark_user_events;
  std::atomic<bool> _bookmark_reached{false};
  uint64_t _flush_threshold = 100000;
  // After a threshold flush failed: the tree's size at which it goes again.
  uint64_t _threshold_retry_at = 0;
  sizes_s _sizes;
  changes_manager_c _tree;
  std::atomic<uint64_t> _bookmark_user_id{0};
  std::atomic<bool> _bookmark_failed{false};
  // A change state whose flush failed: the queued items from before it, and
  // whether changes from after it entered the tree since.
  bool _change_state_held = false;
  uint64_t _change_state_position = 0;
  bool _changed_after_change_state = false;
  std::unique_ptr<change_state_event_observer_c> _observer;
  event_item_factory_c _item_factory;
  event_item_file_manipulator_c* _manipulator = nullptr;
  consolidated_event_counter_c _counter;
  uint64_t _data_bytes_sent = 0;
  std::mutex _errors_lock;
  std::vector<std::string> _errors;
};
