// The local account table and the SID operations that go through it:
// re-binding on the reading host, the descriptor's local SID table on the
// writing host, and the local-name form of SIDs.
#include "authentication/local_sid_account.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "authentication/security_descriptor.h"
#include "authentication/sid.h"
#include "mtk/rwlock.h"
#include "platform/accounts.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/serial_data.h"
#include "utl/stream.h"
#include "utl/typed_list.h"

namespace {

// Made on first use and never destroyed, so that threads still running at
// exit find them; clear() empties the table.
single_writer_multi_reader_c& table_lock() {
  static auto* lock = new single_writer_multi_reader_c;
  return *lock;
}

ptr_list_ct<sid_c>& sid_table() {
  static auto* list = new ptr_list_ct<sid_c>(false);
  return *list;
}

// Names from one of the enumerations, in batches until it has no more.
template <class Enum>
void collect(ptr_list_ct<utl_stream_c>& names, const char* kind, Enum enumerate) {
  ZKTR_ENTRY("local_sid_account_c::collect");
  uint32_t resume = 0;
  int total = 0;
  for (;;) {
    std::vector<std::u16string> batch;
    uint32_t entries = 0;
    const uint32_t status = enumerate(&batch, &entries, &resume);
    if (status != 0 && status != plat::ERROR_MORE_DATA) {
      ZKTR_PRINT(TR_DEBUG, "A system error has occurred: %d\n", int(status));
      break;
    }
    for (const auto& wide : batch) {
      const std::string name = plat::utf16_to_utf8(wide);
      if (name.empty() || name.size() > 4096) continue;
      names.append(new utl_stream_c(name.c_str(), name.size()));
      ZKTR_PRINT(TR_NOTE, "Get local %s name %s\n", kind, name.c_str());
      ++total;
    }
    if (status != plat::ERROR_MORE_DATA || batch.empty()) break;
  }
  ZKTR_PRINT(TR_DEBUG, "Total of %d local %s enumerated\n", total, kind);
}

bool find_locked(const sid_c& sid, utl_stream_c* name) {
  for (sid_c* entry = sid_table().first(); entry; entry = sid_table().next(entry)) {
    if (*entry == sid) {
      if (name) {
        name->truncate(0);
        *name << entry->account_name();
      }
      return true;
    }
  }
  return false;
}

}  // namespace

bool local_sid_account_c::_get_local_users(ptr_list_ct<utl_stream_c>& names) {
  collect(names, "user", [](std::vector<std::u16string>* batch, uint32_t* total, uint32_t* resume) {
    return plat::net_user_enum(nullptr, plat::FILTER_NORMAL_ACCOUNT, plat::MAX_PREFERRED_LENGTH, batch, total, resume);
  });
  return true;
}

bool local_sid_account_c::_get_local_groups(ptr_list_ct<utl_stream_c>& names) {
  collect(names, "group", [](std::vector<std::u16string>* batch, uint32_t* total, uint32_t* resume) {
    return plat::net_local_group_enum(nullptr, plat::MAX_PREFERRED_LENGTH, batch, total, resume);
  });
  return true;
}


bool local_sid_account_c::update() {
  ZKTR_ENTRY("local_sid_account_c::update");
  // Every name and its SID from one read of the account databases: a run's start
  // read them twice and once more per name.
  std::vector<plat::named_sid_s> accounts;
  if (!plat::local_account_sids(&accounts))
    ZKTR_PRINT(TR_DEBUG, "A system error has occurred: %d\n", int(plat::last_error()));
  single_writer_lock_c hold(table_lock());
  sid_table().remove_all();
  for (const plat::named_sid_s& a : accounts) {
    const std::string name = plat::utf16_to_utf8(a.name);
    if (name.empty() || name.size() > 4096) continue;
    auto* entry = new sid_c;
    if (entry->set_values(a.sid.data(), a.sid.size())) {
      entry->set_account_name(name.c_str());
      sid_table().append(entry);
    } else {
      delete entry;
    }
  }
  ZKTR_PRINT(TR_DEBUG, "Total of %d local accounts were enumerated.\n", int(sid_table().num()));
  return true;
}

bool local_sid_account_c::find_account_name(const sid_c& sid, utl_stream_c& name) {
  single_writer_lock_c hold(table_lock());
  return find_locked(sid, &name);
}

