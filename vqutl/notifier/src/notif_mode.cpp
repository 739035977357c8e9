/*
 * Keeps, for each pair of scenario and host, the list of renames, removals and hard links made
 * while a synchronisation runs, and replays it over a path to find the file's present name. The
 * registry finds the tracker under its own lock, and the tracker works under its events lock.
 * start_sync must come first, since operations for an unknown pair are dropped. An operation is
 * entered as pending, then confirmed or cancelled by handle. A lookup takes the matching
 * operations in order of entry, by walk or by index, and waits for those still pending.
 */
#include "notifier/notif_mode.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "journal/journal_event_types.h"
#include "journal/journal_header.h"
#include "mtk/rwlock.h"
#include "platform/thread_id.h"
#include "platform/utf.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/hlink.h"
#include "utl/mono_clock.h"

namespace {

// An operation leaves the pending state once: its handle is cleared at the same time, so no later
// answer finds it.
enum : uint8_t { state_pending = 0, state_confirmed = 1, state_cancelled = 2 };

// The wait for a pending operation: 1200 sleeps of 50 ms, one minute in all.
constexpr int wait_rounds = 1200;
constexpr uint32_t wait_step_ms = 50;
// Checked besides the number of rounds, because sleeps may last longer than asked and would
// stretch the minute.
constexpr int64_t wait_limit_ms = 60000;

// Both slashes divide a path, but folding keeps them as they are, so the same path written with
// the other slash has another key.
bool is_sep(char c) { return c == '/' || c == '\\'; }

// Lower case of one code point, as the engine's UTF-8 comparisons lower it
// (BMP only, surrogates unchanged).
char32_t lower_code_point(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  if (c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF)) return c;
  // Made once, on first use, and kept. If the system cannot supply it, letters outside ASCII are
  // compared as they stand.
  static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (!utf8_locale) return c;
  const wint_t l = towlower_l(wint_t(c), utf8_locale);
  return (l <= 0xFFFF && (l < 0xD800 || l > 0xDFFF)) ? char32_t(l) : c;
}

// The case-folded form names are compared and indexed by. Bytes that are no
// valid UTF-8 stay as they are, so two different such names never fold alike.
// Separators and ':' keep their places among the other ASCII characters.
std::string fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    // The lead byte gives the length of the sequence; 0 stands for a byte that cannot start one.
    // Example: C3 89 has length 2, gives (3 << 6) | 9 = 0xC9 and is written in lower case as C3
    // A9.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // Checked before the loop, which then never reads beyond the end when a sequence is cut short.
    bool valid = len != 0 && i + len <= n;
    for (size_t k = 1; valid && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) valid = false;
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    if (valid && len > 1) {
      // The least code point that needs each length. C0 AF would decode to 0x2F, below 0x80, and
      // is refused, so it cannot pass for a '/'.
      static const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      if (c < least[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) valid = false;
    }
    if (!valid) {
      // One byte is copied and the decoding starts again at the next, so a valid character after a
      // stray byte is still lowered.
      out += char(b);
      ++i;
      continue;
    }
    plat::put_utf8(out, lower_code_point(c));
    i += len;
  }
  return out;
}

// Takes off one separator at most and leaves a lone "/" whole: "C:/r/" gives "C:/r".
std::string_view strip_trailing_sep(std::string_view s) {
  if (s.size() > 1 && is_sep(s.back())) s.remove_suffix(1);
  return s;
}

std::string key_of(std::string_view path) { return fold(strip_trailing_sep(path)); }

// Where the file part of a stream name ends (its last ':' after a drive),
// npos when the name names no stream.
size_t stream_colon(std::string_view name) {
  // Also makes sure that name[2] exists for the drive test below.
  if (name.size() <= 2) return std::string_view::npos;
  size_t from = 0;
  const unsigned char d = static_cast<unsigned char>(name[0]);
  // Skips the drive's own colon. In "C:/a.txt:s" the last colon is at 8 and counts; in "C:/a.txt"
  // it is at 1, before 3, so there is no stream.
  if (((d | 0x20) >= 'a' && (d | 0x20) <= 'z') && name[1] == ':' && is_sep(name[2])) from = 3;
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos || colon < from ? std::string_view::npos : colon;
}

