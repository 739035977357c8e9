// The book of the device names under which EBS volumes are attached to EC2
// instances. The program makes one and hands it to every repository (a test
// its own): a device recorded for one volume is offered to another only when
// EC2 no longer lists it and either 300 seconds have passed or nothing else
// is free. The book's lock covers its choosing and recording only; the EC2
// requests around them are made without it.
//
//   ec2_instance_attachment_mng_c book;
//   book._check_if_use_citrix_pv_drivers();   // 22 names, 12 under "rhelsvc"
//   book.update_instance_devices(&props);
//   std::string dev;
//   if (book.get_available_attachment_point("i-1", "vol-1", &dev)) {
//     ... attach at dev ...
//     book.occupy_attachment_point("i-1", "vol-1", dev);
//   }
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ec2/ec2_instance_props.h"

class ec2_instance_attachment_mng_c {
 public:
  static constexpr int citrix_points = 22;
  static constexpr int redhat_points = 12;
  static constexpr int64_t reservation_s = 300;
  static constexpr const char* redhat_service = "rhelsvc";

  struct attachment_point_s {
    std::string device, volume_id;
    bool in_use = false;
    int64_t reserved_at = 0;  // seconds since 1970; 0 not reserved
  };
  struct instance_devices_s {
    std::string instance_id;
    std::vector<attachment_point_s> points;
  };

  // Decides the point count once per book: 12 when "rhelsvc" is start
  // pending or running, else 22. The service is asked without the lock.
  void _check_if_use_citrix_pv_drivers();
  void update_instance_devices(const ec2_instance_props_s* props);
  // False with *device empty when every point is in use. The point chosen is
  // reserved for the volume from then on, as an attachment would reserve it.
  bool get_available_attachment_point(const std::string& instance_id, const std::string& volume_id,
                                      std::string* device);
  void occupy_attachment_point(const std::string& instance_id, const std::string& volume_id,
                               const std::string& device);
  int point_count() const;
  // A copy of the instance's entry; false when there is none.
  bool instance_entry(const std::string& instance_id, instance_devices_s* out) const;

 private:
  instance_devices_s* _find(const std::string& instance_id);
  bool _get_available_attachment_point(instance_devices_s& entry, const std::string& volume_id, std::string* device);
  static void _refresh_instance_devices(instance_devices_s& entry, const ec2_instance_props_s& props);
  instance_devices_s& _add_instance(const std::string& instance_id, const ec2_instance_props_s* props);

  mutable std::recursive_mutex _lock;
  bool _checked = false;
  int _points = citrix_points;
  std::vector<instance_devices_s> _instances;
};
