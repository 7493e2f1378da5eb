#pragma once

// Checkpoints made hostile in one way each, for the tests of the conversion and the installation:
// what each refusal must say is kept beside the damage.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ModelTools/TestModelGenerator.h"

namespace ModelTools {

struct HostileCheckpoint {
    std::string name;
    // Damages a checkpoint written by writeTestCheckpoint with hostileCheckpointOptions().
    std::function<void(const std::filesystem::path&)> arrange;
    // The file at fault: config.json, generation_config.json, a tokenizer or a weights file.
    std::string file;
    // Parts of the refusal besides the file: the field or tensor at fault, its value, the reason.
    std::vector<std::string> said;
    // Refused for its size alone, which the hub's listing tells before anything is fetched.
    bool bySize = false;
};

// A small checkpoint (two layers each, a short vocabulary) that converts and loads as it is.
TestModelOptions hostileCheckpointOptions();

std::vector<HostileCheckpoint> hostileCheckpoints();

// How far the process's resident memory rises above where it stood at construction, through the
// kernel's high-water mark (set back at construction). Where it cannot be set back, measurable()
// is false and the figure tells nothing.
class ResidentGrowth {
public:
    ResidentGrowth();
    bool measurable() const { return measurable_; }
    std::int64_t bytes() const;

private:
    std::int64_t before_ = 0;
    bool measurable_ = false;
};

} // namespace ModelTools
