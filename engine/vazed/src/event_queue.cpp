/*
 * Keeps two independent first-in, first-out queues of encoded events, general and notification,
 * each paired with a named event that signals waiting entries. A push appends and sets the signal;
 * a pop takes the oldest entry and resets the signal only once its queue is empty. One mutex
 * covers both queues and both signals, so no push can slip between a pop's emptiness check and its
 * reset and be left unsignalled. Driver errors and lost changes go to stderr before they are
 * queued.
 */
#include "vazed/event_queue.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/capture_protocol.h"

namespace vazed {

// One write(2) past stdio: a libfuse worker cancelled inside its perror (its
// read of the device is a cancellation point) leaves stderr's stdio lock held
// for good, and a line waiting for that lock would hold the daemon's stop.
void log_line(const std::string& text) {
  const std::string line = "vazed: " + text + "\n";
  for (size_t at = 0; at < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // Any other failure, or a write of nothing, drops the rest of the line rather than looping on
    // it.
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

bool event_queue_c::open() {
  std::lock_guard<std::mutex> g(_mu);
  if (!_general_event.open(plat::capture::general_event_name) || !_notify_event.open(plat::capture::notify_event_name))
    return false;
  // Whatever state the named events were opened in, both start unsignalled.
  _general_event.reset();
  _notify_event.reset();
  return true;
}

void event_queue_c::clear() {
  std::lock_guard<std::mutex> g(_mu);
  _general.clear();
  _notifications.clear();
  _general_event.reset();
  _notify_event.reset();
}

void event_queue_c::push_general(uint8_t kind, uint16_t group, const std::vector<std::string>& texts) {
  std::string data;
  for (const auto& t : texts) {
    data += t;
    data += '\0';
  }
  // Kind sits at byte 0, group at bytes 2-3 and the text length at bytes 4-7, in the machine's
  // byte order; byte 1 stays zero from this fill. Texts "ab" and "c" give a length of 5, both
  // terminators counted.
  std::vector<unsigned char> ev(plat::capture::general_event_header + data.size(), 0);
  ev[0] = kind;
  std::memcpy(ev.data() + 2, &group, 2);
  const uint32_t len = static_cast<uint32_t>(data.size());
  std::memcpy(ev.data() + 4, &len, 4);
  std::memcpy(ev.data() + plat::capture::general_event_header, data.data(), data.size());
  std::lock_guard<std::mutex> g(_mu);
  _general.push_back(std::move(ev));
  _general_event.set();
}

void event_queue_c::driver_error(uint16_t group, const std::string& text) {
  log_line(text);
  push_general(plat::capture::general_driver_error, group, {text});
}

void event_queue_c::changes_lost(uint16_t group, const std::string& text, const std::vector<std::string>& names) {
  log_line(text);
  std::vector<std::string> texts{text};
  // The message stays first, so a reader can tell it from the names after it.
  texts.insert(texts.end(), names.begin(), names.end());
  push_general(plat::capture::general_changes_lost, group, texts);
}

void event_queue_c::push_notification(std::vector<unsigned char> event) {
  std::lock_guard<std::mutex> g(_mu);
  _notifications.push_back(std::move(event));
  _notify_event.set();
}

bool event_queue_c::pop_general(std::vector<unsigned char>* out) {
  std::lock_guard<std::mutex> g(_mu);
  if (_general.empty()) return false;
  *out = std::move(_general.front());
  _general.pop_front();
  if (_general.empty()) _general_event.reset();
  return true;
}

bool event_queue_c::pop_notification(std::vector<unsigned char>* out) {
  std::lock_guard<std::mutex> g(_mu);
  if (_notifications.empty()) return false;
  *out = std::move(_notifications.front());
  _notifications.pop_front();
  if (_notifications.empty()) _notify_event.reset();
  return true;
}

}  // namespace vazed
