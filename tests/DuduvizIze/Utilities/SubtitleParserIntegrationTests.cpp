/*
 * Writes one fixed result as SRT and as WebVTT and checks that both hold the same cue times. The
 * times are read twice, first from the written file and then from the SubRip text ffmpeg makes of
 * it, so a file that only looks right to the local pattern still fails.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <utility>

#include "DuduvizIze/Utilities/ResultWriter.h"
#include "DuduvizIze/Utilities/ResultWriterFixtures.h"

namespace fs = std::filesystem;
using namespace ResultWriterFixtures;

namespace {

// What ffmpeg's subtitle reader makes of a file, written back as SubRip; the exit status apart.
std::pair<int, std::string> ffmpegAsSubRip(const fs::path& file) {
    // Error messages join the piped text, so a failed check can print what ffmpeg said. The single
    // quotes keep spaces in the path from splitting the argument.
    const std::string command = "ffmpeg -nostdin -v error -i '" + file.string() + "' -f srt - 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, ""};
    std::string output;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // This is the wait status from pclose, which is 0 only when the command exited normally with
    // code 0.
    return {::pclose(pipe), output};
}

// The "start --> end" times of every cue, in milliseconds (hours optional, as in WebVTT).
std::vector<std::pair<long, long>> cueTimes(const std::string& subRip) {
    // Groups 1 to 4 are the start time and 5 to 8 the end, which is why the lambda below takes the
    // first group's number.
    static const std::regex timing(R"((?:(\d+):)?(\d\d):(\d\d)[,.](\d{3}) --> (?:(\d+):)?(\d\d):(\d\d)[,.](\d{3}))");
    std::vector<std::pair<long, long>> times;
    for (auto it = std::sregex_iterator(subRip.begin(), subRip.end(), timing); it != std::sregex_iterator();
         ++it) {
        const auto& m = *it;
        // For 01:00:04,250 this gives ((1 * 60 + 0) * 60 + 4) * 1000 + 250 = 3604250.
        const auto ms = [&](int first) {
            const long hours = m[first].matched ? std::stol(m[first]) : 0;
            return ((hours * 60 + std::stol(m[first + 1])) * 60 + std::stol(m[first + 2])) *
                       1000 +
                   std::stol(m[first + 3]);
        };
        times.emplace_back(ms(1), ms(5));
    }
    return times;
}

TEST(SubtitleParserTest, FfmpegReadsTheSubtitlesWithTheirCuesAndTimes) {
    ASSERT_EQ(std::system("command -v ffmpeg >/dev/null 2>&1"), 0)
        << "ffmpeg is not installed (scripts/setup)";
    TemporaryFolder folder;
    const auto result = fixedResult();
    const std::vector<std::pair<long, long>> expected = {
        {0, 1500}, {1500, 2000}, {2000, 2440}, {2440, 3000}, {3600000, 3604250}};
    const dz::WriteSRT srt(folder.path.string());
    const dz::WriteVTT vtt(folder.path.string());
    for (const dz::ResultWriting* writer : std::initializer_list<const dz::ResultWriting*>{&srt, &vtt}) {
        SCOPED_TRACE(extension(*writer));
        ASSERT_TRUE(std::holds_alternative<std::string>(
            const_cast<dz::ResultWriting*>(writer)->write(*result, "talk")));
        const fs::path file = folder.path / ("talk" + extension(*writer));
        EXPECT_EQ(cueTimes(readFile(file)), expected);
        const auto [status, output] = ffmpegAsSubRip(file);
        EXPECT_EQ(status, 0) << output;
        EXPECT_EQ(cueTimes(output), expected) << output;
        EXPECT_NE(output.find("three!"), std::string::npos) << output;
    }
}

} // namespace
