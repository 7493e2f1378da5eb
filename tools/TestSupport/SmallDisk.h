#pragma once

// A small file system (tmpfs) mounted on a folder while it lives, for the disk-space tests.
// Header-only, like the other test support here.

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace ParlandioTest {

class SmallDisk {
public:
    SmallDisk() = default;
    ~SmallDisk() { unmount(); }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Mounts `bytes` on `at` (created first); empty once mounted, otherwise why not (the test then
    // skips, or fails under CI). Mounting needs root.
    std::string mount(const std::filesystem::path& at, std::uint64_t bytes) {
        unmount();
        std::filesystem::create_directories(at);
        if (::geteuid() != 0) return "mounts a small file system: needs root";
        const std::string options = "size=" + std::to_string(bytes);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
            return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        at_ = at;
        return {};
    }
    void unmount() {
        if (!at_.empty()) ::umount(at_.c_str());
        at_.clear();
    }

private:
    std::filesystem::path at_;
};

} // namespace ParlandioTest
