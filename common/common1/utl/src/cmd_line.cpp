#include "utl/cmd_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tlog/zktr.h"
#include "utl/config.h"

namespace {
// The release shown by "-v".
const char* const version_major = "16";
const char* const version_minor = "5";
const char* const build_number = "7";
const int incremental_number = 4795;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char* cmd_copy_text(const char* text) {
  size_t n = strlen(text ? text : "") + 1;
  char* copy = new char[n];
  memcpy(copy, text ? text : "", n);
  return copy;
}

cfg_value_c* cmd_entry_of(const void* p) {
  return const_cast<cfg_value_c*>(static_cast<const cfg_value_c*>(p));
}

void report(zk_stream_c* errors, const char* what, uint64_t index, const char* argument) {
  if (errors) *errors << what << static_cast<unsigned long long>(index) << "]: << " << argument;
}

cmdl_parser_c* the_parser = nullptr;
}  // namespace

cmdl_parser_c::cmdl_parser_c(uint64_t argc, char** argv)
    : cmdl_parser_c(argc, argv, nullptr, false, false) {}

cmdl_parser_c::cmdl_parser_c(uint64_t argc, char** argv, zk_stream_c* errors, bool no_version,
                             bool keep_repeats)
    : _argc(argv ? argc : 0),
      _argv(argv),
      _errors(errors),
      _no_version(no_version),
      _keep_repeats(keep_repeats) {
  ZKTR_ENTRY("cmdl_parser_c::cmdl_parser_c");
  parse(0);
  if (!_no_version) _version_request(false);
}

cmdl_parser_c::~cmdl_parser_c() {
  if (_owned) {
    for (uint64_t i = 0; i < _argc; ++i) delete[] _argv[i];
    delete[] _argv;
  }
  for (const void* p = _options.first(); p; p = _options.next()) delete cmd_entry_of(p);
  _options.clear();
}

void cmdl_parser_c::parse(uint64_t first) {
  ZKTR_ENTRY("cmdl_parser_c::parse");
  cfg_value_c* current = nullptr;
  for (uint64_t i = first; i < _argc; ++i) {
    const char* a = _argv[i] ? _argv[i] : "";
    if (i == 0) {
      _program.truncate(0);
      _program << a;
      continue;
    }
    if (a[0] == '-') {
      if (!a[1]) {
        report(_errors, "\nBad CMD format argv[", i, a);
        current = nullptr;
        continue;
      }
      if (is_letter(a[1])) {
        if (a[2]) {
          // Values after a malformed option are dropped with it.
          report(_errors, "\nBadly CMD formatted flag argv[", i, a);
          current = nullptr;
          continue;
        }
        if (_letters.find_char(a[1]) < 0) _letters << a[1];
        current = nullptr;
        if (!_keep_repeats) {
          ptr_list_iterator_c it(&_options);
          for (const void* p = it.first(); p && !current; p = it.next())
            if (cmd_entry_of(p)->name()[0] == a[1]) current = cmd_entry_of(p);
        }
        if (!current) {
          current = new cfg_value_c(a + 1);
          _options.append(current);
        }
        continue;
      }
    }
    if (current)
      current->add_string(a);
    else
      report(_errors, "\nBad CMD format, unnamed argv[", i, a);
  }

  for (const void* p = _options.first(); p;) {
    cfg_value_c* e = cmd_entry_of(p);
    const char* s = e->current_string();
    switch (e->name()[0]) {
      case 'c':
        _cfg_path.truncate(0);
        _cfg_path << (s ? s : "");
        break;
      case 't':
        _t_text.truncate(0);
        _t_text << (s ? s : "");
        break;
      case 'r':
        _r_text.truncate(0);
        _r_text << (s ? s : "");
        break;
      case 'p':
        _port = e->as_ushort();
        break;
      case 's':
        _s = true;
        break;
      case 'm':
        _m = true;
        break;
      case 'd':
        _d = true;
        break;
      case 'h':
        _h = true;
        break;
      default:
        break;
    }
    if (e->value_count() == 0) {
      delete e;
      p = _options.remove_current();
    } else {
      p = _options.next();
    }
  }
}

bool cmdl_parser_c::has_option(char letter) const {
  if (!letter) return _letters.length() > 0;
  return _letters.find_char(letter) >= 0;
}

const char* cmdl_parser_c::argument(uint64_t index) const {
  return index < _argc ? _argv[index] : nullptr;
}

