/*
 * Gives the model tests scratch folders, a way to repeat a check at each supported instruction-set
 * level, and array contents as floats. Folders and levels follow object lifetime, so leaving a
 * scope removes the one and restores the other.
 */
#include "TestModels.h"

#include <unistd.h>

#include <atomic>

namespace MLTest {

TemporaryFolder::TemporaryFolder(const std::string& name) {
    // The process id keeps test processes running side by side apart, the counter folders of the
    // same name within one process.
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("parlandio-ml-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TemporaryFolder::~TemporaryFolder() {
    // With an error_code a failed removal does not throw out of the destructor, which would end
    // the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<ML::internal::InstructionSet> instructionSets() {
    std::vector<ML::internal::InstructionSet> levels;
    for (auto level : {ML::internal::InstructionSet::portable, ML::internal::InstructionSet::avx2,
                       ML::internal::InstructionSet::avx512})
        if (int(level) <= int(ML::internal::supportedInstructionSet())) levels.push_back(level);
    return levels;
}

InstructionSetLevel::InstructionSetLevel(ML::internal::InstructionSet level)
    : previous_(ML::internal::instructionSet()) {
    ML::internal::limitInstructionSet(level);
}

InstructionSetLevel::~InstructionSetLevel() {
    ML::internal::limitInstructionSet(previous_);
}

std::vector<float> values(const ML::MultiArray& array) {
    std::vector<float> out(array.count());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = float(array.value(i));
    return out;
}

} // namespace MLTest
