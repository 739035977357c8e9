// The file sender of a connection: sends the connection's spooled files one
// at a time, in queue order, on the "SendFileThread" pool; judges every
// transfer result (done, dropped, or sent again) and tells its observers when
// the link goes down or up.
//
//   file_sender_c sender(duplex, "papa", scenario_id, own_index, 0);
//   sender.add_file(spooled);            // takes one holder of the file
//   rep_router_c::add_executor(rep_router_c::send_file_pool, &sender);
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <mutex>
#include <vector>

#include "mtk/sync.h"
#include "replication/rep_connections.h"
#include "utl/thread_pool.h"

class z_file_c;
class z_spool_file_c;

class file_sender_c : public thread_pool_task_executor_c {
 public:
  // Observers of the senders. The base fans every call out to the notifiers
  // registered with it, in order; it does not own them.
  class file_sender_notifier_c {
   public:
    file_sender_notifier_c() = default;
    file_sender_notifier_c(const file_sender_notifier_c&) = delete;
    file_sender_notifier_c& operator=(const file_sender_notifier_c&) = delete;
    virtual ~file_sender_notifier_c() = default;
    virtual void on_connection_down(uint64_t peer);
    virtual void on_connection_up(uint64_t peer);
    virtual void on_file_resend(uint64_t peer, z_spool_file_c* file);
    virtual void on_file_sent(uint64_t peer, z_spool_file_c* file);
    void add(file_sender_notifier_c* notifier);
    void remove(file_sender_notifier_c* notifier);

   private:
    // Held while a notifier is called, so that one removed is called no more.
    std::mutex _lock;
    std::vector<file_sender_notifier_c*> _notifiers;
  };

  file_sender_c(rep_duplex_c* duplex, const std::string& peer_name, uint32_t scenario_id, uint64_t own_index,
                uint64_t peer_index);
  // The network object, the scenario, both indexes and the peer name of another
  // sender; the acknowledgement list is locked.
  explicit file_sender_c(const file_sender_c& other);
  file_sender_c& operator=(const file_sender_c&) = delete;
  ~file_sender_c() override;

  bool has_waiting_tasks(uint32_t* wait_ms) override;
  void execute_task() override;
  const char* get_task_name() override { return _name.empty() ? nullptr : _name.c_str(); }
  // Takes one holder of the file.
  virtual void add_file(z_spool_file_c* file);
  // Releases the current file, the queue and the files awaiting acknowledgement.
  virtual void file_sender_clear();

  void set_peer_name(const std::string& name);
  const std::string& peer_name() const { return _peer_name; }
  void set_peer_index(uint64_t index) { _peer_index = index; }
  uint64_t peer_index() const { return _peer_index; }
  file_sender_notifier_c& notifier() { return _notifier; }

  // For the derived senders: sends the current message (asynchronously with
  // the acknowledgement id out when asked); false with retry set when the link
  // cannot take it now.
  bool _send_file(z_file_c& file, bool& retry, bool async, uint32_t* ack);
  // Judges a transfer result: true when the file is done; retry false drops it.
  bool _handle_error(z_file_c& file, bool& retry, int32_t code, bool report);

  // The parent's: drops the directory snapshots, current and queued.
  void clear_send_q_by_type();
  // A kid's: drops the files of the kind; false (nothing removed) while such a
  // file is being sent over a connected link.
  bool clear_send_q_by_type(int32_t kind, bool delete_file);

  // For tests and the senders to come.
  size_t queued();
  z_spool_file_c* current() const { return _current; }
  void add_for_ack(uint64_t ack, z_spool_file_c* file);

 protected:
  bool _get_next_current_file();
  bool _can_send();
  void _notify(const char* id, const std::vector<std::string>& params);
  void _rename();
  // A file the peer will never get (a result that drops it): the kids'
  // senders make the peer out of step for what matters to its data.
  virtual void _on_dropped(z_file_c& file, int32_t code) {
    (void)file;
    (void)code;
  }
  // The router's out-of-step path for the peer.
  void _peer_out_of_step(const std::string& file, const std::string& reason);
  static std::string _transfer_text(int32_t code);

  // How long a file the peer failed waits before it goes again (0: at once).
  uint32_t _resend_wait();
  // How long the next attempt waits for the link (0: it is there).
  uint32_t _reconnect_wait();

  rep_duplex_c* _duplex;
  std::string _peer_name;
  std::string _name;
  z_spool_file_c* _current = nullptr;
  reconnect_timeout_c _backoff;
  // The last attempt found the link connected but the router's kid disconnected.
  std::atomic<bool> _held_down{false};
  // A file the peer failed while the link stays up goes again after a growing
  // pause, never at once: a lasting fault of the peer (its disk) would have it
  // sent without end. A success ends the pause.
  mtk_crit_section_c _resend_lock;
  reconnect_timeout_c _resend_backoff GUARDED_BY(_resend_lock);
  mtk_crit_section_c _lock ACQUIRED_BEFORE(_ack_lock);  // the queue and the current slot's changes
  std::deque<z_spool_file_c*> _queue GUARDED_BY(_lock);
  // A step is sending _current: a clearing leaves it to the step, whatever
  // the link says meanwhile (the step releases it).
  bool _on_wire GUARDED_BY(_lock) = false;
  mtk_crit_section_c _ack_lock;
  bool _ack_locked;
  std::map<uint64_t, z_spool_file_c*> _acks GUARDED_BY(_ack_lock);
  uint32_t _scenario_id;
  uint64_t _own_index;
  uint64_t _peer_index;
  bool _per_file_flag = false;
  file_sender_notifier_c _notifier;
};