int cmdl_parser_c::check_letters(const char* allowed) const {
  if (!allowed) return 1;
  for (size_t i = 0; i < _letters.length(); ++i)
    if (!strchr(allowed, _letters.char_at(i))) return 0;
  return 1;
}

bool cmdl_parser_c::add_arguments(uint64_t count, const char* const* texts) {
  ZKTR_ENTRY("cmdl_parser_c::add_arguments");
  if (!count || !texts) return false;
  char** grown = new char*[_argc + count];
  for (uint64_t i = 0; i < _argc; ++i) grown[i] = cmd_copy_text(_argv[i]);
  for (uint64_t i = 0; i < count; ++i) grown[_argc + i] = cmd_copy_text(texts[i]);
  if (_owned) {
    for (uint64_t i = 0; i < _argc; ++i) delete[] _argv[i];
    delete[] _argv;
  }
  _argv = grown;
  _owned = true;
  uint64_t old = _argc;
  _argc += count;
  // The program name stays: an empty vector gets one from the new texts.
  parse(old);
  if (!_no_version) _version_request(true);
  return true;
}

void cmdl_parser_c::_version_request(bool added) {
  if (!has_option('v')) return;
  if (added) {
    printf("\nVersion\t\t = %s.%s\n", version_major, version_minor);
    printf("Build Number = %s\n", build_number);
    printf("\nHit any key to get out\n");
  } else {
    printf("\nVersion   = %s.%s\n", version_major, version_minor);
    printf("Build Number = %s\n", build_number);
    printf("Incremental Number = %d\n", incremental_number);
    printf("\nPress Enter to get out\n");
  }
  fflush(stdout);
  getchar();
  exit(0);
}

// ---- the process-wide parser ----

bool cmdl_init(uint64_t argc, char** argv) {
  if (!the_parser) the_parser = new cmdl_parser_c(argc, argv);
  return true;
}

void cmdl_done() {
  delete the_parser;
  the_parser = nullptr;
}

bool cmdl_add_arguments(uint64_t count, const char* const* texts) {
  return the_parser && the_parser->add_arguments(count, texts);
}

uint64_t cmdl_count() { return the_parser ? the_parser->count() : 0; }

const char* cmdl_argument(uint64_t index) {
  return the_parser ? the_parser->argument(index) : nullptr;
}

bool cmdl_has_option(char letter) { return the_parser && the_parser->has_option(letter); }

const char* cmdl_program_name() { return the_parser ? the_parser->program_name().c_str() : ""; }

namespace {
const char* text_or_null(const utl_stream_c& s) { return s.length() ? s.c_str() : nullptr; }
}  // namespace

const char* cmdl_cfg_path() { return the_parser ? text_or_null(the_parser->cfg_path()) : nullptr; }
const char* cmdl_t_text() { return the_parser ? text_or_null(the_parser->t_text()) : nullptr; }
const char* cmdl_r_text() { return the_parser ? text_or_null(the_parser->r_text()) : nullptr; }
unsigned short cmdl_port() { return the_parser ? the_parser->port() : 0; }
bool cmdl_flag_d() { return the_parser && the_parser->flag_d(); }
bool cmdl_flag_h() { return the_parser && the_parser->flag_h(); }
bool cmdl_flag_s() { return the_parser && the_parser->flag_s(); }
bool cmdl_flag_m() { return the_parser && the_parser->flag_m(); }

uint64_t cmdl_option_count() { return the_parser ? the_parser->options().num() : 0; }

cfg_value_c* cmdl_option_at(uint64_t index) {
  ZKTR_ENTRY("cmdl_option_at");
  if (!the_parser) return nullptr;
  ptr_list_iterator_c it(&the_parser->options());
  uint64_t i = 0;
  for (const void* p = it.first(); p; p = it.next(), ++i)
    if (i == index) return cmd_entry_of(p);
  return nullptr;
}

cfg_value_c* cmdl_find_option(char letter) {
  if (!the_parser) return nullptr;
  ptr_list_iterator_c it(&the_parser->options());
  for (const void* p = it.first(); p; p = it.next())
    if (cmd_entry_of(p)->name()[0] == letter) return cmd_entry_of(p);
  return nullptr;
}

void cmdl_collect_options(char letter, ptr_list_c& list) {
  if (!the_parser) return;
  ptr_list_iterator_c it(&the_parser->options());
  for (const void* p = it.first(); p; p = it.next())
    if (cmd_entry_of(p)->name()[0] == letter) list.append(p);
}
