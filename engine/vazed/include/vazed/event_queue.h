// The two queues the engine fetches over the port: general events (finished
// journals, driver errors) and notifications (renames waiting for approval).
// Each sets its named event while it holds something.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "named_event/named_event.h"

namespace vazed {

class event_queue_c {
 public:
  // False when the named events cannot be opened.
  bool open();
  void clear();

  void push_general(uint8_t kind, uint16_t group, const std::vector<std::string>& texts);
  // Logged and queued as a general event of kind general_driver_error.
  void driver_error(uint16_t group, const std::string& text);
  // A change reached the volume and no journal holds it (general_changes_lost):
  // the group's scenarios synchronise their replicas again. names, when
  // given, are every file it may have been (in the journals' form), after the
  // text: then only those are synchronised again.
  void changes_lost(uint16_t group, const std::string& text, const std::vector<std::string>& names = {});
  void push_notification(std::vector<unsigned char> event);
  // False when the queue is empty.
  bool pop_general(std::vector<unsigned char>* out);
  bool pop_notification(std::vector<unsigned char>* out);

 private:
  std::mutex _mu;  // both queues and their events
  std::deque<std::vector<unsigned char>> _general;
  std::deque<std::vector<unsigned char>> _notifications;
  plat::named_event_c _general_event;
  plat::named_event_c _notify_event;
};

void log_line(const std::string& text);

}  // namespace vazed