size_t count_seps(std::string_view s) { return size_t(std::count_if(s.begin(), s.end(), is_sep)); }

// The position of the separator that follows the first `seps` separators.
size_t nth_sep(std::string_view s, size_t seps) {
  // seps goes down at separators alone, and the one met at 0 is the answer: for "C:/r/a" and 1
  // that is position 4.
  for (size_t i = 0; i < s.size(); ++i)
    if (is_sep(s[i]) && seps-- == 0) return i;
  return std::string_view::npos;
}

}  // namespace

// One recorded operation.
struct not_event_s {
  std::string path;
  std::string new_path;
  bool has_new_path = false;
  std::string key;  // folded path without a trailing separator
  // Zero once the operation is answered; the sender may then use the number again.
  uint64_t handle = 0;
  uint8_t type = 0;
  uint8_t state = state_pending;
  bool is_dir = false;
};

struct root_dir_s {
  std::string path;
  size_t length = 0;  // without a trailing separator
  std::string key;
};

namespace {

struct index_entry_s {
  // Counting from 1 lets a search start with 0, meaning that no event has been passed yet.
  uint32_t number;  // 1-based position in the events list
  // Not owned. The event lives in the tracker's list, which holds pointers, so its address stays
  // the same as the list grows.
  not_event_s* event;
};

// Folded path -> its events in increasing number order, in a fixed number of buckets.
class name_index_c {
 public:
  // Bounded both ways: a mistyped setting must not ask for gigabytes.
  static constexpr size_t min_buckets = 10;
  static constexpr size_t max_buckets = size_t(1) << 16;
  // The lower bound also keeps a setting of 0 from becoming a division by zero in _bucket_of.
  explicit name_index_c(size_t buckets) : _buckets(std::clamp(buckets, min_buckets, max_buckets)) {}

  // Numbers must come in rising order, as first_after searches the list by halves. The caller
  // passes the size of the events list, which grows by one with each event.
  void append(const std::string& key, uint32_t number, not_event_s* event) {
    auto& bucket = _buckets[_bucket_of(key)];
    for (auto& [k, list] : bucket)
      if (k == key) {
        list.push_back({number, event});
        return;
      }
    bucket.push_back({key, {{number, event}}});
  }

  // The first entry after number `last` (a directory event when dirs_only).
  const index_entry_s* first_after(std::string_view key, uint32_t last, bool dirs_only) const {
    // Different keys may share a bucket, so the whole key is compared. The returned pointer leads
    // into a vector that a later append may move; it must not be kept while the events lock is
    // released.
    for (const auto& [k, list] : _buckets[_bucket_of(key)]) {
      if (k != key) continue;
      auto it = std::upper_bound(list.begin(), list.end(), last,
                                 [](uint32_t n, const index_entry_s& e) { return n < e.number; });
      for (; it != list.end(); ++it)
        if (!dirs_only || it->event->is_dir) return &*it;
      return nullptr;
    }
    return nullptr;
  }

  void clear() {
    for (auto& b : _buckets) b.clear();
  }

 private:
  // The hash only chooses the bucket. Going through unsigned char keeps bytes above 0x7F from
  // being widened as negative numbers.
  size_t _bucket_of(std::string_view key) const {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
    return size_t(h % _buckets.size());
  }

  std::vector<std::vector<std::pair<std::string, std::vector<index_entry_s>>>> _buckets;
};

}  // namespace

// The operations of one pair. _events_lock guards the events, index, link groups and generation;
// the ids, sync_ads and root directories are set in the constructor and read without it.
class notif_mode_scenario_c {
 public:
  notif_mode_scenario_c(uint32_t scenario_id, uint64_t host_index, const std::vector<std::string>& roots,
                        bool sync_ads);

  const uint32_t scenario_id;
  const uint64_t host_index;
  const bool sync_ads;

  void clear();
  void add_event(const notif_event_record_s& record);
  void add_hlink(const char* path, const notif_hlink_info_s& info);
  // how: -1 chosen by size, 0 the walk over all events, 1 the name index.
  // False: the file no longer exists (or the wait for it failed).
  bool new_get_new_name(const char* path, std::string* out, int how);
  std::vector<std::string> root_dirs() const {
    std::vector<std::string> out;
    for (const root_dir_s& r : _root_dirs) out.push_back(r.path);
    return out;
  }
  long event_count() {
    std::lock_guard<std::mutex> g(_events_lock);
    return long(_events.size());
  }

