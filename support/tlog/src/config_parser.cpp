/*
 * Turns the text of a trace configuration into settings and rules, and works out from them which
 * levels a function in a source file traces. read_file and read_text both feed _parse, which hands
 * one line at a time to _parse_line; that picks an action by the line's first word and stores the
 * result. Reading clears nothing beforehand, so a second text amends the first. site_mask combines
 * the stored rules into one bit mask, and dump writes settings and rules out under their keywords.
 * Level names become bits while a line is read, so a user-defined rank must be registered before
 * the lines that use it.
 */
#include "config_parser.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "mtk/mix.h"
#include "mtk/sync.h"
#include "platform/host_root.h"

// Order matters where rows share a mask: level_name and write_names take the first, so 256 is
// shown as "development" and 8192 as "snc", while reading accepts each spelling.
const zktr_level_row_s zktr_level_table[zktr_level_count] = {
    {"trace", 1},       {"fatal", 2},     {"error", 4},     {"warning", 8},
    {"log", 16},        {"note", 32},     {"var", 64},      {"debug", 128},
    {"development", 256}, {"devel", 256}, {"qa", 512},      {"user1", 1024},
    {"user2", 2048},    {"user3", 4096},  {"usr1", 1024},   {"usr2", 2048},
    {"usr3", 4096},     {"snc", 8192},    {"lrg_snc", 8192}, {"All", 0xFFFFFFFFu},
    {"all", 0xFFFFFFFFu}};

namespace {

enum keyword_id_t {
  kw_refresh_time = 0,
  kw_log_directory,
  kw_add_pid,
  kw_log_file_size,
  kw_files_to_keep,
  kw_module_content,
  kw_module_rank,
  kw_file,
  kw_class,
  kw_function,
  kw_thread_by_name,
  kw_thread_by_sys_id,
  kw_thread_by_appl_id,
  kw_thread_resume,
  kw_additional_ranks,
  kw_default_rank,
  kw_verbose,
  kw_debugger,
  // The six ids from here to kw_do_indentation must stay together and in this order, because
  // _parse_line computes an array index from their distance to kw_print_file.
  kw_print_file,
  kw_print_function,
  kw_print_line,
  kw_print_time,
  kw_keep_stack,
  kw_do_indentation,
  kw_clean_all,
  kw_bad
};

struct keyword_row_s {
  const char* name;
  keyword_id_t id;
};

// Several spellings may share an id. keyword_name returns the first one, so a "Verbose" line is
// dumped as "PrintOnScreen"; put the spelling dump should write first.
const keyword_row_s keyword_table[] = {
    {"RefreshTime", kw_refresh_time},
    {"LogDirectoryName", kw_log_directory},
    {"AddPIDtoLogFilename", kw_add_pid},
    {"LogFileSize", kw_log_file_size},
    {"LogNumberOfFilesToKeep", kw_files_to_keep},
    {"TraceNumberOfFilesToKeep", kw_files_to_keep},
    {"ModuleContent", kw_module_content},
    {"ModuleRank", kw_module_rank},
    {"File", kw_file},
    {"Class", kw_class},
    {"Function", kw_function},
    {"ThreadByName", kw_thread_by_name},
    {"ThreadBySysID", kw_thread_by_sys_id},
    {"ThreadByApplID", kw_thread_by_appl_id},
    {"ThreadResume", kw_thread_resume},
    {"ThreadResumeAll", kw_thread_resume},
    {"AditionalRanks", kw_additional_ranks},
    {"DefaultLoggingRank", kw_default_rank},
    {"DefaultDebugLevel", kw_default_rank},
    {"PrintOnScreen", kw_verbose},
    {"Verbose", kw_verbose},
    {"PrintToDebugVew", kw_debugger},
    {"PrintFile", kw_print_file},
    {"PrintFunction", kw_print_function},
    {"PrintLine", kw_print_line},
    {"PrintTime", kw_print_time},
    {"KeepStack", kw_keep_stack},
    {"DoIndentation", kw_do_indentation},
    {"ClenAll", kw_clean_all},
};

// The comparison is exact, including upper and lower case. An unknown word gives kw_bad, which
// _parse_line reports.
keyword_id_t keyword_of(const char* word) {
  for (const auto& row : keyword_table)
    if (std::strcmp(row.name, word) == 0) return row.id;
  return kw_bad;
}

const char* keyword_name(keyword_id_t id) {
  for (const auto& row : keyword_table)
    if (row.id == id) return row.name;
  return "";
}

bool wild_match(const char* pattern, const char* text) {
  return config_parser_c::name_matches(pattern, text);
}

// Null becomes an empty string. The copy comes from malloc, so its owner must release it with
// std::free, as the destructors here do.
char* dup_config_text(const char* s) {
  char* d = ::strdup(s ? s : "");
  if (!d) throw std::bad_alloc();
  return d;
}

// Only writes the message. Callers that also raise the error count make read_file and read_text
// return false; the others leave the result as it was.
void line_error(tr_stream_c& err, const char* line) {
  err << "Error in config data line \"" << line << "\"\n";
}

// Relative application of a rule: m = (m | plus) & ~minus.
void apply(unsigned& m, const config_parser_c::log_rank_s* r) {
  // With m = 14, plus = 16 and minus = 2 the result is (14 | 16) & ~2 = 28. A null rule, meaning
  // nothing matched, leaves m alone.
  if (r) m = (m | r->plus) & ~r->minus;
}

void merge(config_parser_c::log_rank_s* old, const config_parser_c::log_rank_s& n) {
  // A later relative line wins bit by bit: what it removes leaves the old plus, and what it adds
  // leaves the old minus, so the two never overlap. Old "+error -log" (plus 4, minus 16) merged
  // with "+log -error" ends as plus 16, minus 4. An absolute old rule stays absolute and only its
  // plus changes.
  if (n.relative) {
    old->plus &= ~n.minus;
    if (old->relative) old->minus &= ~n.plus;
    old->plus |= n.plus;
    if (old->relative) old->minus |= n.minus;
  } else {
    // An absolute line replaces the old rule entirely, whatever kind that was.
    old->relative = false;
    old->plus = n.plus;
    old->minus = n.minus;
  }
}

// The first rule of the list whose name matches text.
const config_parser_c::log_rank_s* first_match(config_parser_c::log_rank_list_c& list,
                                               const char* text) {
  // List order decides between several matches. Plain names stand before patterns, so a rule for
  // exactly this name beats a wildcard. The list keeps ownership of the rule returned.
  if (!text) return nullptr;
  mtk_lock_c lock(list.cs());
  ptr_list_iterator_c it(&list);
  for (const void* p = it.first(); p; p = it.next()) {
    auto* r = static_cast<const config_parser_c::log_rank_s*>(p);
    if (wild_match(r->name, text)) return r;
  }
  return nullptr;
}

// Pattern entries at the end, plain ones at the front.
void add_entry(str_list_c& list, const char* entry) {
  if (config_parser_c::is_pattern(entry))
    list.append_copy(entry);
  else
    list.insert_copy(entry);
}

}  // namespace

