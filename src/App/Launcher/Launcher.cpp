// `parlandio`: the command the user and the desktop's shortcuts run. A hot key's `--toggle` or
// `--correct` is handed to the running application here, by a program that loads nothing beyond
// the C library: the recording starts while the key is still down. Every other command line goes
// on as the application itself (the same process), which loads the toolkit and the speech pipeline.
#include "App/InstanceChannel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <climits>
#include <unistd.h>

namespace {

// The folder this program lies in.
std::string ownFolder(std::string* self) {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    *self = std::string(path, std::size_t(length));
    const auto slash = self->rfind('/');
    return slash == std::string::npos ? "." : self->substr(0, slash);
}

} // namespace

int main(int argc, char* argv[]) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (auto handedOver = Parlandio::InstanceChannel::handOverCommandLine(argc, argv)) return *handedOver;

    std::string self;
    const std::string folder = ownFolder(&self);
    // Beside this program in the build folder; under libexec where it is installed.
    std::string application = folder + "/" PARLANDIO_APP_NAME;
    if (::access(application.c_str(), X_OK) != 0) application = folder + "/" PARLANDIO_APP_FROM_BIN;
    // The shortcuts and the autostart entry that the application writes name this program.
    if (!self.empty()) ::setenv("PARLANDIO_PROGRAM", self.c_str(), 1);
    ::execv(application.c_str(), argv);
    std::fprintf(stderr, "Parlandio could not start %s: %s\n", application.c_str(), std::strerror(errno));
    return 1;
}
