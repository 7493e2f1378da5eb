/*
 * Turns a transcription result into JSON or subtitle text and stores it under the output folder. A
 * write call passes a function that builds the text to writeFile, which works out the target path,
 * builds the text, writes it through a temporary file and returns the URL. Helpers below writeFile
 * report trouble by throwing, and writeFile turns that into the error side of the outcome.
 * Subtitle text comes from forEachEntry, which picks words or segments, and from the format
 * methods, which share formatTime.
 */
#include "DuduvizIze/Utilities/ResultWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "Platform/Foundation/UUID.h"

namespace dz {

namespace fs = std::filesystem;

namespace {

// The file URL of an absolute path, with every byte outside the URL path characters
// percent-encoded ("my talk.srt" becomes "my%20talk.srt").
std::string fileURLString(const fs::path& path) {
    // A percent sign is not in this set, so a literal one becomes "%25" and decoding the URL gives
    // back the same path.
    static constexpr std::string_view kept = "-._~!$&'()*+,;=:@/";
    std::string url = "file://";
    // Bytes are taken as unsigned so that those above 0x7F format as two hex digits: an "é" in
    // UTF-8 becomes "%C3%A9".
    for (const unsigned char c : path.string()) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            kept.find(static_cast<char>(c)) != std::string_view::npos) {
            url += static_cast<char>(c);
        } else {
            url += fmt::format("%{:02X}", c);
        }
    }
    return url;
}

// Callers pass the target rather than the temporary name, so the error shows the path that was
// asked for.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The bytes go to a new file beside the target, which is then renamed over it: a reader finds the
// old file or the whole new one, and a failure leaves nothing behind.
void writeAtomically(const fs::path& target, std::string_view bytes) {
    // Staying in the target's folder keeps the rename within one directory, as a rename cannot
    // cross file systems. The random part keeps concurrent writers of one target apart.
    const fs::path temporary = target.parent_path() / ("." + target.filename().string() + "." +
                                                       Platform::UUID::random().uuidString());
    // O_EXCL refuses a name that already exists instead of truncating that file. The mode is
    // reduced by the process's umask.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) fail("cannot create the file", target, errno);
    int error = 0;
    std::size_t written = 0;
    while (written < bytes.size()) {
        // A write may accept fewer bytes than offered, so the loop goes on from the count written
        // so far; an interrupted call is simply repeated.
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so that after a crash the target name does not point
    // at contents that never reached the disk.
    if (!error && ::fsync(fd) != 0) error = errno;
    // The descriptor is closed on the failure path too, and the first error is the one kept.
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error) {
        ::unlink(temporary.c_str());
        fail("cannot write the file", target, error);
    }
}

fs::path targetPath(const std::string& outputDir, const std::string& file, std::string_view extension) {
    // The extension is appended to the name rather than replacing one: "talk.v2" becomes
    // "talk.v2.srt".
    return (fs::absolute(fs::path(outputDir)) / (file + std::string(extension))).lexically_normal();
}

// Refers to the text of a word or segment without copying it, so an entry must not be kept after
// the visit.
struct Entry {
    float start;
    float end;
    const std::string& text;
};

// One entry per word of a segment with words, else one for the segment.
template <class Visit> void forEachEntry(const TranscriptionResult& result, Visit visit) {
    for (const TranscriptionSegment& segment : result.segments.get()) {
        // The choice is made per segment, so one result can mix word cues and segment cues. A word
        // list that is present but empty counts as no words.
        if (segment.words && !segment.words->empty()) {
            for (const WordTiming& word : *segment.words) visit(Entry{word.start, word.end, word.word});
        } else {
            visit(Entry{segment.start, segment.end, segment.text});
        }
    }
}

template <class Produce>
Outcome<std::string> writeFile(const std::string& outputDir, const std::string& file,
                               std::string_view extension, Produce produce) {
    try {
        const fs::path target = targetPath(outputDir, file, extension);
        // The text is produced before writeAtomically starts, so a failure while building it
        // creates no file at all.
        writeAtomically(target, produce());
        return fileURLString(target);
    } catch (...) {
        return std::current_exception();
    }
}

} // namespace

std::string ResultWriting::formatTime(float seconds, bool alwaysIncludeHours,
                                      const std::string& decimalMarker) const {
    // Written as a negated comparison because NaN fails every comparison and would slip past
    // seconds < 0.
    if (!(seconds >= 0)) seconds = 0;
    // The cap keeps the hours, at most 277777, within an int; converting infinity to int would be
    // undefined.
    seconds = std::min(seconds, 1e9f);
    const auto hours = static_cast<int>(seconds / 3600);
    // For 3661.5 seconds the hours are 1, the remainder 61.5 gives minute 1, second 1 and 500
    // milliseconds: "01:01:01,500" with a comma as marker.
    const auto minutes = static_cast<int>(std::fmod(seconds, 3600.0f) / 60);
    const auto wholeSeconds = static_cast<int>(std::fmod(seconds, 60.0f));
    const auto milliseconds = static_cast<int>((seconds - std::floor(seconds)) * 1000);
    if (alwaysIncludeHours || hours >= 1) {
        return fmt::format("{:02d}:{:02d}:{:02d}{}{:03d}", hours, minutes, wholeSeconds, decimalMarker,
                           milliseconds);
    }
    return fmt::format("{:02d}:{:02d}{}{:03d}", minutes, wholeSeconds, decimalMarker, milliseconds);
}

std::string ResultWriting::formatSegment(std::int64_t index, float start, float end,
                                         const std::string& text) const {
    return fmt::format("{}\n{} --> {}\n{}\n\n", index, formatTime(start, true, ","),
                       formatTime(end, true, ","), text);
}

// Start and end decide on their hours separately, so a cue across the hour reads "59:59.000 -->
// 01:00:01.000".
std::string ResultWriting::formatTiming(float start, float end, const std::string& text) const {
    return fmt::format("{} --> {}\n{}\n\n", formatTime(start, false, "."), formatTime(end, false, "."), text);
}

Outcome<std::string> WriteJSON::write(const TranscriptionResult& result, const std::string& file,
                                      const std::optional<ResultWriterOptions>&) {
    return writeFile(outputDir(), file, ".json", [&] { return result.toJson(true); });
}

Outcome<std::string> WriteSRT::write(const TranscriptionResult& result, const std::string& file,
                                     const std::optional<ResultWriterOptions>&) {
    return writeFile(outputDir(), file, ".srt", [&] {
        std::string text;
        // Captured by reference, so numbering runs on across segments and does not restart with
        // each one.
        std::int64_t index = 1;
        forEachEntry(result, [&](const Entry& entry) {
            text += formatSegment(index++, entry.start, entry.end, entry.text);
        });
        return text;
    });
}

Outcome<std::string> WriteVTT::write(const TranscriptionResult& result, const std::string& file,
                                     const std::optional<ResultWriterOptions>&) {
    return writeFile(outputDir(), file, ".vtt", [&] {
        std::string text = "WEBVTT\n\n";
        forEachEntry(result,
                     [&](const Entry& entry) { text += formatTiming(entry.start, entry.end, entry.text); });
        return text;
    });
}

} // namespace dz
