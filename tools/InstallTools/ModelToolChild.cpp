// parlandio-model-tool-child [--pause-at STEP] <parlandio-model-tool arguments>
//
// parlandio-model-tool as it is, for the tests that run it beside an installation of the same
// model: with --pause-at it prints "paused STEP" at that moment of putting its model in place
// (replacing, betweenRenames, replaced) and goes on once a line arrives on its standard input.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "DuduvizIze/Core/CheckpointInstall.h"
#include "ModelTools/ModelToolCommand.h"

int main(int argc, char** argv) {
    std::vector<char*> arguments(argv, argv + argc);
    if (argc > 2 && std::string(argv[1]) == "--pause-at") {
        const std::string name = argv[2];
        dz::InstallStep pauseAt;
        if (name == "replacing")
            pauseAt = dz::InstallStep::replacing;
        else if (name == "betweenRenames")
            pauseAt = dz::InstallStep::betweenRenames;
        else if (name == "replaced")
            pauseAt = dz::InstallStep::replaced;
        else
            return 2;
        dz::setInstallFaultsForTesting({name == "betweenRenames", [pauseAt, name](dz::InstallStep step) {
                                            if (step != pauseAt) return;
                                            std::printf("paused %s\n", name.c_str());
                                            std::fflush(stdout);
                                            std::string line;
                                            std::getline(std::cin, line);
                                        }});
        arguments.erase(arguments.begin() + 1, arguments.begin() + 3);
    }
    return ModelTools::runModelTool(int(arguments.size()), arguments.data());
}
