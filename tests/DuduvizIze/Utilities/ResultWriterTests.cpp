/*
 * Checks the JSON, SubRip and WebVTT writers by writing a fixed result into a scratch folder and
 * comparing the files with literal text. A write returns either a file URL or an exception
 * pointer, so the tests ask which of the two is held before taking it out. They also pin down how
 * times are formatted, that an existing file is replaced, and that a failed write leaves nothing
 * in the folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "DuduvizIze/Utilities/ResultWriter.h"
#include "DuduvizIze/Utilities/ResultWriterFixtures.h"

namespace fs = std::filesystem;
using namespace ResultWriterFixtures;

namespace {

TEST(ResultWriterTest, TimesAreTruncatedWithHoursWhenAskedOrNeeded) {
    const dz::WriteSRT writer("/tmp");
    struct Case {
        float seconds;
        bool hours;
        const char* marker;
        const char* expected;
    };
    // 3725.5 s is 3600 + 2 * 60 + 5.5, hence 01:02:05,500. Milliseconds are cut off and not
    // rounded, so 59.9999 stays at 59.999 and does not turn into a full minute. From 3600 s on the
    // hours appear unasked, and negative or NaN times come out as zero.
    const Case cases[] = {
        {3725.5f, true, ",", "01:02:05,500"}, {65.25f, false, ".", "01:05.250"},
        {0, true, ",", "00:00:00,000"},       {0, false, ".", "00:00.000"},
        {3600, false, ".", "01:00:00.000"},   {59.9999f, false, ".", "00:59.999"},
        {-2, false, ".", "00:00.000"},        {std::nanf(""), true, ",", "00:00:00,000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(writer.formatTime(c.seconds, c.hours, c.marker), c.expected) << c.seconds;
    }
    EXPECT_EQ(writer.formatSegment(3, 1.5f, 2.25f, " Hi"), "3\n00:00:01,500 --> 00:00:02,250\n Hi\n\n");
    // Each side decides on its hours by itself, so one line can mix the short and the long form.
    EXPECT_EQ(writer.formatTiming(1.5f, 3601, " Hi"), "00:01.500 --> 01:00:01.000\n Hi\n\n");
}

TEST(ResultWriterTest, SubtitlesHaveOneCuePerWordOrPerSegment) {
    TemporaryFolder folder;
    const auto result = fixedResult();

    const auto srt = dz::WriteSRT(folder.path.string()).write(*result, "talk");
    ASSERT_TRUE(std::holds_alternative<std::string>(srt));
    EXPECT_EQ(std::get<std::string>(srt), "file://" + (folder.path / "talk.srt").string());
    // The second segment has three words and gives cues 2 to 4; the other two, one without words
    // and one with an empty list, give a cue each: 1 + 3 + 1 = 5. Cue numbers run on across
    // segments. 2.44f is stored slightly above 2.44, so cutting still gives 440.
    EXPECT_EQ(readFile(folder.path / "talk.srt"), "1\n00:00:00,000 --> 00:00:01,500\n Hello there.\n\n"
                                                  "2\n00:00:01,500 --> 00:00:02,000\n One\n\n"
                                                  "3\n00:00:02,000 --> 00:00:02,440\n two\n\n"
                                                  "4\n00:00:02,440 --> 00:00:03,000\n three!\n\n"
                                                  "5\n01:00:00,000 --> 01:00:04,250\n Late.\n\n");

    const auto vtt = dz::WriteVTT(folder.path.string()).write(*result, "talk");
    ASSERT_TRUE(std::holds_alternative<std::string>(vtt));
    EXPECT_EQ(std::get<std::string>(vtt), "file://" + (folder.path / "talk.vtt").string());
    // The same five cues without numbers, with a dot before the milliseconds and hours only where
    // a time reaches them.
    EXPECT_EQ(readFile(folder.path / "talk.vtt"), "WEBVTT\n\n"
                                                  "00:00.000 --> 00:01.500\n Hello there.\n\n"
                                                  "00:01.500 --> 00:02.000\n One\n\n"
                                                  "00:02.000 --> 00:02.440\n two\n\n"
                                                  "00:02.440 --> 00:03.000\n three!\n\n"
                                                  "01:00:00.000 --> 01:00:04.250\n Late.\n\n");

    // No segments: an empty SubRip file, a WebVTT header alone.
    const auto empty = dz::TranscriptionResult::make("", {}, "en", {});
    ASSERT_TRUE(
        std::holds_alternative<std::string>(dz::WriteSRT(folder.path.string()).write(*empty, "none")));
    ASSERT_TRUE(
        std::holds_alternative<std::string>(dz::WriteVTT(folder.path.string()).write(*empty, "none")));
    EXPECT_EQ(readFile(folder.path / "none.srt"), "");
    EXPECT_EQ(readFile(folder.path / "none.vtt"), "WEBVTT\n\n");
}

TEST(ResultWriterTest, JsonHoldsTheWholeResultAndReadsBack) {
    TemporaryFolder folder;
    const auto result = fixedResult();
    const auto json = dz::WriteJSON(folder.path.string()).write(*result, "my talk");
    ASSERT_TRUE(std::holds_alternative<std::string>(json));
    // Characters outside a URL path are escaped in the URL.
    EXPECT_EQ(std::get<std::string>(json), "file://" + folder.path.string() + "/my%20talk.json");
    // Only the URL is escaped; the file on disk keeps the space in its name.
    const std::string written = readFile(folder.path / "my talk.json");
    EXPECT_EQ(written, result->toJson(true));
    EXPECT_NE(written.find('\n'), std::string::npos); // pretty-printed
    // Comparing the parsed segments shows that the optional words survive the round trip, both
    // unset and empty.
    const auto back = dz::TranscriptionResult::fromJson(written);
    EXPECT_EQ(back->segments.get(), result->segments.get());
    EXPECT_EQ(back->text.get(), result->text.get());
}

TEST(ResultWriterTest, AFileIsReplacedWhole) {
    TemporaryFolder folder;
    // The temporary stream closes at the end of this statement, so the old content is on disk
    // before the writer runs. It is far longer than the new text: writing over it without
    // truncating would leave some x behind.
    std::ofstream(folder.path / "talk.srt") << std::string(10000, 'x');
    const auto result = fixedResult();
    ASSERT_TRUE(
        std::holds_alternative<std::string>(dz::WriteSRT(folder.path.string()).write(*result, "talk")));
    EXPECT_EQ(readFile(folder.path / "talk.srt").find('x'), std::string::npos);
    // A single entry means that no helper file stays next to the result.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 1);
}

// The outcome of writing into `folder`: 0 written, 1 refused for lack of permission, 2 anything else.
int writeOutcome(const dz::ResultWriting& prototype, const fs::path& folder) {
    // The prototype supplies only the type; the writer that does the work is built for the folder.
    // The type must be one of the three below, or the pointer stays null and the call to write
    // fails.
    std::unique_ptr<dz::ResultWriting> writer;
    if (dynamic_cast<const dz::WriteJSON*>(&prototype))
        writer = std::make_unique<dz::WriteJSON>(folder.string());
    if (dynamic_cast<const dz::WriteSRT*>(&prototype))
        writer = std::make_unique<dz::WriteSRT>(folder.string());
    if (dynamic_cast<const dz::WriteVTT*>(&prototype))
        writer = std::make_unique<dz::WriteVTT>(folder.string());
    const auto outcome = writer->write(*fixedResult(), "talk");
    if (std::holds_alternative<std::string>(outcome)) return 0;
    try {
        std::rethrow_exception(std::get<std::exception_ptr>(outcome));
    } catch (const fs::filesystem_error& error) {
        // The path has to match too, so that a refusal concerning some other file counts as 2 and
        // not as the expected failure.
        return error.code() == std::errc::permission_denied &&
                       error.path1() == folder / ("talk" + extension(*writer))
                   ? 1
                   : 2;
    } catch (...) {
        return 2;
    }
}

TEST(ResultWriterTest, AFolderThatIsNotWritableFailsAndKeepsNothing) {
    const dz::WriteJSON json("");
    const dz::WriteSRT srt("");
    const dz::WriteVTT vtt("");
    for (const dz::ResultWriting* writer :
         std::initializer_list<const dz::ResultWriting*>{&json, &srt, &vtt}) {
        TemporaryFolder folder;
        // Takes write permission from everyone but leaves reading and searching, which the check
        // for an empty folder needs.
        ASSERT_EQ(::chmod(folder.path.c_str(), 0555), 0);
        int outcome = 2;
        if (::geteuid() == 0) {
            // The superuser writes anywhere: the attempt runs as nobody.
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            // The child leaves through _exit, which skips destructors and exit handlers. Otherwise
            // it would delete the folder the parent still checks, or carry on with the tests.
            if (child == 0) {
                // The group has to change first, since the process may no longer do so once it has
                // given up its user id. Status 3 marks a failure here, as writeOutcome returns 0
                // to 2.
                if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
                ::_exit(writeOutcome(*writer, folder.path));
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            // The exit status carries the child's outcome, so both branches end in the same
            // checks.
            outcome = WEXITSTATUS(status);
        } else {
            outcome = writeOutcome(*writer, folder.path);
        }
        EXPECT_EQ(outcome, 1) << extension(*writer);
        // No partial file may remain after the refusal.
        EXPECT_TRUE(fs::is_empty(folder.path)) << extension(*writer);
        ::chmod(folder.path.c_str(), 0755);
    }

    // A folder that does not exist is not made.
    TemporaryFolder parent;
    const auto outcome = dz::WriteSRT((parent.path / "missing").string()).write(*fixedResult(), "talk");
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(outcome));
    EXPECT_THROW(std::rethrow_exception(std::get<std::exception_ptr>(outcome)), fs::filesystem_error);
    EXPECT_TRUE(fs::is_empty(parent.path));
}

} // namespace