bool local_sid_account_c::find_sid_by_name(const utl_stream_c& name, sid_c& sid) {
  single_writer_lock_c hold(table_lock());
  for (sid_c* entry = sid_table().first(); entry; entry = sid_table().next(entry)) {
    if (name == entry->account_name()) {
      sid = *entry;
      return true;
    }
  }
  return false;
}

void local_sid_account_c::clear() {
  single_writer_lock_c hold(table_lock());
  sid_table().remove_all();
}

size_t local_sid_account_c::count() {
  single_writer_lock_c hold(table_lock());
  return size_t(sid_table().num());
}

// ---------------------------------------------------------------- SIDs

bool sid_c::replace_SID(const array_ct<sid_c>& local_table) {
  ZKTR_ENTRY("sid_c::replace_SID");
  const sid_c* written = nullptr;
  for (size_t i = 0; i < local_table.count() && !written; ++i)
    if (*local_table.at(i) == *this) written = local_table.at(i);
  if (!written) return true;
  utl_stream_c name;
  if (!written->get_account_name(name)) return true;
  utl_stream_c here;
  // The account exists here with this very SID (a built-in one, or the same host).
  if (local_sid_account_c::find_account_name(*this, here)) return true;
  sid_c local;
  bool found = local_sid_account_c::find_sid_by_name(name, local);
  for (int retry = 0; !found && retry < 3; ++retry) {
    ZKTR_PRINT(TR_DEBUG, "Update the local account information.\n");
    local_sid_account_c::update();
    found = local_sid_account_c::find_sid_by_name(name, local);
  }
  if (!found) {
    local_sid_account_c::update();
    return true;
  }
  if (local.subauthority_count() != subauthority_count()) {
    ZKTR_PRINT(TR_DEBUG, "Unable to replace %s's SID\n", name.c_str());
    return false;
  }
  std::vector<uint32_t> values(local.subauthority_count());
  for (size_t i = 0; i < values.size(); ++i) values[i] = local.subauthority(i);
  set_subauthorities(local.subauthority_count(), values.data());
  return true;
}

void sid_c::serialize_with_local_account_name(base_serial_data_c& out) const {
  ZKTR_ENTRY("sid_c::serialize_with_local_account_name");
  utl_stream_c name;
  if (local_sid_account_c::find_account_name(*this, name)) {
    out.append_string(name.c_str());
    utl_stream_c text;
    ZKTR_PRINT(TR_NOTE, "Serialize sid with local name %s.\n", name.c_str());
    ZKTR_PRINT(TR_NOTE, "%s\n", append_text(text));
    return;
  }
  serialize(out, false);
}

// ---------------------------------------------------------------- descriptors

void security_descriptor_c::_get_sid_table(const acl_c* dacl_in, const acl_c* sacl_in, const sid_c* group_in,
                                           const sid_c* owner_in, array_ct<sid_c>& out) {
  ZKTR_ENTRY("security_descriptor_c::_get_sid_table");
  array_ct<sid_c> gathered;
  for (const acl_c* list : {dacl_in, sacl_in}) {
    if (!list) continue;
    ptr_list_ct<ace_c> aces;
    list->get_aces(aces);
    for (ace_c* ace = aces.first(); ace; ace = aces.next(ace)) gathered.add(new sid_c(ace->sid));
    aces.remove_all();
  }
  if (owner_in) gathered.add(new sid_c(*owner_in));
  if (group_in) gathered.add(new sid_c(*group_in));
  for (size_t i = 0; i < gathered.count(); ++i) {
    const sid_c* sid = gathered.at(i);
    bool seen = false;
    for (size_t j = 0; j < out.count() && !seen; ++j) seen = *out.at(j) == *sid;
    if (seen) continue;
    utl_stream_c name;
    if (local_sid_account_c::find_account_name(*sid, name)) {
      auto* entry = new sid_c(*sid);
      entry->set_account_name(name.c_str());
      out.add(entry);
    } else {
      utl_stream_c text;
      ZKTR_PRINT(TR_NOTE, "Can't find following sid from local sid list.\n");
      ZKTR_PRINT(TR_NOTE, "%s\n", sid->append_text(text));
    }
  }
  gathered.delete_all();
}
