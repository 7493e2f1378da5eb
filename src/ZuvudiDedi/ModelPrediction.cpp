/*
 * Turns compute-unit values into two sets of fixed strings, each chosen by a plain switch.
 */
#include "ZuvudiDedi/ModelPrediction.h"

namespace ZuvudiDedi {

std::string_view description(ML::ComputeUnits units) {
    switch (units) {
    case ML::ComputeUnits::cpuOnly:
        return "cpuOnly";
    case ML::ComputeUnits::cpuAndGPU:
        return "cpuAndGPU";
    case ML::ComputeUnits::all:
        return "all";
    case ML::ComputeUnits::cpuAndNeuralEngine:
        return "cpuAndNeuralEngine";
    }
    // Reached when the value matches no enumerator, as a cast integer can; without a default
    // label, compilers can warn about an enumerator left out.
    return "unknown";
}

std::string_view displayName(ML::ComputeUnits units) {
    switch (units) {
    case ML::ComputeUnits::cpuOnly:
        return "CPU";
    case ML::ComputeUnits::cpuAndGPU:
        return "GPU";
    case ML::ComputeUnits::all:
        return "All";
    case ML::ComputeUnits::cpuAndNeuralEngine:
        return "Neural Engine";
    }
    return "Unknown";
}

} // namespace ZuvudiDedi
