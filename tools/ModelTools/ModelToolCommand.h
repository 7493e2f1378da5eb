#pragma once

namespace ModelTools {

// The command line of parlandio-model-tool: answers its exit status.
int runModelTool(int argc, char** argv);

} // namespace ModelTools
