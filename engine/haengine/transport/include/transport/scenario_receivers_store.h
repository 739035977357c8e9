// The process-wide list of the receivers through which scenarios talk, for
// code that has no reference to the scenario object (notification delegates).
// The store does not own the receivers; a receiver found is held in use, and
// its owner lets go of it (let_go_of) before deleting it, which waits for the
// uses still running.
#pragma once
#include <cstdint>

class z_receiver_c;

namespace scenario_receivers_store_n {

struct scen_data_s {
  uint32_t scenario_id = 0;
  int64_t host_id = -1;
  bool operator==(const scen_data_s& other) const {
    return scenario_id == other.scenario_id && host_id == other.host_id;
  }
};

// Scenario id with every bit set: the first receiver of the store.
inline constexpr uint32_t any_scenario = 0xFFFFFFFFu;

// A receiver found in the store; its owner's let_go_of waits while this lives.
class receiver_use_c {
 public:
  receiver_use_c() = default;
  receiver_use_c(receiver_use_c&& other) noexcept : _receiver(other._receiver) { other._receiver = nullptr; }
  receiver_use_c& operator=(receiver_use_c&& other) noexcept;
  receiver_use_c(const receiver_use_c&) = delete;
  receiver_use_c& operator=(const receiver_use_c&) = delete;
  ~receiver_use_c() { release(); }
  z_receiver_c* get() const { return _receiver; }
  z_receiver_c* operator->() const { return _receiver; }
  explicit operator bool() const { return _receiver != nullptr; }
  // Ends the use early.
  void release();
  // The owner lets go of the receiver (it waits for this use): start no more sends.
  bool owner_letting_go() const;

 private:
  friend receiver_use_c use_receiver(uint32_t scenario_id, int64_t host_id);
  explicit receiver_use_c(z_receiver_c* receiver) : _receiver(receiver) {}
  z_receiver_c* _receiver = nullptr;
};

// Appends without checking; of two entries with one key the first is found.
void add_receiver(z_receiver_c* receiver, uint32_t scenario_id, int64_t host_id);
// Removes the first entry with the key; the receiver is not touched.
void remove_receiver(uint32_t scenario_id, int64_t host_id);
// The receiver of the first entry with the key, held in use; empty when none.
receiver_use_c use_receiver(uint32_t scenario_id, int64_t host_id);
// Removes every entry of the receiver, then returns once no use of it is
// left. Never called from a thread that holds a use of it.
void let_go_of(z_receiver_c* receiver);

}  // namespace scenario_receivers_store_n