// ---------------------------------------------------------------------------

tr_m_line_reader_c::tr_m_line_reader_c(const char* text, size_t length)
    : _text(text), _length(text ? strnlen(text, length) : 0) {
  // Measures the longest line first, so that one buffer fits them all and next_line can copy
  // without a size check. For "ab\ncdef" the longest run is 4 and 20 bytes are allocated. The text
  // itself is not copied and must outlive the reader; it ends at the first NUL even if length is
  // larger.
  size_t longest = 0, run = 0;
  for (size_t i = 0; i < _length; ++i) {
    if (_text[i] == '\r' || _text[i] == '\n') {
      run = 0;
    } else if (++run > longest) {
      longest = run;
    }
  }
  _line = static_cast<char*>(std::malloc(longest + 16));
  if (!_line) throw std::bad_alloc();
  _line[0] = '\0';
}

tr_m_line_reader_c::~tr_m_line_reader_c() { std::free(_line); }

// Skips all line-end characters before a line, so CR LF pairs and blank lines produce no line of
// their own, and _line_no counts only the lines delivered.
bool tr_m_line_reader_c::next_line() {
  while (_pos < _length && (_text[_pos] == '\r' || _text[_pos] == '\n')) ++_pos;
  if (_pos >= _length) return false;
  size_t start = _pos;
  while (_pos < _length && _text[_pos] != '\r' && _text[_pos] != '\n') ++_pos;
  _line_len = _pos - start;
  std::memcpy(_line, _text + start, _line_len);
  _line[_line_len] = '\0';
  // Token reading starts afresh with each line.
  _tok = 0;
  ++_line_no;
  return true;
}

// Tokens are separated by white space only; there is no quoting, so a value with a blank in it
// arrives as two tokens. At the end of the line, out is left empty.
bool tr_m_line_reader_c::next_token(tr_stream_c& out) {
  out.clear();
  while (_tok < _line_len && std::isspace(static_cast<unsigned char>(_line[_tok]))) ++_tok;
  if (_tok >= _line_len) return false;
  size_t start = _tok;
  while (_tok < _line_len && !std::isspace(static_cast<unsigned char>(_line[_tok]))) ++_tok;
  out.append(_line + start, _tok - start);
  return true;
}