 private:
  // How an event touches the name looked up: it names the same path, a directory above it, or the
  // file whose stream is asked for.
  enum match_t { match_file, match_dir, match_stream };
  enum apply_t { apply_go_on, apply_not_found };

  // To be called with the lock held. It is released while sleeping and held again on return, so
  // whatever the caller read before may have changed.
  bool _wait_for_event_completion(std::unique_lock<std::mutex>& lock, not_event_s* event);
  apply_t _apply(std::unique_lock<std::mutex>& lock, not_event_s* event, match_t kind, std::string& current,
                 const char* asked);
  bool _get_new_name(std::unique_lock<std::mutex>& lock, const char* path, std::string* out);
  bool _get_new_name_hash(std::unique_lock<std::mutex>& lock, const char* path, std::string* out);
  bool _finish(const std::string& current, const char* asked, std::string* out);
  size_t _root_dir_length(std::string_view key) const;
  void _confirm(not_event_s* event);
  uint64_t _group_of(const notif_hlink_info_s& info);

  std::mutex _events_lock;
  std::vector<std::unique_ptr<not_event_s>> _events;
  // Counts clearings: a waiter whose generation changed knows its event is gone.
  uint64_t _generation = 0;
  std::unique_ptr<name_index_c> _index;  // only with hashing on
  std::vector<root_dir_s> _root_dirs;    // only with hashing on
  // Replaced as a whole when cleared; used under the events lock.
  std::unique_ptr<hlink_manager_c> _hlinks;
  // From volume and file id to the group number under which the links of that file are entered.
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> _groups;
  uint64_t _last_group = 0;
};

notif_mode_scenario_c::notif_mode_scenario_c(uint32_t id, uint64_t host, const std::vector<std::string>& roots,
                                             bool ads)
    : scenario_id(id), host_index(host), sync_ads(ads), _hlinks(new hlink_manager_c()) {
  ZKTR_ENTRY("notif_mode_scenario_c::notif_mode_scenario_c");
  bool use_hash = true;
  // A setting that cannot be converted is ignored and the default stays; the same goes for the
  // table size.
  if (cfg_value_c* v = cfg_find_value("NotificationModeUsingHash", nullptr)) {
    const bool b = v->as_bool();
    if (!v->error().is_not_empty()) use_hash = b;
  }
  size_t buckets = 101;
  if (cfg_value_c* v = cfg_find_value("NotificationHashTableSize", nullptr)) {
    const unsigned n = v->as_uint();
    if (!v->error().is_not_empty()) buckets = n;
  }
  // Without an index new_get_new_name has just the walk, so the root directories, which serve the
  // choice between the two, are not kept either.
  if (!use_hash) return;
  _index.reset(new name_index_c(buckets));
  for (const std::string& r : roots) {
    root_dir_s d;
    d.path = r;
    d.length = strip_trailing_sep(r).size();
    d.key = key_of(r);
    _root_dirs.push_back(std::move(d));
  }
}

void notif_mode_scenario_c::clear() {
  std::lock_guard<std::mutex> g(_events_lock);
  // The index points to the events, so both are emptied under one hold of the lock.
  if (_index) _index->clear();
  _events.clear();
  // Tells a lookup asleep in _wait_for_event_completion that its event pointer no longer leads
  // anywhere. _last_group is not set back, so group numbers go on rising.
  ++_generation;
  _hlinks.reset(new hlink_manager_c());
  _groups.clear();
}

uint64_t notif_mode_scenario_c::_group_of(const notif_hlink_info_s& info) {
  // The 0 is a placeholder, replaced at once for a new file. Real groups start at 1, so 0 never
  // names one.
  auto [it, added] = _groups.try_emplace({info.volume_serial, info.file_id}, 0);
  if (added) it->second = ++_last_group;
  return it->second;
}

