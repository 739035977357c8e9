/*
 * Builds a message from a stored text. The constructor looks the text up by the upper-cased
 * identifier and puts the caller's last system error in place of "%%%"; each << then fills the
 * next numbered placeholder. The order of the << calls therefore decides where a value lands. A
 * value without a placeholder is appended in brackets, so it still shows.
 */
#include "utl/message.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "platform/last_error.h"
#include "tlog/zktr.h"
#include "utl/message_store.h"

message_c::message_c(const char* id) {
  ZKTR_ENTRY("message_c::message_c");
  // Taken first: the lookup must not stand in for the caller's failure.
  uint32_t code = plat::last_error();
  std::string upper(id ? id : "");
  for (char& c : upper)
    if (islower(static_cast<unsigned char>(c))) c = static_cast<char>(c - 32);
  _id << upper.c_str();
  _found = message_store_c::message(_id.c_str(), _text);
  const char* marker = _text.find_str("%%%");
  if (marker && _text.length()) {
    utl_stream_c error;
    if (code) {
      error << ": ";
      error.add_system_error_text(true, static_cast<int>(code));
    }
    // With no error code the marker is replaced by an empty text, so the user does not see it.
    _text.replace("%%%", error.c_str());
  }
}

message_c& message_c::operator=(const message_c& other) {
  if (this != &other) {
    _id = other._id;
    _text = other._text;
    _found = other._found;
  }
  return *this;
}

void message_c::_format_message(const char* text) {
  ZKTR_ENTRY("message_c::_format_message");
  char placeholder[16];
  // With _next at 2 this searches for "%2". The number advances only after a hit, so values
  // appended in brackets use up no placeholder.
  snprintf(placeholder, sizeof placeholder, "%%%u", _next);
  if (_text.length() && _text.find_str(placeholder)) {
    _text.replace(placeholder, text ? text : "");
    ++_next;
  } else {
    _text << "[" << (text ? text : "") << "]";
  }
}

message_c& message_c::operator<<(const char* text) {
  _format_message(text);
  return *this;
}

message_c& message_c::operator<<(const utl_stream_c& text) {
  _format_message(text.c_str());
  return *this;
}

// Numbers are turned into text by the stream and then take the same path as strings.
#define MESSAGE_NUMBER_ARGUMENT(type)            \
  message_c& message_c::operator<<(type value) { \
    utl_stream_c text;                           \
    text << value;                               \
    _format_message(text.c_str());               \
    return *this;                                \
  }
MESSAGE_NUMBER_ARGUMENT(int)
MESSAGE_NUMBER_ARGUMENT(long)
MESSAGE_NUMBER_ARGUMENT(unsigned int)
MESSAGE_NUMBER_ARGUMENT(unsigned long)
MESSAGE_NUMBER_ARGUMENT(unsigned short)
#undef MESSAGE_NUMBER_ARGUMENT

message_c& message_c::operator<<(long long value) {
  char text[32];
  // The longest value has 19 digits and a sign, which fits the buffer with its terminator.
  snprintf(text, sizeof text, "%lld", value);
  _format_message(text);
  return *this;
}

message_c& message_c::add_u64_param(uint64_t value) {
  utl_stream_c text;
  // The cast picks one fixed overload, because uint64_t is a different type on different
  // platforms.
  text << static_cast<unsigned long long>(value);
  _format_message(text.c_str());
  return *this;
}