// Reads decimal digits and stops at the first other character, so "10MB" gives 10 and leaves "MB"
// unread. On failure out keeps its value.
bool tr_m_line_reader_c::next_number(uint32_t& out) {
  while (_tok < _line_len && std::isspace(static_cast<unsigned char>(_line[_tok]))) ++_tok;
  uint64_t v = 0;
  size_t start = _tok;
  while (_tok < _line_len && _line[_tok] >= '0' && _line[_tok] <= '9') {
    v = v * 10 + static_cast<uint64_t>(_line[_tok] - '0');
    // Checking after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit sum cannot overflow. 4294967295 is accepted, 4294967296 refused.
    if (v > 0xFFFFFFFFull) return false;
    ++_tok;
  }
  if (_tok == start) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool tr_m_line_reader_c::at_end_of_line() {
  // Looks ahead with a copy of the position, so the next read still starts where it would have.
  size_t t = _tok;
  while (t < _line_len && std::isspace(static_cast<unsigned char>(_line[t]))) ++t;
  return t >= _line_len;
}

// Shortens the current line in the buffer only; the source text and the token position stay as
// they are.
void tr_m_line_reader_c::cut_line(size_t pos) {
  if (pos >= _line_len) return;
  _line_len = pos;
  _line[pos] = '\0';
}

// ---------------------------------------------------------------------------

config_parser_c::log_rank_s::~log_rank_s() { std::free(name); }

config_parser_c::log_rank_list_c::~log_rank_list_c() { clear_rules(); }

// Unlinks each rule before deleting it, so the list never holds a dangling pointer. Takes no lock
// itself: code that clears a list in use must hold the list's lock, as the thread rule code does.
void config_parser_c::log_rank_list_c::clear_rules() {
  while (num() > 0) {
    auto* r = static_cast<const log_rank_s*>(last());
    remove_current(r);
    delete r;
  }
}

// Compares the stored name literally, even when it is a pattern. That is how a second line for
// "net*.cpp" finds the first one's rule and is merged into it.
config_parser_c::log_rank_s* config_parser_c::log_rank_list_c::find_name(const char* name) {
  if (!name) return nullptr;
  mtk_lock_c lock(cs());
  ptr_list_iterator_c it(this);
  for (const void* p = it.first(); p; p = it.next()) {
    auto* r = static_cast<log_rank_s*>(const_cast<void*>(p));
    if (r->name && std::strcmp(r->name, name) == 0) return r;
  }
  return nullptr;
}

// The list takes ownership of the rule. Patterns go to the end and plain names to the front, the
// order first_match relies on; a thread rule without a name counts as plain.
void config_parser_c::log_rank_list_c::add_rule(log_rank_s* rule) {
  mtk_lock_c lock(cs());
  if (is_pattern(rule->name))
    append(rule);
  else
    insert(rule);
}

// ---------------------------------------------------------------------------

config_parser_c::config_parser_c() = default;

config_parser_c::~config_parser_c() { std::free(_file_name); }

void config_parser_c::set_log_directory(const char* dir) {
  _log_dir.clear();
  _log_dir << dir;
}

// Needs a mask equal to a table row: 4 gives "error", but a combination such as 6, or the bit of a
// user-defined rank, gives "UNKNOWN".
const char* config_parser_c::level_name(unsigned mask) {
  for (const auto& row : zktr_level_table)
    if (row.mask == mask) return row.name;
  return "UNKNOWN";
}

bool config_parser_c::name_matches(const char* pattern, const char* text) {
  return pattern && text && mix_n::regcmp(pattern, text, true);
}

// Anything but letters, digits and underscores makes a name a pattern, except a dot followed by
// exactly h, hpp, c or cpp in either case. So "main.cpp" is plain, while "net*.cpp", "a.b.cpp" and
// "cls::fn" are patterns. This affects only the place in the list, as lookups match every entry as
// a pattern anyway.
bool config_parser_c::is_pattern(const char* name) {
  if (!name) return false;
  for (const char* p = name; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (std::isalnum(c) || c == '_') continue;
    if (c == '.') {
      const char* ext = p + 1;
      if (::strcasecmp(ext, "h") == 0 || ::strcasecmp(ext, "hpp") == 0 ||
          ::strcasecmp(ext, "c") == 0 || ::strcasecmp(ext, "cpp") == 0)
        return false;
    }
    return true;
  }
  return false;
}

std::string config_parser_c::default_file_name() {
  std::string name = plat::program_file_name();
  // Replaces the extension, or adds one if there is none: "prog.exe" and "prog" both give
  // "prog.tlog".
  size_t dot = name.rfind('.');
  if (dot == std::string::npos)
    name += ".tlog";
  else
    name = name.substr(0, dot + 1) + "tlog";
  return plat::host_path(name);
}

unsigned config_parser_c::user_rank_bit(const char* key) {
  // User-defined ranks take the bits above the built-in levels by their position in the list,
  // counted from 1: the first gets bit 14 (16384), the next bit 15. The modulo keeps the shift
  // below 32. Unknown keys give 0.
  size_t p = _user_ranks.position(key, true);
  return p ? 1u << ((p + 13) % 32) : 0u;
}

// Built-in names come first, so a user-defined rank with the same name as a level cannot hide it.
// 0 means the name is unknown.
unsigned config_parser_c::_name_mask(const char* name) {
  for (const auto& row : zktr_level_table)
    if (std::strcmp(row.name, name) == 0) return row.mask;
  return user_rank_bit(name);
}

void config_parser_c::write_names(tr_stream_c& out, unsigned mask, int style) {
  // Collects the bits already written, so that an alias such as "devel" does not repeat
  // "development". Style 0 writes mask 6 as "fatal +error", style 1 as "+fatal +error" and style 2
  // as "-fatal -error".
  unsigned named = 0;
  bool first = true;
  auto name = [&](const char* text) {
    if (style == 2)
      out << "-";
    else if (style == 1 || !first)
      out << "+";
    out << text << " ";
    first = false;
  };
  for (const auto& row : zktr_level_table) {
    // The all-levels rows are skipped, since they would match any mask with a bit set.
    if (row.mask == 0xFFFFFFFFu || !(mask & row.mask) || (named & row.mask)) continue;
    named |= row.mask;
    name(row.name);
  }
  ptr_list_iterator_c it(&_user_ranks);
  // Must count and compute the bit just as user_rank_bit does, or a mask would be written with the
  // wrong names.
  size_t p = 1;
  for (const void* r = it.first(); r; r = it.next(), ++p) {
    unsigned bit = 1u << ((p + 13) % 32);
    if (!(mask & bit) || (named & bit)) continue;
    named |= bit;
    name(static_cast<const char*>(r));
  }
}

// ---------------------------------------------------------------------------

bool config_parser_c::read_file(const char* path, tr_stream_c& err, bool* opened) {
  // The name is remembered even if the file cannot be read, and dump shows it. A null path selects
  // the default file.
  std::string name = path ? std::string(path) : default_file_name();
  std::free(_file_name);
  _file_name = dup_config_text(name.c_str());
  if (opened) *opened = false;

  std::vector<char> text;
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    // Anything but a non-empty regular file leaves text empty and is reported below just like a
    // file that cannot be opened.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      text.resize(static_cast<size_t>(st.st_size));
      size_t done = 0;
      while (done < text.size()) {
        ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      // Cuts off the part that was not filled if reading stopped early, so no zero bytes are
      // parsed as content.
      text.resize(done);
    }
    ::close(fd);
  }
  if (text.empty()) {
    err << "Unable to open zktrace configuration file " << name.c_str() << "\r\n";
    return false;
  }
  if (opened) *opened = true;
  // Only some of the messages in err are counted. The result may therefore be true with text in
  // err, and when it is false the lines that were understood are still in force.
  unsigned counted = 0;
  _parse(text.data(), text.size(), err, counted);
  if (counted) {
    err << "Incomplete result. " << counted << " error" << (counted == 1 ? " is" : "s are")
        << " found during parsing of zktrace config file " << name.c_str() << "\r\n";
  }
  return counted == 0;
}

