/*
 * Turns the bytes of one request message into a request_s, or into an error code. read_request
 * takes the class, then a code where the class has one, and passes operations and tests on to
 * read_operation and read_test, which go on with the same reader. Short reads and refused values
 * mostly just mark that reader bad, and the last check in read_request turns the mark into
 * ERROR_INVALID_PARAMETER. A class or code it does not know gives ERROR_INVALID_FUNCTION.
 * request_name stands apart and maps a class and code to a fixed name.
 */
#include "vazed/request.h"

#include <cstring>

#include "platform/win_error.h"

namespace vazed {
namespace {

// Sequential host-order reads over the message; any short read marks it bad.
class reader_c {
 public:
  reader_c(const void* data, size_t size) : _p(static_cast<const unsigned char*>(data)), _n(size) {}
  // Once the reader is bad, each further read returns zero and moves nothing, so a caller can read
  // a run of fields and test once after it.
  template <typename T>
  T get() {
    T v{};
    // _pos never passes _n, so the subtraction cannot wrap; adding to _pos instead could overflow.
    if (_bad || _n - _pos < sizeof(T)) {
      _bad = true;
      return v;
    }
    // Fields are packed, so the source may be unaligned; memcpy copes with that where a cast
    // pointer would not.
    std::memcpy(&v, _p + _pos, sizeof(T));
    _pos += sizeof(T);
    return v;
  }
  // A string is a 16-bit byte length, then that many bytes with no terminator: length 3 and "abc"
  // take 5 bytes. An empty result may be a real empty string or a failed read; bad() tells which.
  std::string text() {
    const uint16_t len = get<uint16_t>();
    if (_bad || _n - _pos < len) {
      _bad = true;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(_p + _pos), len);
    _pos += len;
    return s;
  }
  bool bad() const { return _bad; }
  // True only at the exact end of the message, so trailing bytes count as an error too.
  bool done() const { return !_bad && _pos == _n; }
  size_t left() const { return _n - _pos; }
  void fail() { _bad = true; }