void notif_mode_scenario_c::add_hlink(const char* path, const notif_hlink_info_s& info) {
  ZKTR_ENTRY("notif_mode_scenario_c::add_hlink");
  if (!path || !*path || std::strlen(path) > notif_mode_n::max_path) {
    ZKTR_PRINT(TR_ERROR, "Hard link path is empty or longer than %zu characters, refused\n", notif_mode_n::max_path);
    return;
  }
  std::lock_guard<std::mutex> g(_events_lock);
  // A path that already has a group keeps it; a second report changes nothing.
  if (_hlinks->group_of(path)) return;
  _hlinks->add_hlink_to_list(new hlink_file_c(path, _group_of(info)));
}

// Runs once per confirmed operation, under the events lock, and keeps the link groups in step with
// it. It may also rewrite the event itself.
void notif_mode_scenario_c::_confirm(not_event_s* e) {
  if (e->type == jtype::remove && !e->is_dir) {
    utl_stream_c other;
    if (_hlinks->remove_hlinks_on_list(e->path.c_str(), &other) && other.is_not_empty()) {
      // The removed name now leads to the surviving link of the same file.
      e->type = jtype::hard_link;
      // With links a and b of one file, removing a turns the event into a link from a to b. A
      // lookup of a then goes on as b instead of ending as deleted.
      e->new_path = other.c_str();
      e->has_new_path = true;
    }
  } else if (e->type == jtype::hard_link && e->has_new_path) {
    // path is the new link, new_path the file it points to.
    const char* existing = e->new_path.c_str();
    // If the existing file has a group, the new link joins it; otherwise both names enter a fresh
    // one.
    if (_hlinks->group_of(existing)) {
      _hlinks->add_hlink_to_list(e->path.c_str(), existing);
    } else {
      // A group of our own numbering, so that it never meets one of add_hlink.
      const uint64_t id = ++_last_group;
      _hlinks->add_hlink_to_list(new hlink_file_c(existing, id));
      _hlinks->add_hlink_to_list(new hlink_file_c(e->path.c_str(), id));
    }
  } else if (e->type == jtype::rename && !e->is_dir && e->has_new_path) {
    // The group follows the file to its new name, so that a later removal under that name still
    // finds the other links.
    _hlinks->rename_hlink_on_list(e->path.c_str(), e->new_path.c_str());
  }
}

void notif_mode_scenario_c::add_event(const notif_event_record_s& r) {
  ZKTR_ENTRY("notif_mode_scenario_c::add_event");
  std::lock_guard<std::mutex> g(_events_lock);
  switch (r.action) {
    case notif_mode_n::action_new: {
      // A cut name could match another file: too long is refused, never cut.
      if (r.path.empty() || r.path.size() > notif_mode_n::max_path ||
          r.second_path.size() > notif_mode_n::max_path) {
        ZKTR_PRINT(TR_ERROR, "Notification event handle %llu refused: a path is empty or longer than %zu characters\n",
                   static_cast<unsigned long long>(r.handle), notif_mode_n::max_path);
        return;
      }
      auto e = std::make_unique<not_event_s>();
      e->path = r.path;
      e->has_new_path = !r.second_path.empty();
      if (e->has_new_path) e->new_path = r.second_path;
      e->key = key_of(e->path);
      e->handle = r.handle;
      e->type = r.type;
      e->is_dir = r.is_dir != 0;
      not_event_s* ev = e.get();
      _events.push_back(std::move(e));
      // Taken after the push, so the first event gets 1, as the index expects.
      const uint32_t number = uint32_t(_events.size());
      // Indexed while still pending, so that a lookup meets the event and waits for its answer.
      if (_index) _index->append(ev->key, number, ev);
      ZKTR_PRINT(TR_NOTE, "**event number %u\n", number);
      const bool rename = ev->type == jtype::rename;
      ZKTR_PRINT(TR_NOTE, "New %s notification event handle %llu on [%s]%s%s%s\n", journal_event_type_name(ev->type),
                 static_cast<unsigned long long>(ev->handle), ev->path.c_str(), rename ? " -> [" : "",
                 rename ? ev->new_path.c_str() : "", rename ? "]" : "");
      return;
    }
    case notif_mode_n::action_confirm:
    case notif_mode_n::action_cancel: {
      const bool confirm = r.action == notif_mode_n::action_confirm;
      if (confirm)
        ZKTR_PRINT(TR_NOTE, "Confirmation for handle %llu\n", static_cast<unsigned long long>(r.handle));
      else
        ZKTR_PRINT(TR_NOTE, "Cancellation for handle %llu\n", static_cast<unsigned long long>(r.handle));
      // Completed events carry handle 0: a 0 would find one of them.
      not_event_s* found = nullptr;
      // Searched from the newest, so that among open operations with the same handle the latest
      // one gets the answer.
      for (auto it = _events.rbegin(); r.handle && it != _events.rend(); ++it)
        if ((*it)->handle == r.handle) {
          found = it->get();
          break;
        }
      if (!found) {
        // Answers to operations that clear() has dropped also end here; they change nothing.
        ZKTR_PRINT(TR_WARNING, "No initial event for handle %llu\n", static_cast<unsigned long long>(r.handle));
        return;
      }
      found->handle = 0;
      found->state = confirm ? state_confirmed : state_cancelled;
      // Done under the same hold of the lock as the change of state, so a waiting lookup never
      // sees a confirmed removal before it has been turned into a link.
      if (confirm) _confirm(found);
      return;
    }
    default:
      ZKTR_PRINT(TR_ERROR, "Unknown action %u of notification event on %s\n", unsigned(r.action), r.path.c_str());
  }
}

