/*
 * Gives the result writer tests a private scratch folder, a fixed result and helpers for checking
 * the files written. The folder exists from construction to destruction and is removed even if a
 * test took its write permission away. The result's values are constants, so tests can spell out
 * the expected files literally.
 */
#include "DuduvizIze/Utilities/ResultWriterFixtures.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace ResultWriterFixtures {

TemporaryFolder::TemporaryFolder() {
    // The process id keeps parallel test processes apart, the counter the folders within one
    // process.
    static std::atomic<int> counter = 0;
    path = fs::temp_directory_path() /
           ("dz-writer-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    // Clears what an earlier process with the same id may have left.
    fs::remove_all(path);
    fs::create_directories(path);
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    // Entries of a folder without write permission cannot be deleted, so the owner's rights come
    // back first. The error code overloads keep the destructor from throwing.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path, ignored);
}

std::shared_ptr<dz::TranscriptionResult> fixedResult() {
    dz::TranscriptionSegment plain;
    plain.id = 0;
    plain.start = 0;
    plain.end = 1.5f;
    plain.text = " Hello there.";
    plain.tokens = {1, 2, 3};
    plain.tokenLogProbs = {{{1, -0.1f}}, {{2, -0.2f}}, {{3, -0.3f}}};

    dz::TranscriptionSegment worded;
    worded.id = 1;
    worded.seek = 24000;
    worded.start = 1.5f;
    worded.end = 3.0f;
    worded.text = " One two three!";
    worded.tokens = {4, 5, 6};
    worded.tokenLogProbs = {{{4, -0.1f}}, {{5, -0.2f}}, {{6, -0.3f}}};
    worded.words = std::vector<dz::WordTiming>{{" One", {4}, 1.5f, 2.0f, 0.9f},
                                               {" two", {5}, 2.0f, 2.44f, 0.8f},
                                               {" three!", {6}, 2.44f, 3.0f, 0.7f}};

    dz::TranscriptionSegment late;
    late.id = 2;
    // 3600 s * 16000 samples per second.
    late.seek = 57600000;
    late.start = 3600;
    late.end = 3604.25f;
    late.text = " Late.";
    late.tokens = {7};
    late.tokenLogProbs = {{{7, -0.1f}}};
    // Present but empty, unlike the first segment's words, which stay unset.
    late.words = std::vector<dz::WordTiming>{};

    dz::TranscriptionTimings timings;
    timings.pipelineStart = 100;
    timings.firstTokenTime = 100.5;
    timings.fullPipeline = 2;
    return dz::TranscriptionResult::make("Hello there. One two three! Late.", {plain, worded, late}, "en",
                                         timings);
}

std::string readFile(const fs::path& path) {
    // A file that cannot be opened also reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string extension(const dz::ResultWriting& writer) {
    if (dynamic_cast<const dz::WriteJSON*>(&writer)) return ".json";
    if (dynamic_cast<const dz::WriteSRT*>(&writer)) return ".srt";
    return ".vtt";
}

} // namespace ResultWriterFixtures