 private:
  const unsigned char* _p;
  size_t _n;
  size_t _pos = 0;
  bool _bad = false;
};

// Counts are bounded by what the remaining bytes could hold, so a hostile
// count cannot make the reader allocate without end.
bool count_fits(reader_c& r, uint32_t count, size_t min_item) { return count <= r.left() / min_item; }

// Appends to root->filters, so the caller must pass a fresh record. On false the record may be
// partly filled.
bool read_root(reader_c& r, root_record_s* root) {
  root->id = r.get<uint16_t>();
  root->scenario_id = r.get<uint32_t>();
  root->pattern = r.text();
  root->flags = r.get<uint32_t>();
  const uint32_t lists = r.get<uint32_t>();
  // The emptiness test must come before pattern[0]. A pattern has to start with '/'.
  if (r.bad() || lists != root_filter_lists || root->pattern.empty() || root->pattern[0] != '/') return false;
  for (uint32_t i = 0; i < lists; ++i) {
    filter_list_s f;
    const uint32_t count = r.get<uint32_t>();
    if (r.bad()) return false;
    // An empty list is its count alone, with no type or exclude byte after it. It is still pushed,
    // so that an index in filters stays the list's place in the message.
    if (count) {
      // Each string takes at least its 2-byte length: with 10 bytes left, a count of 6 is refused
      // before anything is read.
      if (!count_fits(r, count, 2)) return false;
      f.type = r.get<uint16_t>();
      f.exclude = r.get<uint8_t>() != 0;
      if (f.type > 3) return false;
      for (uint32_t k = 0; k < count && !r.bad(); ++k) f.strings.push_back(r.text());
    }
    root->filters.push_back(std::move(f));
  }
  return !r.bad();
}

bool read_volume(reader_c& r, volume_record_s* v) {
  v->id = r.get<uint16_t>();
  v->guid_path = r.text();
  const uint32_t count = r.get<uint32_t>();
  // With 100 bytes left, 100 / 24 gives 4, so a count of 5 is refused here.
  if (r.bad() || !count_fits(r, count, 24)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    root_record_s root;
    if (!read_root(r, &root)) return false;
    v->roots.push_back(std::move(root));
  }
  return true;
}

// A return of 0 does not yet mean a good body: the cases that call fail() still return 0, and the
// caller must ask the reader.
uint32_t read_operation(reader_c& r, request_s* q) {
  switch (q->code) {
    case op_set_parameter:
      q->kind = r.get<uint32_t>();
      q->flag = r.get<uint8_t>();
      q->value32 = r.get<uint32_t>();
      break;
    case op_change_state:
      q->kind = r.get<uint32_t>();
      q->group_id = r.get<uint16_t>();
      // These two bytes carry nothing but must be zero; they are read so that the next field
      // starts at the right place.
      if (r.get<uint16_t>() != 0) r.fail();
      q->scenario_id = r.get<uint32_t>();
      q->flag = r.get<uint8_t>();
      if (q->kind > state_deny_mount_point_rename || q->flag > 1) r.fail();
      break;
    case op_create_group:
      q->group_id = r.get<uint16_t>();
      q->text = r.text();
      q->value64 = r.get<uint64_t>();
      q->value32 = r.get<uint32_t>();
      if (q->text.empty()) r.fail();
      break;
    case op_delete_group:
    case op_rotate_journal:
      q->group_id = r.get<uint16_t>();
      break;
    case op_add_root_dirs: {
      q->group_id = r.get<uint16_t>();
      const uint32_t count = r.get<uint32_t>();
      // The smallest volume is 8 bytes: a 2-byte id, an empty string's 2-byte length and a 4-byte
      // root count.
      if (r.bad() || count == 0 || !count_fits(r, count, 8)) return plat::ERROR_INVALID_PARAMETER;
      for (uint32_t i = 0; i < count; ++i) {
        volume_record_s v;
        if (!read_volume(r, &v)) return plat::ERROR_INVALID_PARAMETER;
        q->volumes.push_back(std::move(v));
      }
      break;
    }
    case op_remove_root_dirs: {
      q->group_id = r.get<uint16_t>();
      const uint32_t count = r.get<uint32_t>();
      // The smallest removal is 6 bytes: a 4-byte kind and a 2-byte id.
      if (r.bad() || count == 0 || !count_fits(r, count, 6)) return plat::ERROR_INVALID_PARAMETER;
      for (uint32_t i = 0; i < count; ++i) {
        removal_s e;
        e.kind = r.get<uint32_t>();
        // One bit of kind picks the form: a whole root record, or just an id. e.id is set either
        // way, so it can be used without looking at the kind.
        if (e.kind & removal_whole_root) {
          if (!read_root(r, &e.root)) return plat::ERROR_INVALID_PARAMETER;
          e.id = e.root.id;
        } else {
          e.id = r.get<uint16_t>();
        }
        if (r.bad()) return plat::ERROR_INVALID_PARAMETER;
        q->removals.push_back(std::move(e));
      }
      break;
    }
    case op_remove_volume:
      q->group_id = r.get<uint16_t>();
      q->volume_id = r.get<uint16_t>();
      break;
    case op_opened_files:
      q->scenario_id = r.get<uint32_t>();
      if (r.get<uint16_t>() != 0) r.fail();
      break;
    case op_get_file_handle:
      q->group_id = r.get<uint16_t>();
      q->volume_id = r.get<uint16_t>();
      q->text = r.text();
      if (q->text.empty()) r.fail();
      break;
    case op_delete_file_handle:
      q->value64 = r.get<uint64_t>();
      q->value32 = r.get<uint32_t>();
      break;
    case op_write_event:
      q->group_id = r.get<uint16_t>();
      q->kind = r.get<uint32_t>();
      if (q->kind == record_user) {
        q->text = r.text();
        q->scenario_id = r.get<uint32_t>();
        q->event_type = r.get<uint32_t>();
      } else if (q->kind == record_application) {
        q->text = r.text();
        q->text2 = r.text();
        q->scenario_id = r.get<uint32_t>();
        q->event_type = r.get<uint32_t>();
        q->value64 = r.get<uint64_t>();
        // Both texts are required here, while a user record may have an empty one.
        if (q->text.empty() || q->text2.empty()) r.fail();
      } else {
        r.fail();
      }
      break;
    case op_add_sync: {
      q->group_id = r.get<uint16_t>();
      q->volume_id = r.get<uint16_t>();
      q->root_dir_id = r.get<uint16_t>();
      const uint32_t count = r.get<uint32_t>();
      if (r.bad() || count == 0 || !count_fits(r, count, 2)) return plat::ERROR_INVALID_PARAMETER;
      // A short read ends the loop early and is reported by read_request's last check.
      for (uint32_t i = 0; i < count && !r.bad(); ++i) q->paths.push_back(r.text());
      break;
    }
    case op_drop_sync:
      q->group_id = r.get<uint16_t>();
      q->scenario_id = r.get<uint32_t>();
      break;
    case op_set_sync_offset:
      q->group_id = r.get<uint16_t>();
      q->volume_id = r.get<uint16_t>();
      q->root_dir_id = r.get<uint16_t>();
      q->value32 = r.get<uint32_t>();
      q->value64 = r.get<uint64_t>();
      break;
    case op_change_journal_dir:
      q->group_id = r.get<uint16_t>();
      q->text = r.text();
      if (q->text.empty()) r.fail();
      break;
    case op_hold_volume:
      q->flag = r.get<uint8_t>();
      q->text = r.text();
      q->value32 = r.get<uint32_t>();
      // The limit is checked only when flag is 1, where it must lie in 1..hold_limit_max_ms. With
      // flag 0 any value passes, but the field must still be present.
      if (q->flag > 1 || q->text.empty() || (q->flag && (q->value32 == 0 || q->value32 > hold_limit_max_ms))) r.fail();
      break;
    default:
      return plat::ERROR_INVALID_FUNCTION;
  }
  return 0;
}

uint32_t read_test(reader_c& r, request_s* q) {
  switch (q->code) {
    case test_inject_record:
      q->group_id = r.get<uint16_t>();
      q->kind = r.get<uint8_t>();  // journal event type
      q->volume_id = r.get<uint16_t>();
      q->text = r.text();
      break;
    case test_rotate_now:
      q->group_id = r.get<uint16_t>();
      break;
    case test_fail_next:
      q->value32 = r.get<uint32_t>();
      break;
    // These have no body: any byte after the code makes the request fail.
    case test_lose_instances:
    case test_hold_changes:
      break;
    default:
      return plat::ERROR_INVALID_FUNCTION;
  }
  return 0;
}

}  // namespace

// Clears *out first, so nothing from an earlier request stays in it. After an error it may hold
// the fields read so far and must not be used.
uint32_t read_request(const void* data, size_t size, request_s* out) {
  if (!data || !out) return plat::ERROR_INVALID_PARAMETER;
  *out = request_s{};
  reader_c r(data, size);
  out->cls = r.get<uint32_t>();
  if (r.bad()) return plat::ERROR_INVALID_PARAMETER;
  uint32_t rc = 0;
  switch (out->cls) {
    case class_general:
      break;
    case class_notification:
      out->code = r.get<uint32_t>();
      if (r.bad()) return plat::ERROR_INVALID_PARAMETER;
      // An approval is exactly 16 bytes (class, code, 64-bit value) and a fetch exactly 8.
      if (out->code == notify_approve)
        out->value64 = r.get<uint64_t>();
      else if (out->code != notify_fetch)
        return plat::ERROR_INVALID_FUNCTION;
      break;
    case class_version:
      out->code = r.get<uint32_t>();
      if (r.bad()) return plat::ERROR_INVALID_PARAMETER;
      if (out->code != 0) return plat::ERROR_INVALID_FUNCTION;
      out->text = r.text();
      if (out->text.size() > plat::capture::version_text_max) return plat::ERROR_INVALID_PARAMETER;
      break;
    case class_operation:
      out->code = r.get<uint32_t>();
      if (r.bad()) return plat::ERROR_INVALID_PARAMETER;
      rc = read_operation(r, out);
      break;
    case class_test:
      out->code = r.get<uint32_t>();
      if (r.bad()) return plat::ERROR_INVALID_PARAMETER;
      rc = read_test(r, out);
      break;
    default:
      return plat::ERROR_INVALID_FUNCTION;
  }
  // The specific code goes first; otherwise an unknown operation with unread bytes would come back
  // as an invalid parameter.
  if (rc) return rc;
  return r.done() ? 0 : plat::ERROR_INVALID_PARAMETER;
}

const char* request_name(uint32_t cls, uint32_t code) {
  // Indexed by operation code, so the order must follow the codes' values.
  static const char* const ops[operation_count] = {"VAZE_MNG_OP_T",      "VAZE_CHG_ST_OP_T",   "VAZE_CR_GR_OP",
                                    "VAZE_DEL_GR_OP",     "VAZE_ADD_RD_OP",     "VAZE_RM_RD_OP",
                                    "VAZE_RM_VOL_OP",     "VAZE_INJ_OP_OP",     "VAZE_RT_JRN_OP",
                                    "VAZE_GET_FH_OP",     "VAZE_DEL_FH_OP",     "VAZE_WR_EVNT_OP",
                                    "VAZE_ADD_SYN_OP",    "VAZE_DROP_SYN_OP",   "VAZE_SET_SEN_OF_OP",
                                    "VAZE_CHG_JRN_DIR_OP", "VAZE_HOLD_VOL_OP"};
  if (cls == class_general) return "VAZE_GENERAL_EVENT_MSG";
  if (cls == class_notification) return code == notify_approve ? "VAZE_APPROVAL_EVENT_OP" : "VAZE_NOTIFICATION_EVENT_OP";
  if (cls == class_operation && code < operation_count) return ops[code];
  return "unknown";
}

}  // namespace vazed
