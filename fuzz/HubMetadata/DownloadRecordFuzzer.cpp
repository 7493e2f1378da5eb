// Bytes as a download record (".metadata" file) of the local cache: reading gives a record whose
// fields hold no line break and no surrounding white space, or no record, and then the corrupt file
// is gone. A record written back from what was read reads back the same.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "Hub/HubApi.h"

namespace fs = std::filesystem;

namespace {

// Each input is written to one fixed record path in a scratch folder of the process, read through
// the HubApi, and, if accepted, written and read once more. The folder and the HubApi are
// function-local statics, built on first use and shared by all runs, so the record file is the
// state that passes from step to step. A broken expectation goes to fail, which aborts; since
// abort runs no static destructors, the scratch folder and its last record then stay on disk.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// Removed when the process ends.
struct ScratchFolder {
    // The process id keeps fuzzer processes running side by side from overwriting each other's
    // record.
    fs::path path = fs::temp_directory_path() / ("hub-record-fuzz-" + std::to_string(::getpid()));
    ScratchFolder() { fs::create_directories(path); }
    ~ScratchFolder() {
        std::error_code ignored;
        // The error_code overload reports failure without throwing a filesystem_error, which must
        // not leave a destructor.
        fs::remove_all(path, ignored);
    }
};

const fs::path& scratchFolder() {
    static const ScratchFolder folder;
    return folder.path;
}

const Hub::HubApi& hub() {
    // Calling scratchFolder() here completes that static first, so at exit the HubApi is destroyed
    // before its folder is removed.
    static const Hub::HubApi instance(scratchFolder(), std::string(), std::string("http://127.0.0.1:9"),
                                      false, true);
    return instance;
}

bool holdsLineBreakOrOuterSpace(std::string_view text) {
    if (text.find_first_of("\n\r\v\f") != std::string_view::npos) return true;
    // These are U+0085, U+2028 and U+2029 in UTF-8. They are searched as whole sequences, because
    // a single byte such as 0x85 also occurs inside ordinary letters: "Å" is C3 85.
    if (text.find("\xC2\x85") != std::string_view::npos ||
        text.find("\xE2\x80\xA8") != std::string_view::npos ||
        text.find("\xE2\x80\xA9") != std::string_view::npos)
        return true;
    auto space = [](char c) { return c == ' ' || c == '\t'; };
    // The empty test must come first, since front() and back() are undefined on an empty view. "
    // abc" is reported, "a b" is not.
    return !text.empty() && (space(text.front()) || space(text.back()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path record = scratchFolder() / "model.bin.metadata";
    {
        // The enclosing block closes the stream, and so flushes it, before the record is read;
        // trunc drops what a longer earlier input left behind.
        std::ofstream out(record, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::optional<Hub::HubApi::LocalDownloadFileMetadata> read;
    try {
        read = hub().readDownloadMetadata(record);
    } catch (const std::exception& error) {
        // Corrupt content has to show as an empty optional, so even a standard exception counts as
        // a finding.
        fail(std::string("reading a record threw: ") + error.what());
    }
    std::error_code ignored;
    if (!read) {
        if (fs::exists(record, ignored)) fail("a corrupt record was kept");
        return 0;
    }
    if (read->filename != "model.bin") fail("wrong file name: " + read->filename);
    if (holdsLineBreakOrOuterSpace(read->commitHash) || holdsLineBreakOrOuterSpace(read->etag))
        fail("a field keeps a line break or surrounding space");

    hub().writeDownloadMetadata(read->commitHash, read->etag, record);
    const auto again = hub().readDownloadMetadata(record);
    if (!again) fail("a written record does not read back");
    // Only the two values handed to writeDownloadMetadata are compared.
    if (again->commitHash != read->commitHash || again->etag != read->etag)
        fail("a written record reads back different fields");
    fs::remove(record, ignored);
    return 0;
}
