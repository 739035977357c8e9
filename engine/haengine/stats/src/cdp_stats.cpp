/*
 * Keeps message counters with a status in one class and a small state record in the other, and
 * carries both to and from XML attributes. Text enters through set_cdp_stats_str, which parses it
 * and hands the root item to from_xml; there one run's values replace the former ones, while
 * totals are either taken over or summed up. The fields are read and written under the object's
 * own section. Copying and comparing take a snapshot of the other object under its lock, release
 * it, and only then lock this object.
 */
#include "stats/cdp_stats.h"

#include <cstdio>
#include <exception>

#include "mtk/sync.h"
#include "stats_xml.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "utl/xml_tree.h"
#include "utl/xml_document.h"

// ----- cdp_stats_c

bool cdp_stats_c::set_cdp_stats_str(const char* text) {
  ZKTR_ENTRY("cdp_stats_c::set_cdp_stats_str");
  // from_xml locks _cs again on this same thread, so the section has to allow re-entry.
  mtk_lock_c l(&_cs);
  bool ok = false;
  try {
    xml_tree_ct<xml_item_c> tree;
    // The chain ends at the first step that fails: a null text is not parsed, and a tree without a
    // root does not reach from_xml. When from_xml answers false, the fields it stored before that
    // keep their new values.
    ok = text && tree.load_from_str(text, xml_declared(text), true) && tree.root() && from_xml(tree.root());
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok)
    ZKTR_PRINT(TR_DEBUG, "set cdp statistics data from xml:\n%s", text);
  else
    ZKTR_PRINT(TR_ERROR, "failed to set cdp statistics data from xml\n%s", text ? text : "");
  return ok;
}

uint32_t cdp_stats_c::get_cdp_status() {
  mtk_lock_c l(&_cs);
  return _f.last_cdp_status;
}

void cdp_stats_c::set_last_status(uint32_t status) {
  mtk_lock_c l(&_cs);
  _f.last_cdp_status = status;
  // Statuses 1 to 4 set the run's figures back to zero; the totals and both timestamps stay.
  // Status 0 or 5 changes the status alone, so the figures of the last run can still be read.
  if (status < 1 || status > 4) return;
  _f.extracted = _f.fed = _f.failed_by_quota = _f.filtered = 0;
  _f.fed_size = 0;
  _f.db_table_name.clear();
}

// The text replaces what the stream held, and a status above last_status gives an empty string.
// The result points into the caller's stream, so it must be used before the stream changes or goes
// away.
const char* cdp_stats_c::cdp_status_name(uint32_t status, utl_stream_c& stream) {
  stream.truncate(0);
  if (status <= last_status) {
    char id[16];
    // The message id follows from the status number: 0 gives "IM03091" and 2 gives "IM03093".
    snprintf(id, sizeof id, "IM0%d", static_cast<int>(status + 3091));
    stream << message_c(id).text();
  }
  return stream.c_str();
}

cdp_stats_c::figures_s cdp_stats_c::figures() { return _get_locked(_f); }

bool cdp_stats_c::to_xml(xml_item_c* item) {
  ZKTR_ENTRY("cdp_stats_c::to_xml");
  if (!item) return false;
  mtk_lock_c l(&_cs);
  using stats_xml_n::put;
  const bool ok = put(item, "num_extract_messages", _f.extracted) && put(item, "feed_real_msgs_size", _f.fed_size) &&
                  put(item, "real_feed_msgs", _f.fed) && put(item, "failed_by_quota_msgs", _f.failed_by_quota) &&
                  item->set_attribute("db_table_name", _f.db_table_name.c_str()) != nullptr &&
                  put(item, "last_cdp_status", _f.last_cdp_status) && put(item, "last_timestamp", _f.last_timestamp) &&
                  put(item, "last_timestamp_end", _f.last_timestamp_end) &&
                  put(item, "num_filtered_by_msg_type", _f.filtered) &&
                  put(item, "total_num_extract_messages", _f.total_extracted) &&
                  put(item, "total_real_feed_msgs", _f.total_fed) &&
                  put(item, "total_feed_real_msgs_size", _f.total_fed_size) &&
                  put(item, "total_failed_by_quota_msgs", _f.total_failed_by_quota) &&
                  put(item, "total_num_filtered_by_msg_type", _f.total_filtered);
  if (!ok) ZKTR_PRINT(TR_ERROR, "failed to rewind cdp statistics data to xml.\n");
  return ok;
}