// A null text is no error: nothing is parsed and the result is true.
bool config_parser_c::read_text(const char* text, tr_stream_c& err) {
  unsigned counted = 0;
  if (text) _parse(text, std::strlen(text), err, counted);
  if (counted) {
    err << "Incomplete result. " << counted << " error" << (counted == 1 ? " is" : "s are")
        << " found during parsing of output string \"" << text << "\"" << "\r\n";
  }
  return counted == 0;
}

bool config_parser_c::_parse(const char* text, size_t length, tr_stream_c& err,
                             unsigned& counted) {
  tr_m_line_reader_c reader(text, length);
  while (reader.next_line()) _parse_line(reader, err, counted);
  return counted == 0;
}

// Takes on, off, true and false in any case. Otherwise out keeps its value, but the token has been
// consumed.
bool config_parser_c::_read_bool(tr_m_line_reader_c& r, bool& out) {
  if (!r.next_token(_token)) return false;
  const char* t = _token.c_str();
  if (::strcasecmp(t, "on") == 0 || ::strcasecmp(t, "true") == 0) {
    out = true;
    return true;
  }
  if (::strcasecmp(t, "off") == 0 || ::strcasecmp(t, "false") == 0) {
    out = false;
    return true;
  }
  return false;
}

// A sign on the first name makes the whole line relative: "error log" sets exactly 4 | 16 = 20,
// while "+error -log" changes whatever mask it is applied to. No names at all is valid and gives
// an absolute mask of 0, which switches everything off.
bool config_parser_c::_read_rank(tr_m_line_reader_c& r, log_rank_s& rank) {
  bool first = true, ok = true;
  rank.relative = false;
  while (r.next_token(_token)) {
    const char* t = _token.c_str();
    char sign = '+';
    if (*t == '+' || *t == '-') {
      sign = *t++;
      if (first) rank.relative = true;
    }
    first = false;
    unsigned m = *t ? _name_mask(t) : 0;
    if (!m) {
      // Goes on after an unknown name so the rest of the line is consumed, but the result is false
      // and callers then drop the whole line.
      ok = false;
      continue;
    }
    (sign == '+' ? rank.plus : rank.minus) |= m;
  }
  if (!rank.relative && rank.minus) {
    std::fprintf(stderr, "Warning! Entries for removal are meaningless in the line:\n\"%s\"\n",
                 r.line());
    rank.minus = 0;
  }
  if (rank.plus & rank.minus) {
    std::fprintf(stderr, "Warning! Inconsistent logging rank line, %s\n",
                 "the same ranks are found for addition and removal");
    // Addition wins over removal. "+error -All" therefore keeps 4 out of the removed bits and,
    // once applied, leaves just the error level.
    rank.minus &= ~rank.plus;
  }
  return ok;
}

