#include "relayconf/ascii_sinks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "platform/clock.h"
#include "utl/file.h"

namespace {

bool needs_quotes(const char* text) {
  bool white = false, other = false;
  for (const char* p = text; *p; ++p)
    (std::isspace(static_cast<unsigned char>(*p)) ? white : other) = true;
  return white && other;
}

bool ends_with_newline(const utl_stream_c& s) { return s.length() && s.last_char() == '\n'; }

}  // namespace

// ----------------------------------------------------------- sr_ascii_write_c

sr_ascii_write_c::sr_ascii_write_c(const char* path, bool console) : _console(console), _path(path ? path : "") {
  if (!path || !*path) return;
  if (std::strcmp(path, multi_ascii_write_c::console_name) == 0) {
    open(path);
    return;
  }
  // A link planted where the file goes is refused, not followed.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  auto* file = new FILE_c;
  if (!file->open_created(fd, path, "w")) {
    delete file;
    return;
  }
  attach(file);
}

sr_ascii_write_c::~sr_ascii_write_c() { close(); }

// -------------------------------------------------------- multi_ascii_write_c

multi_ascii_write_c::multi_ascii_write_c(const char* file_name) {
  if (file_name && *file_name) add_file_sink(file_name);
}

multi_ascii_write_c::~multi_ascii_write_c() = default;

bool multi_ascii_write_c::add_sink(const char* name, sr_ascii_write_c* sink) {
  if (!name || !*name || !sink) return false;
  for (const auto& [n, s] : _sinks)
    if (n == name || s.get() == sink) return false;
  _sinks.emplace_back(name, std::unique_ptr<sr_ascii_write_c>(sink));
  _current = _sinks.size() - 1;
  return true;
}

bool multi_ascii_write_c::add_file_sink(const char* name) {
  if (!name || !*name || std::strcmp(name, console_name) == 0) return false;
  for (const auto& entry : _sinks)
    if (entry.first == name) return false;
  auto sink = std::make_unique<sr_ascii_write_c>(name, false);
  if (!sink->is_open()) return false;
  sink->set_quoting(_quote);
  return add_sink(name, sink.release());
}

sr_ascii_write_c* multi_ascii_write_c::find_sink(const char* name) {
  if (!name) return nullptr;
  for (size_t i = 0; i < _sinks.size(); ++i)
    if (_sinks[i].first == name) {
      _current = i;
      return _sinks[i].second.get();
    }
  return nullptr;
}

void multi_ascii_write_c::remove_current_sink() {
  if (_current >= _sinks.size()) return;
  _sinks.erase(_sinks.begin() + static_cast<std::ptrdiff_t>(_current));
  _current = SIZE_MAX;
}

const char* multi_ascii_write_c::sink_file_name(const char* name) {
  sr_ascii_write_c* s = find_sink(name);
  return s ? s->path().c_str() : nullptr;
}

void multi_ascii_write_c::set_active(const char* name, bool flag) {
  if (!name) {
    _capture_on = flag;
    return;
  }
  if (sr_ascii_write_c* s = find_sink(name)) flag ? s->resume() : s->suspend();
}

bool multi_ascii_write_c::is_active(const char* name) {
  if (!name) return _capture_on;
  sr_ascii_write_c* s = find_sink(name);
  return s && s->is_active();
}

void multi_ascii_write_c::set_quote_texts(bool flag) {
  _quote = flag;
  for (auto& entry : _sinks) entry.second->set_quoting(flag);
}

void multi_ascii_write_c::arm_limits(bool on) {
  _limits_on = on;
  _limits_start = on ? plat::clock().mono_ms() : 0;
}

void multi_ascii_write_c::enable_status(bool off) {
  _status_on = !off;
  _status_time = off ? 0 : plat::clock().mono_ms();
}

bool multi_ascii_write_c::status_due() {
  if (!_status_on) return false;
  const int64_t now = plat::clock().mono_ms();
  if (now - _status_time < _status_interval_s * 1000) return false;
  _status_time = now;
  return true;
}

