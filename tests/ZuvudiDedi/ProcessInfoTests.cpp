/*
 * Checks how hardware facts are looked up by sysctl-style names on Linux. The first test passes
 * fixed texts to hardwareString, so its answers do not depend on the machine; the other two ask
 * the running system through ProcessInfo. An unknown name or a missing source answers an empty
 * string, not an error. The override test changes the process environment and must restore it
 * before it ends.
 */
#include "ZuvudiDedi/ProcessInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace ZuvudiDedi {
namespace {

// Four processor blocks share core ids 0 and 1 on one physical id, so this text describes 4
// threads on 2 cores.
const std::string x86Cpuinfo = "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel name\t: "
                               "Intel(R) Core(TM) i7-8650U CPU @ "
                               "1.90GHz\nphysical id\t: 0\ncore id\t\t: 0\n\n"
                               "processor\t: 1\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel name\t: "
                               "Intel(R) Core(TM) i7-8650U CPU @ "
                               "1.90GHz\nphysical id\t: 0\ncore id\t\t: 1\n\n"
                               "processor\t: 2\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel name\t: "
                               "Intel(R) Core(TM) i7-8650U CPU @ "
                               "1.90GHz\nphysical id\t: 0\ncore id\t\t: 0\n\n"
                               "processor\t: 3\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel name\t: "
                               "Intel(R) Core(TM) i7-8650U CPU @ "
                               "1.90GHz\nphysical id\t: 0\ncore id\t\t: 1\n\n";

// This layout has no model name and no core ids, its colons are not uniformly preceded by a tab,
// and the board's name stands in a closing block that belongs to no processor.
const std::string armCpuinfo =
    "processor\t: 0\nBogoMIPS\t: 108.00\nCPU implementer\t: 0x41\nCPU architecture: 8\n\n"
    "processor\t: 1\nBogoMIPS\t: 108.00\nCPU implementer\t: 0x41\nCPU architecture: 8\n\n"
    "Revision\t: c03114\nModel\t\t: Raspberry Pi 4 Model B Rev 1.4\n";

TEST(HardwareStrings, ReadFromEachMachineLayout) {
    // The model name ends in a newline, as such system files do, and the expected answer has it
    // removed.
    HardwareSources laptop{x86Cpuinfo, "20KGS0FR00\n", ""};
    // The explicit length of 31 keeps the closing NUL after the 30 visible characters; without it
    // the constructor would stop at the NUL. The expected answer shows that the NUL must be
    // stripped.
    HardwareSources pi{armCpuinfo, "", std::string("Raspberry Pi 4 Model B Rev 1.4\0", 31)};
    HardwareSources piWithoutTree{armCpuinfo, "", ""};
    HardwareSources nothing{};
    struct Case {
        const HardwareSources* sources;
        std::string name;
        std::string expected;
    };
    // Cores are counted by distinct id, giving 2 for the four blocks of the laptop. Without core
    // ids the count equals the number of processors. The board's model falls back to the Model
    // line of the cpuinfo text when the third source is empty.
    const std::vector<Case> cases = {
        {&laptop, "hw.model", "20KGS0FR00"},
        {&laptop, "machdep.cpu.brand_string", "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz"},
        {&laptop, "machdep.cpu.vendor", "GenuineIntel"},
        {&laptop, "machdep.cpu.family", "6"},
        {&laptop, "machdep.cpu.core_count", "2"},
        {&laptop, "machdep.cpu.thread_count", "4"},
        {&pi, "hw.model", "Raspberry Pi 4 Model B Rev 1.4"},
        {&piWithoutTree, "hw.model", "Raspberry Pi 4 Model B Rev 1.4"},
        {&pi, "machdep.cpu.vendor", "0x41"},
        {&pi, "machdep.cpu.family", "8"},
        {&pi, "machdep.cpu.core_count", "2"},
        {&pi, "machdep.cpu.thread_count", "2"},
        {&nothing, "hw.model", ""},
        {&nothing, "machdep.cpu.brand_string", ""},
        {&nothing, "machdep.cpu.core_count", ""},
        {&laptop, "machdep.cpu.unknown_entry", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(hardwareString(c.name, *c.sources), c.expected) << c.name;
}

TEST(HardwareStrings, OverrideVariablePosesAsDevice) {
    // Read through stringFromSysctl to learn this machine's real model, which the override does
    // not supply, so the test can run on any hardware.
    const std::string machine = ProcessInfo::stringFromSysctl("hw.model");
    ::setenv(ProcessInfo::hwModelOverrideVariable, "Mac14,2", 1);
    EXPECT_EQ(ProcessInfo::hwModel(), "Mac14,2");
    ::setenv(ProcessInfo::hwModelOverrideVariable, "iPhone15,3", 1);
    // The answer follows the second value at once, so the variable has to be read on each call and
    // not cached.
    EXPECT_EQ(ProcessInfo::hwModel(), "iPhone15,3");
    ::setenv(ProcessInfo::hwModelOverrideVariable, "", 1);
    // An empty variable counts as not set and gives the real model back.
    EXPECT_EQ(ProcessInfo::hwModel(), machine);
    ::unsetenv(ProcessInfo::hwModelOverrideVariable);
    // The environment belongs to the whole process; leaving the variable set would change the
    // model seen by tests that run later.
    EXPECT_EQ(ProcessInfo::hwModel(), machine);
}

TEST(HardwareStrings, OtherNamesComeFromProcSysAndStayInside) {
    // The dot separates path parts, so this name reads /proc/sys/kernel/ostype; the newline at the
    // end of that file must not appear in the answer.
    EXPECT_EQ(ProcessInfo::stringFromSysctl("kernel.ostype"), "Linux");
    // Names that climb upwards, begin with a dot, are empty or match no entry must answer an empty
    // string without throwing.
    for (const char* hostile :
         {"../../etc/passwd", "kernel/../../etc/hostname", ".hidden", "", "no.such.variable"}) {
        EXPECT_EQ(ProcessInfo::stringFromSysctl(hostile), "") << hostile;
    }
    EXPECT_FALSE(ProcessInfo::threads().empty());
    // std::stoi throws when the text does not start with a number, so this also checks that the
    // answer is numeric.
    EXPECT_GT(std::stoi(ProcessInfo::threads()), 0);
}

} // namespace
} // namespace ZuvudiDedi