bool notif_mode_scenario_c::_wait_for_event_completion(std::unique_lock<std::mutex>& lock, not_event_s* event) {
  ZKTR_ENTRY("notif_mode_scenario_c::_wait_for_event_completion");
  if (event->state != state_pending) return true;
  // Noted before the first unlock. After each sleep it is compared before the event is touched,
  // because clear() may have destroyed the event in between.
  const uint64_t generation = _generation;
  const int64_t start = mono_clock_n::now_ms();
  for (int round = 0; round < wait_rounds; ++round) {
    // add_event needs this lock to record the answer; holding it through the sleep would make sure
    // that none came.
    lock.unlock();
    plat::sleep_ms(wait_step_ms);
    lock.lock();
    // Cleared meanwhile: the event is gone.
    if (_generation != generation) return false;
    if (event->state != state_pending) return true;
    if (mono_clock_n::now_ms() - start >= wait_limit_ms) break;
  }
  ZKTR_PRINT(TR_WARNING, "No answer for the operation on %s within a minute\n", event->path.c_str());
  return false;
}

notif_mode_scenario_c::apply_t notif_mode_scenario_c::_apply(std::unique_lock<std::mutex>& lock, not_event_s* e,
                                                             match_t kind, std::string& current, const char* asked) {
  ZKTR_ENTRY("notif_mode_scenario_c::_apply");
  // A missing answer, or a clearing during the wait, ends the lookup as if the file were gone.
  if (!_wait_for_event_completion(lock, e)) return apply_not_found;
  // The callers passed over events cancelled earlier; this one was cancelled during the wait.
  if (e->state == state_cancelled) return apply_go_on;
  switch (kind) {
    case match_file:
      if (e->type == jtype::remove) {
        ZKTR_PRINT(TR_NOTE, "File %s was deleted\n", asked);
        return apply_not_found;
      }
      // Serves renames, hard links and the removals that _confirm turned into links.
      if (e->has_new_path) current = e->new_path;
      break;
    case match_dir:
      if (e->type == jtype::rename && e->has_new_path) {
        // The place is found by counting separators, not by the key's length, since folding can
        // change the number of bytes. With "C:/r/d" renamed to "C:/r/e", the key has 2 separators,
        // the next one in "C:/r/d/x.txt" is at 6, and the result is "C:/r/e/x.txt".
        const size_t at = nth_sep(current, count_seps(e->key));
        if (at != std::string::npos) current = std::string(strip_trailing_sep(e->new_path)) + current.substr(at);
      } else if (e->type == jtype::remove) {
        ZKTR_PRINT(TR_NOTE, "Directory %s was deleted\n", e->path.c_str());
        return apply_not_found;
      }
      // Other operations on a directory leave the names below it alone.
      break;
    case match_stream:
      if (e->type == jtype::rename && e->has_new_path) {
        // Looked for in the unfolded name, whose byte positions may differ from the key's. With
        // "C:/a.txt" renamed to "C:/b.txt", "C:/a.txt:s" becomes "C:/b.txt:s".
        const size_t colon = stream_colon(current);
        if (colon != std::string::npos) current = e->new_path + current.substr(colon);
      } else if (e->type == jtype::remove) {
        ZKTR_PRINT(TR_NOTE, "stream %s was deleted\n", current.c_str());
        return apply_not_found;
      }
      break;
  }
  // Both parts may be within the limit and their sum not: a short directory name replaced by a
  // long one lengthens the paths below it.
  if (current.size() > notif_mode_n::max_path) {
    ZKTR_PRINT(TR_ERROR, "The current name of %s is longer than %zu characters\n", asked, notif_mode_n::max_path);
    return apply_not_found;
  }
  return apply_go_on;
}

