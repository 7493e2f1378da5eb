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
    // Threads every prediction runs on: exactly this many while the process's budget has them free
    // (see computeThreadLimit), else what is free; 0: one per processor this process may run on.
    // PARLANDIO_THREADS in the environment, set to a positive count, overrides both.
    int threadCount = 0;
    friend bool operator==(const ModelConfiguration&, const ModelConfiguration&) = default;
};

// Processors this process may run on (its affinity mask, not the machine's count), at least 1.
int availableProcessorCount();
// The threads a model loaded with `configuration` runs on: PARLANDIO_THREADS when it holds a count
// from 1 to 1024, else the configuration's count when positive, else availableProcessorCount().
int resolvedThreadCount(const ModelConfiguration& configuration);

// All predictions of the process share one budget of compute threads: each takes what is free of
// its model's thread count (at least its own thread, waiting while nothing is free), so together
// they never run more than this many. Default: PARLANDIO_THREADS when set, else the processors of
// the affinity mask.
int computeThreadLimit();
// Sets the budget; 0 restores the default. Predictions already running keep their threads.
void setComputeThreadLimit(int threads);
// The most compute threads that worked at the same moment since the last reset, for tests and
// diagnostics.
int peakComputeThreads();
void resetPeakComputeThreads();

// Per-call options of a prediction; none change the result today.
struct PredictionOptions {};

} // namespace ML
