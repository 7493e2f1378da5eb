// parlandio-model-tool: writes model folders of the runtime's format (see ModelToolCommand.cpp).
#include "ModelTools/ModelToolCommand.h"

int main(int argc, char** argv) {
    return ModelTools::runModelTool(argc, argv);
}
