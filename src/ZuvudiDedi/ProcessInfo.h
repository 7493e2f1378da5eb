#pragma once

#include <string>

namespace ZuvudiDedi {

// The machine's hardware identification. The kernel-variable names are the platform's usual ones
// ("hw.model", "machdep.cpu.brand_string", ...); on Linux they are answered from /proc/cpuinfo,
// the DMI product name or the device-tree model. Other names are read from /proc/sys (dots become
// slashes, as sysctl(8) does). An unknown or unreadable variable gives an empty string.
struct ProcessInfo {
    // Poses as a given device: when set and not empty, `hwModel()` answers its value.
    static constexpr const char* hwModelOverrideVariable = "PARLANDIO_HW_MODEL";

    static std::string stringFromSysctl(const std::string& name);

    // Each read once per process and kept.
    static std::string processor(); // "machdep.cpu.brand_string"
    static std::string cores();     // "machdep.cpu.core_count", decimal
    static std::string threads();   // "machdep.cpu.thread_count", decimal
    static std::string vendor();    // "machdep.cpu.vendor"
    static std::string family();    // "machdep.cpu.family"

    // The machine's model identifier ("hw.model"), the device name of model support; the
    // override variable is consulted at every call.
    static std::string hwModel();
};

// What the hardware strings are read from; split out so each machine's layout can be tested.
struct HardwareSources {
    std::string cpuinfo;         // contents of /proc/cpuinfo
    std::string dmiProductName;  // /sys/devices/virtual/dmi/id/product_name
    std::string deviceTreeModel; // /proc/device-tree/model (NUL-terminated)

    static HardwareSources fromSystem();
};

// The answer for one of the hardware variable names; empty for any other name.
std::string hardwareString(const std::string& name, const HardwareSources& sources);

} // namespace ZuvudiDedi
