#pragma once

namespace ML {

// The platform's compute-unit choices, with its raw values. Every choice runs on the CPU here;
// the choice is kept so callers can show and store it.
enum class ComputeUnits : int {
    cpuOnly = 0,
    cpuAndGPU = 1,
    all = 2,
    cpuAndNeuralEngine = 3,
};

struct ModelConfiguration {
    ComputeUnits computeUnits = ComputeUnits::all;
    // Threads a prediction may use; 0 means one per available processor.
    int threadCount = 0;
    friend bool operator==(const ModelConfiguration&, const ModelConfiguration&) = default;
};

// Per-call options of a prediction; none change the result today.
struct PredictionOptions {};

} // namespace ML