void multi_ascii_write_c::write_status(const char* text) {
  if (!_status_on || !text) return;
  for (auto& entry : _sinks) {
    sr_ascii_write_c& s = *entry.second;
    if (!s.is_console()) continue;
    if (!s.is_active()) return;
    const size_t n = std::strlen(text);
    s << text;
    for (size_t covered = n; covered < _status_length; covered += 10) s << "          ";
    _status_length = n;
    s << '\r';
    return;
  }
}

void multi_ascii_write_c::_check_limits() {
  if (!_limits_on) return;
  if (plat::clock().mono_ms() - _limits_start > time_limit_ms) throw sink_limit_error("Time limit is over!");
  if (_capture.length() > space_limit) throw sink_limit_error("Space limit is over!");
}

// Spaces in blocks of ten that cover what is left of a longer status line.
std::string multi_ascii_write_c::_pad_for_line(size_t line_length) {
  std::string pad;
  for (size_t covered = line_length + 1; covered < _status_length + 1 && line_length < _status_length; covered += 10)
    pad += "          ";
  return pad;
}

void multi_ascii_write_c::_write(const char* text, bool quotable) {
  _check_limits();
  if (_capture_on) {
    if (quotable && _quote && *text && needs_quotes(text))
      _capture << '"' << text << '"';
    else
      _capture << text;
  }
  _line << text;
  const bool line_done = ends_with_newline(_line);
  bool console_done = false;
  for (auto& entry : _sinks) {
    sr_ascii_write_c& s = *entry.second;
    if (!s.is_active()) continue;
    if (s.is_console() && line_done && !console_done && _line.length() - 1 < _status_length) {
      const std::string pad = _pad_for_line(_line.length() - 1);
      const std::string body(text, std::strlen(text) - 1);
      s << body.c_str() << pad.c_str() << '\n';
    } else {
      s << text;
    }
    if (s.is_console() && line_done) console_done = true;
  }
  if (console_done) _status_length = 0;
  if (line_done) _line.truncate(0);
}

template <class T>
multi_ascii_write_c& multi_ascii_write_c::_number(T value) {
  utl_stream_c text;
  text << value;
  _write(text.c_str(), false);
  return *this;
}

multi_ascii_write_c& multi_ascii_write_c::operator<<(unsigned long long v) { return _number(v); }
multi_ascii_write_c& multi_ascii_write_c::operator<<(long long v) { return _number(v); }
multi_ascii_write_c& multi_ascii_write_c::operator<<(bool v) { return _number(v); }
multi_ascii_write_c& multi_ascii_write_c::operator<<(double v) { return _number(v); }
multi_ascii_write_c& multi_ascii_write_c::operator<<(unsigned long v) { return _number(v); }
multi_ascii_write_c& multi_ascii_write_c::operator<<(unsigned int v) { return _number(v); }
multi_ascii_write_c& multi_ascii_write_c::operator<<(unsigned short v) { return _number(v); }
multi_ascii_write_c& multi_ascii_write_c::operator<<(long v) { return _number(v); }
multi_ascii_write_c& multi_ascii_write_c::operator<<(int v) { return _number(v); }
multi_ascii_write_c& multi_ascii_write_c::operator<<(short v) { return _number(v); }

multi_ascii_write_c& multi_ascii_write_c::operator<<(char c) {
  _check_limits();
  if (_capture_on) _capture << c;
  bool console_done = false;
  for (auto& entry : _sinks) {
    sr_ascii_write_c& s = *entry.second;
    if (!s.is_active()) continue;
    if (c == '\n' && s.is_console() && !console_done) {
      s << _pad_for_line(_line.length()).c_str();
      console_done = true;
    }
    s << c;
  }
  if (console_done) _status_length = 0;
  if (c == 1 || c == '\n')
    _line.truncate(0);
  else
    _line << c;
  return *this;
}

multi_ascii_write_c& multi_ascii_write_c::operator<<(const utl_stream_c& other) {
  _write(other.c_str(), true);
  return *this;
}

multi_ascii_write_c& multi_ascii_write_c::operator<<(const char16_t* text) {
  if (!text || !*text) return *this;
  utl_stream_c narrow;
  narrow << text;
  _write(narrow.c_str(), true);
  return *this;
}

multi_ascii_write_c& multi_ascii_write_c::operator<<(const char* text) {
  _write(text ? text : "", true);
  return *this;
}