bool cdp_stats_c::from_xml(xml_item_c* item) {
  ZKTR_ENTRY("cdp_stats_c::from_xml");
  if (!item) return false;
  mtk_lock_c l(&_cs);
  using stats_xml_n::get;
  // These four are zeroed first because the message may lack them and they are added to the totals
  // below: a value left from the message before would be counted a second time.
  _f.fed_size = 0;
  _f.extracted = _f.fed = _f.failed_by_quota = 0;
  // A component may send one run's values only: each is read while the one
  // before it was there.
  if (get(item, "num_extract_messages", _f.extracted) && get(item, "feed_real_msgs_size", _f.fed_size) &&
      get(item, "real_feed_msgs", _f.fed) && get(item, "failed_by_quota_msgs", _f.failed_by_quota))
    if (labeled_value_c* v = item->find_attribute("db_table_name")) _f.db_table_name = v->as_text() ? v->as_text() : "";
  // A number beyond the known range is lowered to last_status, the highest one for which
  // cdp_status_name looks up a text.
  if (get(item, "last_cdp_status", _f.last_cdp_status) && _f.last_cdp_status > last_status)
    _f.last_cdp_status = last_status;
  get(item, "last_timestamp", _f.last_timestamp);
  get(item, "last_timestamp_end", _f.last_timestamp_end);
  const bool filtered = get(item, "num_filtered_by_msg_type", _f.filtered);
  // Totals the component does not send accumulate here.
  if (!get(item, "total_num_extract_messages", _f.total_extracted)) _f.total_extracted += _f.extracted;
  // With a total of 100 and a run value of 7, a message without the total makes it 107, while a
  // message that sends 250 makes it 250. The run's values must therefore be read before the
  // totals.
  if (!get(item, "total_real_feed_msgs", _f.total_fed)) _f.total_fed += _f.fed;
  if (!get(item, "total_feed_real_msgs_size", _f.total_fed_size)) _f.total_fed_size += _f.fed_size;
  if (!get(item, "total_failed_by_quota_msgs", _f.total_failed_by_quota))
    _f.total_failed_by_quota += _f.failed_by_quota;
  if (!get(item, "total_num_filtered_by_msg_type", _f.total_filtered)) _f.total_filtered += _f.filtered;
  // The result depends on "num_filtered_by_msg_type" alone; other missing attributes do not make
  // the read fail.
  if (!filtered) ZKTR_PRINT(TR_ERROR, "failed to extract cdp statistics from xml.\n");
  return filtered;
}

bool cdp_stats_c::copy(base_stats_c* other) {
  return _with_other<cdp_stats_c>(other, "cdp_stats_c", [&](cdp_stats_c* o) {
    // figures() has released the other's lock when this object's is taken, so two objects copied
    // into each other by two threads cannot deadlock.
    figures_s theirs = o->figures();
    mtk_lock_c l(&_cs);
    _f = std::move(theirs);
    return true;
  });
}

bool cdp_stats_c::is_equal(base_stats_c* other, bool) {
  if (stats_xml_n::other_kind<cdp_stats_c>(this, other, "pointer of wrong type passed to cdp_stats_c::is_equal\n")) return false;
  return _with_other<cdp_stats_c>(other, "cdp_stats_c", [&](cdp_stats_c* o) {
    const figures_s b = o->figures();
    mtk_lock_c l(&_cs);
    // A reference to the live fields, not a copy, so the lock has to stay until the comparison is
    // done.
    const figures_s& a = _f;
    return a.last_timestamp == b.last_timestamp && a.last_timestamp_end == b.last_timestamp_end &&
           a.last_cdp_status == b.last_cdp_status && a.extracted == b.extracted && a.fed == b.fed &&
           a.failed_by_quota == b.failed_by_quota && a.fed_size == b.fed_size &&
           utl_n::utf8_stricmp(a.db_table_name.c_str(), b.db_table_name.c_str()) == 0 && a.filtered == b.filtered &&
           a.total_extracted == b.total_extracted && a.total_fed == b.total_fed &&
           a.total_fed_size == b.total_fed_size && a.total_failed_by_quota == b.total_failed_by_quota &&
           a.total_filtered == b.total_filtered;
  });
}

// ----- ar_stats_c

ar_stats_c::values_s ar_stats_c::values() { return _get_locked(_v); }

void ar_stats_c::set_values(const values_s& values) { _set_locked(_v, values); }

bool ar_stats_c::to_xml(xml_item_c* item) {
  if (!item) return false;
  mtk_lock_c l(&_cs);
  using stats_xml_n::put;
  return put(item, "St", _v.state) && put(item, "T", _v.time) && put(item, "S", _v.second);
}

bool ar_stats_c::from_xml(xml_item_c* item) {
  if (!item) return false;
  mtk_lock_c l(&_cs);
  using stats_xml_n::get;
  // Read straight into the fields, in this order: if "T" is missing, the state is already
  // replaced, "S" is not looked at and the answer is false.
  return get(item, "St", _v.state) && get(item, "T", _v.time) && get(item, "S", _v.second);
}

bool ar_stats_c::copy(base_stats_c* other) {
  return _with_other<ar_stats_c>(other, "ar_stats_c", [&](ar_stats_c* o) {
    const values_s theirs = o->values();
    mtk_lock_c l(&_cs);
    _v = theirs;
    return true;
  });
}

bool ar_stats_c::is_equal(base_stats_c* other, bool) {
  if (stats_xml_n::other_kind<ar_stats_c>(this, other, "pointer of wrong type passed to ar_stats_c::is_equal")) return false;
  return _with_other<ar_stats_c>(other, "ar_stats_c", [&](ar_stats_c* o) {
    const values_s theirs = o->values();
    mtk_lock_c l(&_cs);
    return _v == theirs;
  });
}
