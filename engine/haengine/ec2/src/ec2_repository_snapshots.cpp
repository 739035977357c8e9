// The repository's EBS snapshots: made with a brief wait, validated, deleted
// with the volumes made from them (the scenario's mapping file).
#include <strings.h>

#include "ec2/ec2_repository.h"
#include "ec2/ec2_snapshot_volume.h"
#include "ec2_repository_helpers.h"
#include "platform/clock.h"
#include "platform/utf.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

using namespace ec2_repository_n;

namespace ec2_repository_snapshots_n {

std::vector<std::string> split_ids(const std::string& list) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t comma = list.find(',', at);
    out.push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) return out;
    at = comma + 1;
  }
}

}  // namespace ec2_repository_snapshots_n

using namespace ec2_repository_snapshots_n;

bool ec2_repository_c::_poll_snapshot_state(const std::string& snapshot_id) {
  ZKTR_ENTRY("ec2_repository_c::_poll_snapshot_state");
  ZKTR_PRINT(TR_DEBUG, "poll the status of the snapshot %s in %d seconds.\n", snapshot_id.c_str(),
             static_cast<int>(snapshot_brief_wait_s));
  const int64_t deadline = mono_s() + snapshot_brief_wait_s;
  for (;;) {
    std::string state;
    if (!_get_snapshot_state(snapshot_id, &state)) return false;
    if (repo_same(state, "completed")) {
      ZKTR_PRINT(TR_DEBUG, "The snapshot %s is completed.\n", snapshot_id.c_str());
      return true;
    }
    if (repo_same(state, "error")) {
      ZKTR_PRINT(TR_ERROR, "The snapshot %s is in error state.\n", snapshot_id.c_str());
      return false;
    }
    plat::clock().sleep_for(2000);
    if (mono_s() > deadline) {
      ZKTR_PRINT(TR_DEBUG, "The snapshot %s is still in-progress in %d seconds\n", snapshot_id.c_str(),
                 static_cast<int>(snapshot_brief_wait_s));
      return true;
    }
  }
}

bool ec2_repository_c::create_snapshot(const std::string& volume_id, const std::string& description,
                                       std::string* snapshot_id) {
  ZKTR_ENTRY("ec2_repository_c::create_snapshot");
  ZKTR_PRINT(TR_DEBUG, "create_snapshot, cloud account %s, volume id %s, [description] %s\n", account_name.c_str(),
             volume_id.c_str(), description.c_str());
  last_error.clear();
  xml_tree_c tree(new xml_item_c("snapshot"));
  tree.root()->set_attribute("volume_id", volume_id.c_str());
  tree.root()->set_attribute("description", description.c_str());
  ec2_rest_result_s r;
  if (_provider->create_snapshot(repo_rendered(tree).c_str(), &r) != 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to create snapshot, %s\n", r.error_message.c_str());
    last_error = r.error_message;
    return false;
  }
  xml_tree_c answer;
  if (!load_reply(r.output, &answer)) return false;
  const xml_item_c* first = answer.root()->first_child_item();
  if (!first) {
    ZKTR_PRINT(TR_ERROR, "Unable to find the snapshot node in XML data: %s\n", r.output.c_str());
    return false;
  }
  const char* id = first->attribute_text("id");
  if (!id) {
    ZKTR_PRINT(TR_ERROR, "Fail to get snapshot ID from string %s\n", r.output.c_str());
    return false;
  }
  *snapshot_id = id;
  if (!object_name.empty() && !rename(*snapshot_id, object_name))
    ZKTR_PRINT(TR_DEBUG, "Fail to set the name of the snapshot %s to be %s\n", snapshot_id->c_str(),
               object_name.c_str());
  plat::clock().sleep_for(1000);
  return _poll_snapshot_state(*snapshot_id);
}

bool ec2_repository_c::delete_snapshot(const std::string& snapshot_id) {
  ZKTR_ENTRY("ec2_repository_c::delete_snapshot");
  ZKTR_PRINT(TR_DEBUG, "delete_snapshot, cloud account %s, snapshot id %s\n", account_name.c_str(),
             snapshot_id.c_str());
  last_error.clear();
  xml_tree_c tree(new xml_item_c("snapshot"));
  tree.root()->set_attribute("id", snapshot_id.c_str());
  ec2_rest_result_s r;
  if (_provider->delete_snapshot(repo_rendered(tree).c_str(), &r) != 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to delete snapshot, %s\n", r.error_message.c_str());
    last_error = r.error_message;
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "OK to delete snapshot\n");
  return true;
}

bool ec2_repository_c::destroy_snapshot(const std::string& snapshot_ids, bool keep_volumes) {
  ZKTR_ENTRY("ec2_repository_c::destroy_snapshot");
  ZKTR_PRINT(TR_DEBUG, "destroy_snapshot %s.\n", snapshot_ids.c_str());
  ec2_snapshot_volume_info_mng_c mapping(data_folder);
  mapping.load_snapshot_volume_info();
  std::string left;
  for (const std::string& id : split_ids(snapshot_ids)) {
    if (id.empty()) continue;
    std::u16string volume;
    if (!keep_volumes && mapping.find_volume_by_snapshot(plat::utf8_to_utf16(id), &volume)) {
      if (!remove_volume(plat::utf16_to_utf8(volume))) left += " " + plat::utf16_to_utf8(volume);
      // The record goes with the volume; one the removal left is found again next time.
      else mapping.delete_record_by_volume(volume);
    }
    if (!delete_snapshot(id)) left += " " + id;
  }
  const bool saved = mapping.save_snapshot_volume_info();
  if (!left.empty()) ZKTR_PRINT(TR_ERROR, "destroy_snapshot could not delete:%s\n", left.c_str());
  return left.empty() && saved;
}

bool ec2_repository_c::if_p2v_disk_exist(const std::string& disk_name) {
  ZKTR_ENTRY("ec2_repository_c::if_p2v_disk_exist");
  if (disk_name.compare(0, 5, "snap-") != 0) {
    std::string state;
    return _get_volume_state(disk_name, &state);
  }
  for (const std::string& id : split_ids(disk_name)) {
    std::string state;
    if (_get_snapshot_state(id, &state)) return true;
  }
  return false;
}

bool ec2_repository_c::validate_snapshot(const std::u16string& snapshot_ids, std::u16string* error, bool* completed) {
  ZKTR_ENTRY("ec2_repository_c::validate_snapshot");
  const std::string list = plat::utf16_to_utf8(snapshot_ids);
  ZKTR_PRINT(TR_DEBUG, "ec2_repository_c::validate_snapshot %s.\n", list.c_str());
  if (snapshot_ids.find(u"snap-") == std::u16string::npos) return true;
  for (const std::string& id : split_ids(list)) {
    std::string state, why;
    if (!_get_snapshot_state(id, &state, &why)) {
      ZKTR_PRINT(TR_DEBUG, "ec2_repository_c::validate_snapshot failed, err_msg %s.\n", why.c_str());
      *error = plat::utf8_to_utf16(why);
      return false;
    }
    if (!repo_same(state, "completed")) {
      message_c m("ER05020");
      m << id.c_str();
      *error = plat::utf8_to_utf16(m.text());
      ZKTR_PRINT(TR_DEBUG, "The snapshot %s is not completed, but %s.\n", id.c_str(), state.c_str());
      if (completed) *completed = false;
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "The snapshot %s is completed.\n", id.c_str());
  }
  ZKTR_PRINT(TR_DEBUG, "ec2_repository_c::validate_snapshot OK.\n");
  return true;
}
