#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/ML/MultiArray.h"
#include "Platform/ML/internal/Kernels.h"

namespace MLTest {

// A fresh temporary folder, removed with the object.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& name);
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The instruction-set levels of the vector kernels this machine offers, lowest first.
std::vector<ML::internal::InstructionSet> instructionSets();

// Holds the kernels at one level (at most the machine's) for the object's life.
class InstructionSetLevel {
public:
    explicit InstructionSetLevel(ML::internal::InstructionSet level);
    ~InstructionSetLevel();
    InstructionSetLevel(const InstructionSetLevel&) = delete;
    InstructionSetLevel& operator=(const InstructionSetLevel&) = delete;

private:
    ML::internal::InstructionSet previous_;
};

// An array's elements in order, as floats.
std::vector<float> values(const ML::MultiArray& array);

} // namespace MLTest