bool notif_mode_scenario_c::_finish(const std::string& current, const char* asked, std::string* out) {
  ZKTR_ENTRY("notif_mode_scenario_c::_finish");
  // Folding is only for the note: a name that stayed as asked (nearly every
  // one) needs no folded copies.
  if (current != asked && fold(current) != fold(asked))
    ZKTR_PRINT(TR_NOTE, "File %s is returned in place of %s\n", current.c_str(), asked);
  *out = current;
  return true;
}

bool notif_mode_scenario_c::_get_new_name(std::unique_lock<std::mutex>& lock, const char* path, std::string* out) {
  std::string current = path;
  std::string key = key_of(current);
  // Goes by position and asks for the size each time, because _apply may release the lock and
  // events may be added meanwhile.
  for (size_t i = 0; i < _events.size(); ++i) {
    not_event_s* e = _events[i].get();
    if (e->state == state_cancelled) continue;
    match_t kind;
    // The whole path is tried first, then the directories above, then the stream. A directory must
    // be followed by a separator: "C:/r/d" covers "C:/r/d/x" but not "C:/r/dx".
    if (e->key == key) {
      kind = match_file;
    } else if (e->is_dir && e->key.size() < key.size() && is_sep(key[e->key.size()]) &&
               key.compare(0, e->key.size(), e->key) == 0) {
      kind = match_dir;
    } else if (sync_ads && stream_colon(key) == e->key.size() && key.compare(0, e->key.size(), e->key) == 0) {
      kind = match_stream;
    } else {
      continue;
    }
    if (_apply(lock, e, kind, current, path) == apply_not_found) return false;
    // Later events are compared with the name as it is by now: after a to b, an event b to c
    // applies and gives c.
    key = key_of(current);
  }
  return _finish(current, path, out);
}

// Gives the same result as the walk by asking the index, again and again, for the earliest event
// after the last one that concerns the name, a directory above it or its stream's file.
bool notif_mode_scenario_c::_get_new_name_hash(std::unique_lock<std::mutex>& lock, const char* path,
                                               std::string* out) {
  std::string current = path;
  std::string key = key_of(current);
  uint32_t last = 0;
  for (;;) {
    const index_entry_s* best = _index->first_after(key, last, false);
    match_t kind = match_file;
    for (size_t p = 0; p < key.size(); ++p) {
      if (!is_sep(key[p]) || p == 0) continue;
      // Asks for each directory above the name: for "C:/r/d/x" these are "C:", "C:/r" and
      // "C:/r/d". Only directory events count here, as in the walk.
      const index_entry_s* d = _index->first_after(std::string_view(key).substr(0, p), last, true);
      if (d && (!best || d->number < best->number)) {
        best = d;
        kind = match_dir;
      }
    }
    if (sync_ads) {
      const size_t colon = stream_colon(key);
      if (colon != std::string::npos) {
        const index_entry_s* s = _index->first_after(std::string_view(key).substr(0, colon), last, false);
        if (s && (!best || s->number < best->number)) {
          best = s;
          kind = match_stream;
        }
      }
    }
    if (!best) break;
    // Number and event are copied out before _apply, which may release the lock; an event added
    // then can move the index entry that best points to.
    last = best->number;
    not_event_s* e = best->event;
    // last has already moved past this event, so the next search cannot return it again.
    if (e->state == state_cancelled) continue;
    if (_apply(lock, e, kind, current, path) == apply_not_found) return false;
    // The key changes but last stays, so older events never apply to the new name. If b to c was
    // entered first and a to b second, asking for a gives b.
    key = key_of(current);
  }
  return _finish(current, path, out);
}

