// parlandio-install-child <variant> <store> [--without-exchange] [--pause-at STEP]
//
// Installs the variant from its public checkpoint into the store, as the application does, from
// the hub that HUB_ENDPOINT names (HOME holds the hub cache). Prints "waiting 0", "downloading F"
// and "converting F" as the installation reports its progress, "paused STEP" at the named moment of
// putting the model in place (replacing, betweenRenames, replaced) and then goes on once a line
// arrives on its standard input, and at the end "installed FOLDER" (exit 0) or "failed MESSAGE"
// (exit 1). --without-exchange takes the road of a file system that cannot swap two folders.

#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "DuduvizIze/Core/CheckpointInstall.h"
#include "DuduvizIze/Core/Constants.h"

namespace {

std::optional<dz::InstallStep> stepNamed(const std::string& name) {
    if (name == "replacing") return dz::InstallStep::replacing;
    if (name == "betweenRenames") return dz::InstallStep::betweenRenames;
    if (name == "replaced") return dz::InstallStep::replaced;
    return std::nullopt;
}

int usage() {
    std::fprintf(stderr, "usage: parlandio-install-child <variant> <store> [--without-exchange] "
                         "[--pause-at replacing|betweenRenames|replaced]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    dz::InstallFaults faults;
    for (int i = 3; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--without-exchange") {
            faults.withoutExchange = true;
        } else if (flag == "--pause-at" && i + 1 < argc) {
            const std::string name = argv[++i];
            const auto pauseAt = stepNamed(name);
            if (!pauseAt) return usage();
            faults.at = [pauseAt, name](dz::InstallStep step) {
                if (step != *pauseAt) return;
                std::printf("paused %s\n", name.c_str());
                std::fflush(stdout);
                std::string line;
                std::getline(std::cin, line);
            };
        } else {
            return usage();
        }
    }
    dz::setInstallFaultsForTesting(faults);
    try {
        const auto folder = dz::installFromCheckpoint(
            argv[1], argv[2], std::nullopt, std::nullopt, dz::Constants::defaultRemoteEndpoint(),
            [](dz::InstallPhase phase, double fraction) {
                std::printf("%s %g\n",
                            phase == dz::InstallPhase::waiting       ? "waiting"
                            : phase == dz::InstallPhase::downloading ? "downloading"
                                                                     : "converting",
                            fraction);
                std::fflush(stdout);
            });
        std::printf("installed %s\n", folder.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::printf("failed %s\n", error.what());
        return 1;
    }
}
