// Whether sway's configuration binds the dictation's command: only live binding lines count.
#include "Platform/Desktop/Wayland/SwayConfigScan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

using namespace Platform::Desktop;

namespace {

// The reader finds no file, so the answer rests on the given text alone.
TEST(SwayConfigScan, OnlyLiveBindingLinesCount) {
    struct Case {
        const char* config;
        bool bound;
    };
    // The cases come in pairs that differ in one thing. A backslash joins two lines, so a "#"
    // before the first also silences the "exec" on the second; inside a block, the "#" counts for
    // its own line.
    for (const Case& c : {
             Case{"bindsym Ctrl+Alt+space exec parlandio --toggle\n", true},
             Case{"  bindcode 65 exec /opt/parlandio/bin/parlandio --toggle\n", true},
             Case{"# bindsym Ctrl+Alt+space exec parlandio --toggle\n", false},
             Case{"   #bindsym Ctrl+Alt+space exec parlandio --toggle\n", false},
             Case{"exec parlandio --toggle\n", false},
             Case{"bindsym Ctrl+Alt+space exec parlandio --correct\n", false},
             Case{"set $dictate parlandio --toggle\n", false},
             Case{"bindsym Ctrl+Alt+space \\\n    exec parlandio --toggle\n", true},
             Case{"# bindsym Ctrl+Alt+space \\\n    exec parlandio --toggle\n", false},
             Case{"bindsym --to-code {\n    Ctrl+Alt+space exec parlandio --toggle\n}\n", true},
             Case{"bindsym {\n    # Ctrl+Alt+space exec parlandio --toggle\n}\n", false},
         })
        EXPECT_EQ(swayConfigBindsToggle(c.config, "/cfg", [](const auto&) { return std::nullopt; }), c.bound)
            << c.config;
}

TEST(SwayConfigScan, IncludedFilesAreReadRelativeToTheFileThatIncludesThem) {
    // Stands in for the disk. Keys are normalised paths because the reader normalises what it is
    // asked for: "/cfg/deeper/../keys" is found as "/cfg/keys".
    const std::map<std::string, std::string> files{
        {"/cfg/keys", "bindsym Ctrl+Alt+space exec parlandio --toggle\n"},
        {"/cfg/commented", "# bindsym Ctrl+Alt+space exec parlandio --toggle\n"},
        {"/cfg/deeper/main", "include ../keys\n"},
        {"/cfg/self", "include self\n"},
    };
    std::vector<std::string> read;
    auto reader = [&](const std::filesystem::path& path) -> std::optional<std::string> {
        // Noted before the lookup, so requests for absent files count as well.
        read.push_back(path.lexically_normal().string());
        auto found = files.find(path.lexically_normal().string());
        if (found == files.end()) return std::nullopt;
        return found->second;
    };
    EXPECT_TRUE(swayConfigBindsToggle("include keys\n", "/cfg", reader));
    // The file's own "include ../keys" must start from /cfg/deeper, giving /cfg/keys; taken from
    // "/elsewhere" it would find nothing.
    EXPECT_TRUE(swayConfigBindsToggle("include /cfg/deeper/main\n", "/elsewhere", reader));
    EXPECT_FALSE(swayConfigBindsToggle("include commented\n", "/cfg", reader));
    EXPECT_FALSE(swayConfigBindsToggle("# include keys\n", "/cfg", reader));
    // A file that includes itself ends.
    read.clear();
    EXPECT_FALSE(swayConfigBindsToggle("include self\n", "/cfg", reader));
    // A loose ceiling: what matters is that the scan stops, not after how many reads.
    EXPECT_LE(read.size(), 20u);
    // Variables are expanded as sway expands them.
    setenv("PARLANDIO_TEST_CONFIG", "/cfg", 1);
    // No file of the map lies under "/x", so only the expanded variable can lead to the binding.
    EXPECT_TRUE(swayConfigBindsToggle("include $PARLANDIO_TEST_CONFIG/keys\n", "/x", reader));
}

} // namespace
