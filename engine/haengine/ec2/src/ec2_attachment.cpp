// The attachment book: decide under the lock, never an EC2 request inside it.
#include "ec2/ec2_attachment.h"

#include <strings.h>

#include "network_services/service_mng.h"
#include "platform/clock.h"
#include "platform/scm.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

namespace ec2_attachment_n {

constexpr const char* device_table[ec2_instance_attachment_mng_c::citrix_points] = {
    "/dev/sda1", "xvdf", "xvdg", "xvdh", "xvdi", "xvdj", "xvdk", "xvdl", "xvdm", "xvdn", "xvdo",
    "xvdp",      "xvdq", "xvdr", "xvds", "xvdt", "xvdu", "xvdv", "xvdw", "xvdx", "xvdy", "xvdz"};

bool book_same(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

const block_device_s* book_listed(const ec2_instance_props_s& props, const std::string& device) {
  for (const block_device_s& d : props.block_devices)
    if (book_same(d.device, device)) return &d;
  return nullptr;
}

}  // namespace ec2_attachment_n

using namespace ec2_attachment_n;

void ec2_instance_attachment_mng_c::_check_if_use_citrix_pv_drivers() {
  ZKTR_ENTRY("ec2_instance_attachment_mng_c::_check_if_use_citrix_pv_drivers");
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    if (_checked) return;
  }
  service_mng_c services;
  utl_stream_c err;
  int state = 0;
  const bool redhat = services.get_service_state(redhat_service, &state, err) &&
                      (state == static_cast<int>(plat::scm::SERVICE_START_PENDING) ||
                       state == static_cast<int>(plat::scm::SERVICE_RUNNING));
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (_checked) return;  // another repository decided meanwhile
  _checked = true;
  _points = redhat ? redhat_points : citrix_points;
  if (redhat)
    ZKTR_PRINT(TR_DEBUG,
               "The appliance is using RedHat Xen PV drivers and will have 12 recommended EBS volume attachment "
               "points, \"/dev/sda1\" and \"xvd[f-p]\".\n");
  else
    ZKTR_PRINT(TR_DEBUG,
               "The appliance is using Citrix Xen PV drivers and will have 22 recommended EBS volume attachment "
               "points, \"/dev/sda1\" and \"xvd[f-z]\".\n");
}

int ec2_instance_attachment_mng_c::point_count() const {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _points;
}

ec2_instance_attachment_mng_c::instance_devices_s* ec2_instance_attachment_mng_c::_find(const std::string& id) {
  for (instance_devices_s& e : _instances)
    if (book_same(e.instance_id, id)) return &e;
  return nullptr;
}

bool ec2_instance_attachment_mng_c::instance_entry(const std::string& id, instance_devices_s* out) const {
  std::lock_guard<std::recursive_mutex> g(_lock);
  for (const instance_devices_s& e : _instances)
    if (book_same(e.instance_id, id)) {
      *out = e;
      return true;
    }
  return false;
}

void ec2_instance_attachment_mng_c::update_instance_devices(const ec2_instance_props_s* props) {
  ZKTR_ENTRY("ec2_instance_attachment_mng_c::update_instance_devices");
  if (!props) return;
  std::string names;
  for (const block_device_s& d : props->block_devices) names += d.device + " ";
  ZKTR_PRINT(TR_DEBUG, "The instance %s has volumes %s, state %s\n", props->id.c_str(), names.c_str(),
             props->state.c_str());
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (instance_devices_s* e = _find(props->id))
    _refresh_instance_devices(*e, *props);
  else
    _add_instance(props->id, props);
}

void ec2_instance_attachment_mng_c::_refresh_instance_devices(instance_devices_s& entry,
                                                              const ec2_instance_props_s& props) {
  const bool running = book_same(props.state, "running");
  for (attachment_point_s& p : entry.points) {
    if (const block_device_s* d = book_listed(props, p.device)) {
      p.in_use = true;
      p.volume_id = d->volume_id;
      if (!running) p.reserved_at = 0;
    } else {
      p.in_use = false;
      if (!running) {
        p.volume_id.clear();
        p.reserved_at = 0;
      }
    }
  }
}

ec2_instance_attachment_mng_c::instance_devices_s& ec2_instance_attachment_mng_c::_add_instance(
    const std::string& id, const ec2_instance_props_s* props) {
  instance_devices_s e;
  e.instance_id = id;
  for (int row = 0; row < _points; ++row) {
    attachment_point_s p;
    p.device = device_table[row];
    if (const block_device_s* d = props ? book_listed(*props, p.device) : nullptr) {
      p.volume_id = d->volume_id;
      p.in_use = true;
    }
    e.points.push_back(std::move(p));
  }
  _instances.push_back(std::move(e));
  return _instances.back();
}

bool ec2_instance_attachment_mng_c::get_available_attachment_point(const std::string& instance_id,
                                                                   const std::string& volume_id,
                                                                   std::string* device) {
  device->clear();
  std::lock_guard<std::recursive_mutex> g(_lock);
  instance_devices_s* e = _find(instance_id);
  if (!e) e = &_add_instance(instance_id, nullptr);
  return _get_available_attachment_point(*e, volume_id, device);
}

bool ec2_instance_attachment_mng_c::_get_available_attachment_point(instance_devices_s& entry,
                                                                    const std::string& volume_id,
                                                                    std::string* device) {
  ZKTR_ENTRY("ec2_instance_attachment_mng_c::_get_available_attachment_point");
  const int64_t now = plat::wall_now();
  using test_f = bool (*)(const attachment_point_s&, const std::string&, int64_t);
  static const struct {
    test_f test;
    const char* trace;
  } passes[] = {
      {[](const attachment_point_s& p, const std::string&, int64_t) {
         return !p.in_use && (p.reserved_at == 0 || p.volume_id.empty());
       },
       "Get available device %s.\n"},
      {[](const attachment_point_s& p, const std::string&, int64_t t) {
         return !p.in_use && t - p.reserved_at > reservation_s;
       },
       "Get available device %s..\n"},
      {[](const attachment_point_s& p, const std::string& v, int64_t) { return !p.in_use && book_same(p.volume_id, v); },
       "Get available device %s...\n"},
      {[](const attachment_point_s& p, const std::string&, int64_t) { return !p.in_use; },
       "Get available device %s....\n"},
  };
  for (const auto& pass : passes)
    for (attachment_point_s& p : entry.points)
      if (pass.test(p, volume_id, now)) {
        *device = p.device;
        ZKTR_PRINT(TR_DEBUG, pass.trace, p.device.c_str());
        // Reserved for the volume at once: another repository choosing while
        // this attach request is under way takes another device.
        p.volume_id = volume_id;
        p.reserved_at = now;
        return true;
      }
  return false;
}

void ec2_instance_attachment_mng_c::occupy_attachment_point(const std::string& instance_id,
                                                            const std::string& volume_id, const std::string& device) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  instance_devices_s* e = _find(instance_id);
  if (!e) return;
  for (attachment_point_s& p : e->points)
    if (book_same(p.device, device)) {
      p.volume_id = volume_id;
      p.in_use = true;
      p.reserved_at = plat::wall_now();
      return;
    }
}