// Gives the length of the first listed root that contains the key, 0 if none does. The root must
// end at a separator or at the end of the key, as with directories in the walk.
size_t notif_mode_scenario_c::_root_dir_length(std::string_view key) const {
  for (const root_dir_s& r : _root_dirs)
    if (key.size() >= r.key.size() && key.compare(0, r.key.size(), r.key) == 0 &&
        (key.size() == r.key.size() || is_sep(key[r.key.size()])))
      return r.key.size();
  return 0;
}

bool notif_mode_scenario_c::new_get_new_name(const char* path, std::string* out, int how) {
  ZKTR_ENTRY("notif_mode_scenario_c::new_get_new_name");
  std::unique_lock<std::mutex> lock(_events_lock);
  // Nothing recorded (a synchronisation's usual case): every name is as
  // asked, without the folded keys the searches compare.
  if (_events.empty()) {
    *out = path;
    return true;
  }
  bool indexed = false;
  // Without an index a request for it falls back to the walk.
  if (_index && how != 0) {
    if (how == 1) {
      indexed = true;
    } else {
      const std::string key = key_of(path);
      const size_t depth = count_seps(std::string_view(key).substr(_root_dir_length(key)));
      // The walk costs one comparison per event, the index one search per directory level, so the
      // index is used once there are enough events. With roots "C:/r" and "C:/r/d", the name
      // "C:/r/d/x.txt" has depth 2 below the first, so it takes at least 2 + 6 = 8 events; the
      // other bound, 2 + 3 = 5, is then met too.
      indexed = _events.size() >= _root_dirs.size() + 6 && _events.size() >= depth + 3;
    }
  }
  return indexed ? _get_new_name_hash(lock, path, out) : _get_new_name(lock, path, out);
}

// ---- file_name_c ----

file_name_c::file_name_c() = default;

file_name_c::file_name_c(single_writer_multi_reader_c& lock, const char* name)
    : _name(name ? name : ""), _lock(new multi_reader_lock_c(lock)) {}

// Defined here because the header only declares multi_reader_lock_c, and deleting the lock needs
// the whole type.
file_name_c::~file_name_c() = default;

file_name_c::file_name_c(file_name_c&& other) noexcept = default;

// A lock this object held before is dropped when it takes over the other's; the other is left
// without one.
file_name_c& file_name_c::operator=(file_name_c&& other) noexcept = default;

void file_name_c::release() { _lock.reset(); }

// ---- notif_mode_registry_c ----

notif_mode_registry_c::notif_mode_registry_c() : _lock(new single_writer_multi_reader_c()) {}

notif_mode_registry_c::~notif_mode_registry_c() = default;

notif_mode_registry_c& notif_mode_registry_c::process() {
  // Lives until the process ends, like its trackers.
  static notif_mode_registry_c* registry = new notif_mode_registry_c();
  return *registry;
}

// The caller must hold the registry lock. The pointer stays good afterwards, as trackers are never
// taken off the list.
notif_mode_scenario_c* notif_mode_registry_c::_find_scenario(uint32_t scenario_id, uint64_t host_index) {
  for (auto& t : _trackers)
    if (t->scenario_id == scenario_id && t->host_index == host_index) return t.get();
  return nullptr;
}

void notif_mode_registry_c::start_sync(uint32_t scenario_id, uint64_t host_index,
                                       const std::vector<std::string>& root_dirs, bool sync_ads) {
  ZKTR_ENTRY("notif_mode_n::start_sync");
  // The writer lock keeps lookups out while the list may grow, and waits for names handed out
  // earlier that still hold their reader lock.
  single_writer_lock_c lock(*_lock);
  notif_mode_scenario_c* t = _find_scenario(scenario_id, host_index);
  if (!t) {
    _trackers.emplace_back(new notif_mode_scenario_c(scenario_id, host_index, root_dirs, sync_ads));
    t = _trackers.back().get();
  }
  t->clear();
}

void notif_mode_registry_c::stop_sync(uint32_t scenario_id, uint64_t host_index) {
  ZKTR_ENTRY("notif_mode_n::stop_sync");
  // A reader lock is enough, as the list itself does not change. So a clearing can happen while a
  // lookup sleeps, which is what the generation count is for.
  multi_reader_lock_c lock(*_lock);
  if (notif_mode_scenario_c* t = _find_scenario(scenario_id, host_index)) t->clear();
}