void config_parser_c::_add_thread_rule(thread_rank_c* rule) {
  // Held across the check and the insertion so they act as one step. add_rule locks the same list
  // again, so the lock must be recursive.
  mtk_lock_c lock(_threads.cs());
  // All thread rules in the list are of one kind, either including or excluding. Looking at the
  // first is enough, and a rule of the other kind discards those before it.
  auto* first = static_cast<const thread_rank_c*>(_threads.first());
  if (first && first->relative != rule->relative) {
    _threads.clear_rules();
  } else if (first) {
    ptr_list_iterator_c it(&_threads);
    for (const void* p = it.first(); p; p = it.next()) {
      auto* t = static_cast<const thread_rank_c*>(p);
      // A rule is identified by its name, by its system id in plus or by its application id in
      // minus; the unused ids are 0 and must not count as equal.
      bool same = rule->name ? (t->name && std::strcmp(t->name, rule->name) == 0)
                             : ((rule->plus && t->plus == rule->plus) ||
                                (rule->minus && t->minus == rule->minus));
      if (same) {
        // This method owns the rule from the call on, so a duplicate is freed here.
        delete rule;
        return;
      }
    }
  }
  _threads.add_rule(rule);
}

void config_parser_c::_parse_line(tr_m_line_reader_c& r, tr_stream_c& err, unsigned& counted) {
  const char* line = r.line();
  if (!r.next_token(_token) || _token.c_str()[0] == '#') return;
  keyword_id_t id = keyword_of(_token.c_str());
  // Copied because _token is reused by every later read on the line, while the messages below
  // still need the keyword.
  std::string keyword = _token.c_str();

  switch (id) {
    // Accepted so that a configuration with this line gives no error, but the value has no effect.
    case kw_refresh_time:
      return;

    case kw_log_directory:
      if (!r.next_token(_token)) {
        line_error(err, line);
        err << "\t valid Boolean key must be provided\n";
        return;
      }
      set_log_directory(_token.c_str());
      return;

    case kw_add_pid:
    case kw_print_file:
    case kw_print_function:
    case kw_print_line:
    case kw_print_time:
    case kw_keep_stack:
    case kw_do_indentation: {
      bool v = false;
      if (!_read_bool(r, v)) {
        line_error(err, line);
        err << "\t valid Boolean key must be provided\n";
        return;
      }
      bool* target[] = {&_add_pid, &_print_file, &_print_function, &_print_line,
                        &_print_time, &_keep_stack, &_do_indentation};
      // kw_print_time lies 3 after kw_print_file and so gives index 4, the place of _print_time.
      int index = id == kw_add_pid ? 0 : 1 + (id - kw_print_file);
      *target[index] = v;
      return;
    }

    case kw_log_file_size:
    case kw_files_to_keep: {
      uint32_t v = 0;
      if (!r.next_number(v)) {
        line_error(err, line);
        err << (id == kw_log_file_size ? "\t no valid log_file_size is provided\n"
                                       : "\t no valid numver of log_files_to_keep is provided\n");
        ++counted;
        return;
      }
      if (id == kw_log_file_size)
        _log_file_size = v;
      else
        _files_to_keep = v;
      return;
    }

    case kw_module_content: {
      if (!r.next_token(_token)) {
        line_error(err, line);
        err << "\t empty module content line is provided\n";
        return;
      }
      std::string name = _token.c_str();
      // The cast holds because _modules receives only module_rank_s objects, from here and from
      // the ModuleRank case. Either line may come first; the second one completes the same object.
      auto* module = static_cast<module_rank_s*>(_modules.find_name(name.c_str()));
      bool fresh = module == nullptr;
      if (fresh) {
        module = new module_rank_s;
        module->name = dup_config_text(name.c_str());
      }
      while (r.next_token(_token))
        if (!module->content.find(_token.c_str(), false)) add_entry(module->content, _token.c_str());
      // A new module must have at least one entry to be stored. For a module already known, a line
      // without entries changes nothing.
      if (fresh) {
        if (module->content.num() == 0) {
          line_error(err, line);
          err << "\t empty module \"" << name.c_str() << "\" is provided\n";
          delete module;
          return;
        }
        _modules.add_rule(module);
      }
      return;
    }

    case kw_module_rank:
    case kw_file:
    case kw_class:
    case kw_function: {
      if (!r.next_token(_token)) {
        line_error(err, line);
        err << "\t empty " << keyword.c_str() << " content line is provide\n";
        return;
      }
      std::string name = _token.c_str();
      // Parsed into a temporary first, so a line with an unknown level leaves an existing rule
      // untouched.
      log_rank_s rank;
      if (!_read_rank(r, rank)) {
        line_error(err, line);
        ++counted;
        return;
      }
      log_rank_list_c& list = id == kw_module_rank ? _modules
                              : id == kw_file      ? _files
                              : id == kw_class     ? _classes
                                                   : _functions;
      if (log_rank_s* old = list.find_name(name.c_str())) {
        merge(old, rank);
        return;
      }
      log_rank_s* rule = id == kw_module_rank ? new module_rank_s : new log_rank_s;
      rule->name = dup_config_text(name.c_str());
      rule->relative = rank.relative;
      rule->plus = rank.plus;
      rule->minus = rank.minus;
      list.add_rule(rule);
      return;
    }

    case kw_thread_by_name:
    case kw_thread_by_sys_id:
    case kw_thread_by_appl_id: {
      std::string name;
      // An id of 0 is refused below, because 0 in a rule means that this kind of id is not used.
      uint32_t value = 0;
      if (id == kw_thread_by_name) {
        if (!r.next_token(_token)) {
          line_error(err, line);
          err << "\t valid thread name must be provided\n";
          return;
        }
        name = _token.c_str();
      } else if (!r.next_number(value) || value == 0) {
        line_error(err, line);
        err << "\t valid ID value must be provided\n";
        return;
      }
      bool include = false;
      if (!_read_bool(r, include)) {
        line_error(err, line);
        err << "\t valid Boolean key must be provided\n";
        return;
      }
      // The rank fields get another meaning in a thread rule: relative says include, plus holds
      // the system id and minus the application id.
      auto* rule = new thread_rank_c;
      rule->relative = include;
      if (id == kw_thread_by_name)
        rule->name = dup_config_text(name.c_str());
      else if (id == kw_thread_by_sys_id)
        rule->plus = value;
      else
        rule->minus = value;
      _add_thread_rule(rule);
      return;
    }

    // Dropping the rules undoes all earlier thread choices; anything after the keyword is ignored.
    case kw_thread_resume: {
      mtk_lock_c lock(_threads.cs());
      _threads.clear_rules();
      return;
    }

    case kw_additional_ranks:
      while (r.next_token(_token)) {
        const char* t = _token.c_str();
        char sign = '+';
        if (*t == '+' || *t == '-') sign = *t++;
        if (!*t) continue;
        const char* existing = _user_ranks.find(t, true);
        if (sign == '-') {
          if (existing) _user_ranks.remove_string(existing);
          continue;
        }
        if (existing) continue;
        // Ranks added earlier on the line stay; this one and those after it are dropped.
        if (_user_ranks.num() >= max_user_ranks) {
          line_error(err, line);
          err << "\t Unable to add RegistredRank \"" << t << "\", maximum="
              << static_cast<int>(max_user_ranks) << " has been reached\n";
          return;
        }
        _user_ranks.append_copy(t);
      }
      return;

    case kw_default_rank: {
      log_rank_s rank;
      if (!_read_rank(r, rank)) {
        line_error(err, line);
        ++counted;
        return;
      }
      // Signed names adjust the current default, so repeated lines add up; unsigned ones replace
      // it.
      if (rank.relative)
        _default_rank = (_default_rank | rank.plus) & ~rank.minus;
      else
        _default_rank = rank.plus;
      return;
    }

    case kw_verbose:
    case kw_debugger: {
      unsigned& target = id == kw_verbose ? _verbose : _debugger;
      // Works on a copy, so a line with an error leaves the setting unchanged.
      unsigned m = target;
      bool any = false;
      // Strips a carriage return spelled as the two characters "^M", which would otherwise stick
      // to the last word. Real ones never get this far, as next_line ends the line there.
      if (r.line_length() >= 2 && std::strcmp(r.line() + r.line_length() - 2, "^M") == 0)
        r.cut_line(r.line_length() - 2);
      size_t back = r.token_position();
      if (r.next_token(_token)) {
        const char* t = _token.c_str();
        if (::strcasecmp(t, "On") == 0 || std::strcmp(t, "True") == 0) {
          m = 0xFFFFFFFFu;
          any = true;
        } else if (::strcasecmp(t, "Off") == 0 || std::strcmp(t, "False") == 0) {
          m = 0;
          any = true;
        } else {
          // The word was not a switch, so it is put back to be read as a level name.
          r.set_token_position(back);
        }
      }
      // Levels may follow the switch and build on it: "Verbose On -debug" starts from all bits and
      // removes 128, while "Verbose +log" adds 16 to the current setting.
      if (!r.at_end_of_line()) {
        log_rank_s rank;
        if (!_read_rank(r, rank)) {
          line_error(err, line);
          ++counted;
          return;
        }
        m = rank.relative ? (m | rank.plus) & ~rank.minus : rank.plus;
        any = true;
      }
      if (!any) {
        line_error(err, line);
        ++counted;
        return;
      }
      target = m;
      return;
    }

    // A known keyword that is refused: it clears nothing and counts as an error.
    case kw_clean_all:
      line_error(err, line);
      ++counted;
      return;

    // Reported but not counted, so an unknown keyword alone does not make reading fail.
    case kw_bad:
      line_error(err, line);
      err << " bad keyword \"" << keyword.c_str() << "\" is provided\n";
      return;
  }
}

