// drvload's stand-in: a program named after the tool (drvload, "drvload.exe"),
// or "drvload_tool" with the tool's name first. Each run appends its argv,
// tab-separated, as one line to "<host root>/winpe/drvload.log" (the kit's tools
// have their own, kit.h). "<host root>/winpe/drvload.cfg" scripts answers, one a line:
//
//   drvload bad.inf = 2        (the exit code for that INF file name, any case)
//
// drvload <inf> marks as driven every device of "<host root>/devices/*.cfg"
// (platform/devices.h) with a hardware or compatible id that a model line of
// the INF lists: Service becomes the INF's name without ".inf", Driver the
// device's class GUID followed by "\0000". It exits 0 then, 2 when the INF
// cannot be read, 87 without an argument.
#pragma once

namespace winpe {

inline constexpr const char* drvload_log = "winpe/drvload.log";
inline constexpr const char* drvload_cfg = "winpe/drvload.cfg";

}  // namespace winpe
