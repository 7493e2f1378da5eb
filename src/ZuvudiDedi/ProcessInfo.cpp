/*
 * Answers sysctl-style names with text from Linux's /proc and /sys files. Hardware names are
 * worked out from a snapshot of the CPU, DMI and device-tree files, while other names are read
 * from under /proc/sys. An empty string stands for "not known" throughout, so missing files and
 * absent keys need no separate error path. The named accessors go through the same lookup and keep
 * their first result for the life of the process.
 */
#include "ZuvudiDedi/ProcessInfo.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace ZuvudiDedi {

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    // Reads to the end of the stream instead of asking for a size, since /proc files commonly
    // report a size of zero.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string trimmed(std::string text) {
    // NUL counts as space because device-tree strings end with one.
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; };
    while (!text.empty() && isSpace(text.back())) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && isSpace(text[start])) ++start;
    return text.substr(start);
}

// Text up to the first NUL, as a C string would read it.
std::string untilNul(const std::string& text) {
    return text.substr(0, text.find('\0'));
}

// One processor block of /proc/cpuinfo as key/value pairs.
using CpuBlock = std::vector<std::pair<std::string, std::string>>;

// Starts with one open block and opens another at a blank line only if the current one has
// content, so runs of blank lines add no empty blocks. Empty input gives an empty list.
std::vector<CpuBlock> parseCpuinfo(const std::string& cpuinfo) {
    std::vector<CpuBlock> blocks(1);
    std::istringstream lines(cpuinfo);
    std::string line;
    while (std::getline(lines, line)) {
        if (trimmed(line).empty()) {
            if (!blocks.back().empty()) blocks.emplace_back();
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Splits at the first colon only, so a value may itself contain colons.
        blocks.back().emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    if (blocks.back().empty()) blocks.pop_back();
    return blocks;
}

std::optional<std::string> field(const CpuBlock& block, const std::string& key) {
    for (const auto& [k, v] : block) {
        if (k == key) return v;
    }
    return std::nullopt;
}

// Key order outranks block order: the second key is tried only after the first has no non-empty
// value in any block. Blocks without a "processor" entry are searched as well.
std::optional<std::string> firstField(const std::vector<CpuBlock>& blocks,
                                      std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        for (const CpuBlock& block : blocks) {
            if (auto value = field(block, key); value && !value->empty()) return value;
        }
    }
    return std::nullopt;
}

std::size_t processorCount(const std::vector<CpuBlock>& blocks) {
    std::size_t count = 0;
    for (const CpuBlock& block : blocks) {
        if (field(block, "processor")) ++count;
    }
    return count;
}

// Counts distinct (physical id, core id) pairs, so threads of one core collapse and equal core ids
// in different packages stay apart: eight processors sharing four pairs give 4. Without any core
// id, the processor count is used.
std::size_t coreCount(const std::vector<CpuBlock>& blocks) {
    std::set<std::pair<std::string, std::string>> cores;
    bool haveCoreIds = false;
    for (const CpuBlock& block : blocks) {
        if (!field(block, "processor")) continue;
        const auto core = field(block, "core id");
        if (!core) continue;
        haveCoreIds = true;
        cores.emplace(field(block, "physical id").value_or(""), *core);
    }
    return haveCoreIds ? cores.size() : processorCount(blocks);
}

std::string fromProcSys(const std::string& name) {
    // Dots are the only separators accepted. A leading or doubled dot would leave an empty path
    // component, a slash would let the name supply its own path, and a NUL would cut the path
    // short.
    if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos ||
        name.front() == '.' || name.find('\0') != std::string::npos) {
        return {};
    }
    std::string path = "/proc/sys/";
    // For example, "kernel.ostype" becomes /proc/sys/kernel/ostype.
    for (char c : name) path += c == '.' ? '/' : c;
    return trimmed(readFile(path));
}

bool isHardwareName(const std::string& name) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    return name == "hw.model" || name.rfind("machdep.cpu.", 0) == 0;
}

} // namespace

HardwareSources HardwareSources::fromSystem() {
    HardwareSources sources;
    sources.cpuinfo = readFile("/proc/cpuinfo");
    sources.dmiProductName = readFile("/sys/devices/virtual/dmi/id/product_name");
    sources.deviceTreeModel = readFile("/proc/device-tree/model");
    if (sources.deviceTreeModel.empty())
        sources.deviceTreeModel = readFile("/sys/firmware/devicetree/base/model");
    return sources;
}

// Depends only on its arguments, so the same sources give the same answer without touching the
// system.
std::string hardwareString(const std::string& name, const HardwareSources& sources) {
    if (name == "hw.model") {
        if (std::string product = trimmed(sources.dmiProductName); !product.empty()) return product;
        // The device-tree text is cut at its first NUL before trimming, which would remove NULs
        // only at the ends.
        if (std::string model = trimmed(untilNul(sources.deviceTreeModel)); !model.empty()) return model;
        return firstField(parseCpuinfo(sources.cpuinfo), {"Model"}).value_or("");
    }
    const std::vector<CpuBlock> blocks = parseCpuinfo(sources.cpuinfo);
    if (name == "machdep.cpu.brand_string") {
        return firstField(blocks, {"model name", "Model", "Hardware", "cpu model", "cpu"}).value_or("");
    }
    if (name == "machdep.cpu.vendor") {
        return firstField(blocks, {"vendor_id", "CPU implementer", "vendor"}).value_or("");
    }
    if (name == "machdep.cpu.family") {
        return firstField(blocks, {"cpu family", "CPU architecture"}).value_or("");
    }
    if (name == "machdep.cpu.core_count") {
        const std::size_t count = coreCount(blocks);
        // A count of zero means no processor entries were found, so it is reported as unknown and
        // not as "0".
        return count > 0 ? std::to_string(count) : std::string();
    }
    if (name == "machdep.cpu.thread_count") {
        const std::size_t count = processorCount(blocks);
        return count > 0 ? std::to_string(count) : std::string();
    }
    // Other machdep.cpu names end here; they do not fall back to /proc/sys.
    return {};
}

std::string ProcessInfo::stringFromSysctl(const std::string& name) {
    if (isHardwareName(name)) return hardwareString(name, HardwareSources::fromSystem());
    return fromProcSys(name);
}

std::string ProcessInfo::processor() {
    // Initialised once, on the first call, even with concurrent callers; an empty result is kept
    // as well.
    static const std::string value = stringFromSysctl("machdep.cpu.brand_string");
    return value;
}

std::string ProcessInfo::cores() {
    static const std::string value = stringFromSysctl("machdep.cpu.core_count");
    return value;
}

std::string ProcessInfo::threads() {
    static const std::string value = stringFromSysctl("machdep.cpu.thread_count");
    return value;
}

std::string ProcessInfo::vendor() {
    static const std::string value = stringFromSysctl("machdep.cpu.vendor");
    return value;
}

std::string ProcessInfo::family() {
    static const std::string value = stringFromSysctl("machdep.cpu.family");
    return value;
}

std::string ProcessInfo::hwModel() {
    // The environment is consulted on each call, ahead of the cached value, so the override also
    // works after the real model was read. A variable set to an empty string counts as unset.
    if (const char* posed = std::getenv(hwModelOverrideVariable); posed && *posed) return posed;
    static const std::string value = stringFromSysctl("hw.model");
    return value;
}

} // namespace ZuvudiDedi