// ---------------------------------------------------------------------------

unsigned config_parser_c::site_mask(const char* function, const char* file) {
  // Searches from the narrowest scope to the widest: function, class, file, module, default. The
  // first absolute rule found supplies the base mask and ends the search; relative rules of
  // narrower scopes are then applied to it, the function's last so that it has the final say.
  unsigned m = _default_rank;
  const log_rank_s* f = first_match(_functions, function);
  if (f && !f->relative) return f->plus;

  const log_rank_s* c = nullptr;
  if (function && _classes.num() > 0) {
    const char* colon = std::strrchr(function, ':');
    // For "zknet_socket_c::recv_single" the last colon is at index 15; stepping back over its twin
    // leaves the 14 characters of the class name. "a::b::f" yields "a::b", and a leading "::f" has
    // no class.
    if (colon && colon - function > 1) {
      size_t n = static_cast<size_t>(colon - function);
      if (function[n - 1] == ':') --n;
      std::string cls(function, n);
      c = first_match(_classes, cls.c_str());
    }
  }
  if (c && !c->relative) {
    m = c->plus;
    apply(m, f);
    return m;
  }

  const log_rank_s* l = first_match(_files, file);
  if (l && !l->relative) {
    m = l->plus;
    apply(m, c);
    apply(m, f);
    return m;
  }

  const module_rank_s* module = nullptr;
  if (file) {
    mtk_lock_c lock(_modules.cs());
    ptr_list_iterator_c it(&_modules);
    // Modules are tried in list order, and the first with an entry matching the file is used;
    // later ones are not looked at.
    for (const void* p = it.first(); p && !module; p = it.next()) {
      auto* candidate = static_cast<const module_rank_s*>(p);
      ptr_list_iterator_c entries(&candidate->content);
      for (const void* e = entries.first(); e; e = entries.next()) {
        if (wild_match(static_cast<const char*>(e), file)) {
          module = candidate;
          break;
        }
      }
    }
  }
  if (module) {
    if (!module->relative) {
      m = module->plus;
      apply(m, l);
      apply(m, c);
      apply(m, f);
    }
    // With a default rank of 14, a module rule "+log" and a function rule "-warning", the mask
    // goes from 14 to 30 and then to 22.
    apply(m, module);
  }
  apply(m, l);
  apply(m, c);
  apply(m, f);
  return m;
}

