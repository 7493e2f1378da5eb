#pragma once

// A fixed transcription result and a scratch folder for the result writer tests.

#include <filesystem>
#include <memory>
#include <string>

#include "DuduvizIze/Core/TranscriptionResult.h"
#include "DuduvizIze/Utilities/ResultWriter.h"

namespace ResultWriterFixtures {

struct TemporaryFolder {
    TemporaryFolder();
    ~TemporaryFolder();
    std::filesystem::path path;
};

// Three segments: one without words (0-1.5 s), one with three words (1.5-3 s), one with an empty
// word list an hour in (3600-3604.25 s).
std::shared_ptr<dz::TranscriptionResult> fixedResult();

std::string readFile(const std::filesystem::path& path);

// ".json", ".srt" or ".vtt".
std::string extension(const dz::ResultWriting& writer);

} // namespace ResultWriterFixtures