void notif_mode_registry_c::add_new_notification_event(uint32_t scenario_id, uint64_t host_index,
                                                       const notif_event_record_s& record) {
  ZKTR_ENTRY("notif_mode_n::add_new_notification_event");
  // Shared with lookups, so that an answer can arrive while one of them waits for it; the
  // tracker's own lock orders the two.
  multi_reader_lock_c lock(*_lock);
  if (notif_mode_scenario_c* t = _find_scenario(scenario_id, host_index)) t->add_event(record);
}

void notif_mode_registry_c::add_hlink_to_list(uint32_t scenario_id, uint64_t host_index, const char* path,
                                              const notif_hlink_info_s& info) {
  ZKTR_ENTRY("notif_mode_n::add_hlink_to_list");
  multi_reader_lock_c lock(*_lock);
  if (notif_mode_scenario_c* t = _find_scenario(scenario_id, host_index)) t->add_hlink(path, info);
}

file_name_c notif_mode_registry_c::_find(uint32_t scenario_id, uint64_t host_index, const char* path, int how) {
  // Takes the reader lock before the tracker is looked up and carries it to the caller. It starts
  // with the name as asked, which stays if the pair has no tracker.
  file_name_c result(*_lock, path);
  if (!path) return result;
  if (notif_mode_scenario_c* t = _find_scenario(scenario_id, host_index)) {
    std::string now;
    // An empty name is how the caller learns that the file is gone or that the wait for an answer
    // failed.
    result.set_name(t->new_get_new_name(path, &now, how) ? now : std::string());
  }
  return result;
}

file_name_c notif_mode_registry_c::find_new_name(uint32_t scenario_id, uint64_t host_index, const char* path) {
  ZKTR_ENTRY("notif_mode_n::find_new_name");
  return _find(scenario_id, host_index, path, -1);
}

file_name_c notif_mode_registry_c::find_new_name_by(uint32_t scenario_id, uint64_t host_index, const char* path,
                                                    bool indexed) {
  return _find(scenario_id, host_index, path, indexed ? 1 : 0);
}

size_t notif_mode_registry_c::tracker_count() {
  multi_reader_lock_c lock(*_lock);
  return _trackers.size();
}

long notif_mode_registry_c::event_count(uint32_t scenario_id, uint64_t host_index) {
  multi_reader_lock_c lock(*_lock);
  notif_mode_scenario_c* t = _find_scenario(scenario_id, host_index);
  // Counts cancelled and confirmed events as well as pending ones, since they stay listed until
  // the next clearing.
  return t ? t->event_count() : -1;
}

std::vector<std::string> notif_mode_registry_c::root_dirs_of(uint32_t scenario_id, uint64_t host_index) {
  multi_reader_lock_c lock(*_lock);
  notif_mode_scenario_c* t = _find_scenario(scenario_id, host_index);
  return t ? t->root_dirs() : std::vector<std::string>();
}

// ---- notif_mode_n ----

namespace notif_mode_n {

void start_sync(uint32_t scenario_id, uint64_t host_index, const std::vector<std::string>& root_dirs,
                bool sync_ads) {
  notif_mode_registry_c::process().start_sync(scenario_id, host_index, root_dirs, sync_ads);
}

void stop_sync(uint32_t scenario_id, uint64_t host_index) {
  notif_mode_registry_c::process().stop_sync(scenario_id, host_index);
}

void add_new_notification_event(uint32_t scenario_id, uint64_t host_index, const notif_event_record_s& record) {
  notif_mode_registry_c::process().add_new_notification_event(scenario_id, host_index, record);
}

void add_hlink_to_list(uint32_t scenario_id, uint64_t host_index, const char* path, const notif_hlink_info_s& info) {
  notif_mode_registry_c::process().add_hlink_to_list(scenario_id, host_index, path, info);
}

file_name_c find_new_name(uint32_t scenario_id, uint64_t host_index, const char* path) {
  return notif_mode_registry_c::process().find_new_name(scenario_id, host_index, path);
}

}  // namespace notif_mode_n