// ---------------------------------------------------------------------------

void config_parser_c::_dump_rule(tr_stream_c& out, const char* keyword, const log_rank_s& rule) {
  out << keyword << " " << rule.name << " ";
  // A relative rule gets a sign on its first name too, because that sign is what makes _read_rank
  // treat the line as relative.
  write_names(out, rule.plus, rule.relative ? 1 : 0);
  out << " ";
  write_names(out, rule.minus, 2);
  out << "\n";
}

void config_parser_c::dump(tr_stream_c& out) {
  // Headings and notes about absent sections begin with "#", which _parse_line skips as a comment.
  out << "\n# Config filename \"" << (_file_name ? _file_name : "None") << "\"\n\n";
  // Written ahead of all masks, since names in later lines can only be resolved once these ranks
  // are registered.
  if (_user_ranks.num() > 0) {
    out << keyword_name(kw_additional_ranks);
    ptr_list_iterator_c it(&_user_ranks);
    for (const void* p = it.first(); p; p = it.next()) out << " " << static_cast<const char*>(p);
    out << "\n";
  } else {
    out << "#" << keyword_name(kw_additional_ranks) << " Absent\n";
  }
  out << "\n";
  out << keyword_name(kw_print_time) << " " << _print_time << "\n";
  out << keyword_name(kw_log_file_size) << " " << static_cast<unsigned long long>(_log_file_size)
      << "\n";
  out << keyword_name(kw_files_to_keep) << " " << _files_to_keep << "\n";
  out << keyword_name(kw_log_directory) << " " << _log_dir.c_str() << "\n";
  out << keyword_name(kw_add_pid) << " " << _add_pid << "\n";
  out << keyword_name(kw_print_file) << " " << _print_file << "\n";
  out << keyword_name(kw_print_function) << " " << _print_function << "\n";
  out << keyword_name(kw_print_line) << " " << _print_line << "\n";
  out << keyword_name(kw_keep_stack) << " " << _keep_stack << "\n";
  out << keyword_name(kw_do_indentation) << " " << _do_indentation << "\n";
  for (keyword_id_t id : {kw_verbose, kw_debugger}) {
    unsigned m = id == kw_verbose ? _verbose : _debugger;
    // The two extreme masks are written as switches; write_names would list every level for the
    // first and nothing for the second.
    if (m == 0xFFFFFFFFu) {
      out << keyword_name(id) << " True\n";
    } else if (m == 0) {
      out << keyword_name(id) << " False\n";
    } else {
      out << "\n" << keyword_name(id) << " ";
      write_names(out, m, 0);
      out << "\n";
    }
  }
  out << "\n" << keyword_name(kw_default_rank) << " ";
  write_names(out, _default_rank, 0);
  out << "\n";

  out << "\n";
  if (_modules.num() == 0) {
    out << "#" << keyword_name(kw_module_content) << " Absent\n";
  } else {
    ptr_list_iterator_c it(&_modules);
    for (const void* p = it.first(); p; p = it.next()) {
      auto* module = static_cast<const module_rank_s*>(p);
      out << keyword_name(kw_module_content) << " " << module->name << " ";
      ptr_list_iterator_c entries(&module->content);
      for (const void* e = entries.first(); e; e = entries.next())
        out << " " << static_cast<const char*>(e);
      out << "\n";
      // Each module takes two lines, its entries and then its rank, matching the two keywords that
      // build it.
      _dump_rule(out, keyword_name(kw_module_rank), *module);
    }
  }
  struct {
    keyword_id_t id;
    log_rank_list_c* list;
  } lists[] = {{kw_file, &_files}, {kw_class, &_classes}, {kw_function, &_functions}};
  for (auto& l : lists) {
    out << "\n";
    if (l.list->num() == 0) {
      out << "#" << keyword_name(l.id) << " Absent\n";
      continue;
    }
    ptr_list_iterator_c it(l.list);
    for (const void* p = it.first(); p; p = it.next())
      _dump_rule(out, keyword_name(l.id), *static_cast<const log_rank_s*>(p));
  }

  out << "\n";
  if (_threads.num() == 0) {
    out << "#" << " Threads Configuration is Absent\n";
    return;
  }
  ptr_list_iterator_c it(&_threads);
  for (const void* p = it.first(); p; p = it.next()) {
    auto* t = static_cast<const thread_rank_c*>(p);
    // The field that is set tells the kind of rule: a name, otherwise a system id in plus,
    // otherwise an application id in minus.
    if (t->name)
      out << keyword_name(kw_thread_by_name) << " " << t->name;
    else if (t->plus)
      out << keyword_name(kw_thread_by_sys_id) << " " << t->plus;
    else
      out << keyword_name(kw_thread_by_appl_id) << " " << t->minus;
    out << (t->relative ? " Include" : " Exclude") << "\n";
  }
}
