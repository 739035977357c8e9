#include "devinject/dev_xml.h"

#include <climits>
#include <cstdio>
#include <memory>

#include "devinject/xxml.h"
#include "platform/utf.h"

namespace devinject {
namespace {

struct tree_deleter_s {
  void operator()(CXXmlNode* n) const { delete n; }
};
using tree_t = std::unique_ptr<CXXmlNode, tree_deleter_s>;

std::u16string joined(const std::vector<std::u16string>& items) {
  std::u16string s;
  for (const auto& i : items) s += i + u";";
  return s;
}

int wtoi(std::u16string_view v) {
  size_t i = 0;
  while (i < v.size() && (v[i] == u' ' || (v[i] >= u'\t' && v[i] <= u'\r'))) ++i;
  bool neg = false;
  if (i < v.size() && (v[i] == u'+' || v[i] == u'-')) neg = v[i++] == u'-';
  int64_t mag = 0;
  for (; i < v.size() && v[i] >= u'0' && v[i] <= u'9'; ++i) {
    mag = mag * 10 + (v[i] - u'0');
    if (mag > int64_t{INT_MAX} + 1) mag = int64_t{INT_MAX} + 1;
  }
  const int64_t r = neg ? -mag : mag;
  return r > INT_MAX ? INT_MAX : static_cast<int>(r);
}

_DEVXML_DEVICE read_device(CXXmlNode* e) {
  _DEVXML_DEVICE d;
  d.Flag = static_cast<DWORD>(e->GetAttributeInt64(u"Flag"));
  d.ClassGuid = e->GetAttributeGuid(u"ClassGuid");
  d.Desc = e->GetAttribute(u"Desc", u"");
  d.InstanceId = e->GetAttribute(u"InstanceId", u"");
  d.Manufacture = e->GetAttribute(u"Manufacture", u"");
  d.HardwareIds = split_xml_list(e->GetAttribute(u"HardwareId", u""));
  d.CompatibleIds = split_xml_list(e->GetAttribute(u"CompatibleId", u""));
  for (CXXmlNode* de = e->FirstChild; de; de = de->NextSibling) {
    _DEVXML_DRIVER r;
    r.Flag = static_cast<DWORD>(de->GetAttributeInt64(u"Flag"));
    r.Dir = de->GetAttribute(u"Dir", u"");
    r.InfOri = de->GetAttribute(u"InfOri", u"");
    r.InfTar = de->GetAttribute(u"InfTar", u"");
    r.Service = de->GetAttribute(u"Service", u"");
    r.Sys = de->GetAttribute(u"Sys", u"");
    r.SupportOs = split_xml_list(de->GetAttribute(u"SupportOs", u""));
    for (CXXmlNode* fe = de->FirstChild; fe; fe = fe->NextSibling)
      r.Files.emplace_back(fe->GetAttribute(u"Ori", u""), fe->GetAttribute(u"Tar", u""));
    d.Drivers.push_back(std::move(r));
  }
  return d;
}

CXXmlNode* device_element(const _DEVXML_DEVICE& d) {
  CXXmlNode* e = CXXmlNode::CreateNode(u"Device");
  e->SetAttributeInt64(u"Flag", d.Flag);
  e->SetAttributeGuid(u"ClassGuid", d.ClassGuid);
  e->SetAttribute(u"Desc", d.Desc);
  e->SetAttribute(u"InstanceId", d.InstanceId);
  e->SetAttribute(u"Manufacture", d.Manufacture);
  e->SetAttribute(u"HardwareId", joined(d.HardwareIds));
  e->SetAttribute(u"CompatibleId", joined(d.CompatibleIds));
  for (const auto& r : d.Drivers) {
    CXXmlNode* de = CXXmlNode::CreateNode(u"Driver");
    de->SetAttributeInt64(u"Flag", r.Flag);
    de->SetAttribute(u"Dir", r.Dir);
    de->SetAttribute(u"Sys", r.Sys);
    de->SetAttribute(u"Service", r.Service);
    de->SetAttribute(u"InfOri", r.InfOri);
    de->SetAttribute(u"InfTar", r.InfTar);
    de->SetAttribute(u"SupportOs", joined(r.SupportOs));
    for (const auto& [ori, tar] : r.Files) {
      CXXmlNode* fe = CXXmlNode::CreateNode(u"File");
      fe->SetAttribute(u"Ori", ori);
      fe->SetAttribute(u"Tar", tar);
      de->AppendChild(fe);
    }
    e->AppendChild(de);
  }
  return e;
}

}  // namespace

std::vector<std::u16string> split_xml_list(std::u16string_view text) {
  std::vector<std::u16string> out;
  while (!text.empty()) {
    const size_t semi = text.find(u';');
    if (semi == std::u16string_view::npos) {
      out.emplace_back(text);
      break;
    }
    out.emplace_back(text.substr(0, semi));
    text = text.substr(semi + 1);
  }
  return out;
}

DR_OS_VERSION parse_support_os(std::u16string_view text) {
  DR_OS_VERSION v;
  const size_t a = text.find(u'-');
  const std::u16string_view major = text.substr(0, a);
  const std::u16string_view rest = a == std::u16string_view::npos ? std::u16string_view() : text.substr(a + 1);
  const size_t b = rest.find(u'-');
  const std::u16string_view minor = rest.substr(0, b);
  const std::u16string_view product = b == std::u16string_view::npos ? std::u16string_view() : rest.substr(b + 1);
  v.major = static_cast<DWORD>(wtoi(major));
  v.minor = static_cast<DWORD>(wtoi(minor));
  v.product_type = static_cast<DWORD>(wtoi(product));
  return v;
}

void DevXml::Release() { delete this; }

DWORD DevXml::ReadXml(const std::u16string& path, std::vector<_DEVXML_DEVICE>& devices) {
  std::string why;
  tree_t root(LoadXmlFile(path, &why));
  // The pull rules hand back what was read before a document broke off; a
  // device list cut short is no list, so it fails as a malformed one.
  if (root && !why.empty()) root.reset();
  if (!root) {
    if (m_pLog) {
      m_pLog->WriteCoded(ERR_GEN_FAILURE, 0, u"%s: Fail to get root node from[%s]", u"DevXml::ReadXml", path);
      if (!why.empty()) m_pLog->WriteCoded(ERR_GEN_FAILURE, 0, u"%s: %S", u"DevXml::ReadXml", why);
    }
    return ERR_GEN_FAILURE;
  }
  std::vector<_DEVXML_DEVICE> read;
  for (CXXmlNode* e = root->FirstChild; e; e = e->NextSibling) read.push_back(read_device(e));
  devices.insert(devices.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
  return 0;
}

DWORD DevXml::WriteXml(const std::u16string& path, const std::vector<_DEVXML_DEVICE>& devices) {
  tree_t root(CXXmlNode::CreateNode(u"BMRInjectDriver"));
  root->SetAttributeInt64(u"Version", 1);
  for (const auto& d : devices) root->AppendChild(device_element(d));
  const DWORD r = root->SaveFile(path);
  if (r && m_pLog) m_pLog->WriteCoded(r, 0, u"%s: Fail to save file[%s]", u"DevXml::WriteXml", path);
  return r;
}

DWORD DevXml::WriteDeviceInfoXml(const std::u16string& path, const std::vector<_DR_DEVICE_INFO*>& devices) {
  std::vector<_DEVXML_DEVICE> xml;
  for (const _DR_DEVICE_INFO* d : devices) {
    if (!d) continue;
    xml.emplace_back();
    DeviceInfo2XmlNode(*d, xml.back());
  }
  return WriteXml(path, xml);
}

}  // namespace devinject

using namespace devinject;

extern "C" DWORD CreateIDevXml(CDRLog* log, IDevXml** out) {
  if (!out) return ERR_INVALID_PARAMETER;
  *out = new DevXml(log);
  return 0;
}

extern "C" void XmlNode2DeviceInfo(const _DEVXML_DEVICE& in, _DR_DEVICE_INFO& out) {
  out = _DR_DEVICE_INFO{};
  out.ClassGuid = in.ClassGuid;
  out.Flag = in.Flag;
  out.Manufacture = in.Manufacture;
  out.Desc = in.Desc;
  out.InstanceId = in.InstanceId;
  out.HardwareIds.insert(in.HardwareIds.begin(), in.HardwareIds.end());
  out.CompatibleIds.insert(in.CompatibleIds.begin(), in.CompatibleIds.end());
  for (const auto& x : in.Drivers) {
    _DR_DRIVER_INFO d;
    d.Flag = static_cast<int32_t>(x.Flag);
    d.InfOri = x.InfOri;
    d.InfTar = x.InfTar;
    d.Dir = x.Dir;
    d.Service = x.Service;
    d.Sys = x.Sys;
    d.Files = x.Files;
    for (const auto& s : x.SupportOs) d.SupportOs.push_back(parse_support_os(s));
    out.Drivers.push_back(std::move(d));
  }
}

extern "C" void DeviceInfo2XmlNode(const _DR_DEVICE_INFO& in, _DEVXML_DEVICE& out) {
  out = _DEVXML_DEVICE{};
  out.ClassGuid = in.ClassGuid;
  out.Flag = in.Flag;
  out.Desc = in.Desc;
  out.InstanceId = in.InstanceId;
  out.Manufacture = in.Manufacture;
  out.HardwareIds.assign(in.HardwareIds.begin(), in.HardwareIds.end());
  out.CompatibleIds.assign(in.CompatibleIds.begin(), in.CompatibleIds.end());
  for (const auto& d : in.Drivers) {
    _DEVXML_DRIVER x;
    x.Flag = static_cast<DWORD>(d.Flag);
    x.Dir = d.Dir;
    x.InfOri = d.InfOri;
    x.InfTar = d.InfTar;
    x.Service = d.Service;
    x.Sys = d.Sys;
    x.Files = d.Files;
    for (const auto& o : d.SupportOs) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%d-%d-%d", static_cast<int>(o.major), static_cast<int>(o.minor),
                    static_cast<int>(o.product_type));
      x.SupportOs.push_back(plat::utf8_to_utf16(buf));
    }
    out.Drivers.push_back(std::move(x));
  }
}
