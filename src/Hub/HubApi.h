#pragma once

// The model hub client: a plain value that names the download base, the access token, the
// endpoint and the offline switch, and whose methods list repositories, query file metadata,
// keep the local cache with its download records and bring repository snapshots into it.
//
// Every operation that talks to the network blocks the calling thread, takes a std::stop_token and
// ends with NetworkError (code cancelled) soon after a stop is requested. Every request also has a
// total deadline besides its idle timer, so a server that trickles or never answers cannot hold a
// caller for ever.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Hub/Config.h"
#include "Hub/Downloader.h"
#include "Hub/HttpClient.h"
#include "Hub/HubRepo.h"
#include "Hub/NetworkMonitor.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Progress.h"

namespace Hub {

// One glob pattern or a list of them.
class Globs {
public:
    Globs() = default;
    Globs(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}
    Globs(std::initializer_list<std::string> patterns) : patterns_(patterns) {}
    Globs(const std::string& pattern) : patterns_{pattern} {}
    Globs(const char* pattern) : patterns_{std::string(pattern)} {}
    const std::vector<std::string>& patterns() const { return patterns_; }

private:
    std::vector<std::string> patterns_;
};

// The paths of `names` that `glob` matches (fnmatch without flags: "*" also crosses "/"), in
// their order.
std::vector<std::string> matching(const std::vector<std::string>& names, const std::string& glob);

class HubApi {
public:
    enum class EnvironmentErrorKind {
        invalidMetadataError,
        offlineModeError,
        fileIntegrityError,
        fileWriteError
    };

    // Errors of the local cache and of the offline mode.
    class EnvironmentError : public Platform::CaseError<EnvironmentErrorKind> {
    public:
        EnvironmentError(EnvironmentErrorKind kind, std::string message);
        const std::string& message() const { return message_; }
        static std::string descriptionPrefix(EnvironmentErrorKind kind);

    private:
        std::string message_;
    };

    struct CasFileData {
        std::string fileHash;
        std::string refreshRoute;
        bool operator==(const CasFileData&) const = default;
    };

    // What a HEAD request tells about one file.
    struct FileMetadata {
        std::optional<std::string> commitHash;
        std::optional<std::string> etag;
        std::string location;
        std::optional<std::int64_t> size;
        std::optional<CasFileData> casFileData;
    };

    // A download record as read from its ".metadata" file.
    struct LocalDownloadFileMetadata {
        std::string commitHash;
        std::string etag;
        std::string filename;
        double timestamp = 0; // seconds since 1970-01-01 00:00:00 UTC
    };

    using NetworkMonitor = Hub::NetworkMonitor;
    using NetworkStateActor = Hub::NetworkStateActor;
    using ProgressHandler = std::function<void(const Platform::Progress&)>;
    // Also receives the transfer speed in bytes per second, when the current transfer knows it.
    using ProgressSpeedHandler = std::function<void(const Platform::Progress&, std::optional<double>)>;
    using FileProgressHandler = std::function<void(double fraction, std::optional<double> speed)>;

    class HubFileDownloader;

    // The https address of the public model hub, used when HUB_ENDPOINT is not set.
    static const std::string defaultEndpoint;
    static constexpr const char* sha256PatternText = "^[0-9a-f]{64}$";
    static constexpr const char* commitHashPatternText = "^[0-9a-f]{40}$";

    // An absent argument takes its default: the download base $HOME/Documents/modelhub, the token
    // from the environment and the token files, the endpoint from HUB_ENDPOINT or the public hub.
    // A given argument is used as it is, even an empty token or endpoint.
    explicit HubApi(std::optional<std::filesystem::path> downloadBase = std::nullopt,
                    std::optional<std::string> hubToken = std::nullopt,
                    std::optional<std::string> endpoint = std::nullopt, bool useBackgroundSession = false,
                    std::optional<bool> useOfflineMode = std::nullopt);

    // The default client, built on first use with every argument absent.
    static const HubApi& shared();

    // The first non-empty token of HUB_TOKEN, MODEL_HUB_TOKEN, the file named by HUB_TOKEN_PATH,
    // $HUB_HOME/token, ~/.cache/modelhub/token and ~/.modelhub/token. File contents lose
    // surrounding white space and line breaks.
    static std::optional<std::string> hubTokenFromEnv();
    // HUB_ENDPOINT as it is (also when empty), else the public hub.
    static std::string hubEndpointFromEnv();
    // $HOME/Documents/modelhub.
    static std::filesystem::path defaultDownloadBase();

    const std::filesystem::path& downloadBase() const { return downloadBase_; }
    const std::optional<std::string>& hubToken() const { return hubToken_; }
    const std::string& endpoint() const { return endpoint_; }
    bool useBackgroundSession() const { return useBackgroundSession_; }
    std::optional<bool> useOfflineMode() const { return useOfflineMode_; }
    NetworkMonitor& networkMonitor() const { return *networkMonitor_; }
    const std::string& sha256Pattern() const { return sha256Pattern_; }
    const std::string& commitHashPattern() const { return commitHashPattern_; }

    // --- Listing and requests ---

    // The files of a revision that match any of the globs (every file, in listing order, when
    // there is no glob; otherwise each match once, in no fixed order).
    std::vector<std::string> getFilenames(const Repo& repo, const std::string& revision,
                                          const Globs& globs = {}, std::stop_token stop = {}) const;
    std::vector<std::string> getFilenames(const std::string& repoId,
                                          const Globs& globs) const; // a model repository, "main"

    // GET with the client's token; the whole body (at most `maxBodySize` bytes) and the response.
    // Statuses outside 200 to 299 and transport failures, a longer body among them, become
    // HubClientError naming the address.
    std::pair<std::string, HttpResponse> httpGet(const std::string& url, std::stop_token stop = {},
                                                 std::size_t maxBodySize = 64u << 20) const;
    Config whoami(std::stop_token stop = {}) const;
    Config configuration(const std::filesystem::path& fileURL) const;
    Config configuration(const std::string& path, const Repo& repo) const;

    // --- Local cache ---

    std::filesystem::path localRepoLocation(const Repo& repo) const;
    // Absent when there is no record; a corrupt record is logged, removed and treated as absent.
    std::optional<LocalDownloadFileMetadata>
    readDownloadMetadata(const std::filesystem::path& metadataPath) const;
    void writeDownloadMetadata(const std::string& commitHash, const std::string& etag,
                               const std::filesystem::path& metadataPath) const;
    // SHA-256 of the file as 64 lower-case hexadecimal digits; a read error is thrown.
    std::string computeFileHash(const std::filesystem::path& file) const;
    static bool isValidHash(const std::string& hash, const std::string& pattern);
    // Regular files below `folder` that neither are nor lie inside a hidden (dot) entry.
    static std::vector<std::filesystem::path> getFileUrls(const std::filesystem::path& folder);

    // --- File metadata ---

    // HEAD with the client's token. Only relative redirects are followed (and stay HEAD); any
    // other redirect answer is returned.
    HttpResponse httpHead(const std::string& url, std::stop_token stop = {}) const;
    FileMetadata getFileMetadata(const std::string& url, std::stop_token stop = {}) const;
    std::vector<FileMetadata> getFileMetadata(const Repo& repo, const std::string& revision,
                                              const Globs& globs, std::stop_token stop = {}) const;
    std::vector<FileMetadata> getFileMetadata(const Repo& repo, const Globs& globs) const;          // "main"
    std::vector<FileMetadata> getFileMetadata(const std::string& repoId, const Globs& globs) const; // "main"
    static std::optional<std::string> normalizeEtag(const std::optional<std::string>& etag);
    static std::optional<CasFileData>
    parseCasFileDataFromResponse(const HttpResponse* response, const std::optional<std::string>& endpoint);
    // The URL of the "Link" header entry with that relation.
    static std::optional<std::string> getLinkURL(const HttpResponse& response, const std::string& relation);

    // --- Snapshots ---

    // Brings every file of the revision that matches the globs into the cache (online), or checks
    // the cached copy (offline), and returns the repository's local folder. A listing whose names
    // cannot all be stored (one leaving the repository folder, or one name both a file and the
    // folder of another) fails before anything is written; a failure of the file system is a
    // HubClientError (fileSystemError) naming the file.
    std::filesystem::path snapshot(const Repo& repo, const std::string& revision, const Globs& globs = {},
                                   const ProgressHandler& progressHandler = {},
                                   std::stop_token stop = {}) const;
    std::filesystem::path snapshot(const Repo& repo, const std::string& revision, const Globs& globs,
                                   const ProgressSpeedHandler& progressHandler,
                                   std::stop_token stop = {}) const;
    std::filesystem::path snapshot(const std::string& repoId, const std::string& revision,
                                   const Globs& globs = {}, const ProgressHandler& progressHandler = {},
                                   std::stop_token stop = {}) const;
    std::filesystem::path snapshot(const std::string& repoId, const std::string& revision, const Globs& globs,
                                   const ProgressSpeedHandler& progressHandler,
                                   std::stop_token stop = {}) const;

    // The most bytes each named file (by its path in the repository) may have.
    using FileSizeLimits = std::map<std::string, std::uint64_t>;
    // The same snapshot for a caller that has checked the files' sizes (against a bound, or the
    // free disk space): a file the hub now gives as larger is refused before any of its content is
    // asked for, a file not named before anything is fetched, and no transfer runs past its size.
    std::filesystem::path snapshot(const Repo& repo, const std::string& revision, const Globs& globs,
                                   const FileSizeLimits& limits, const ProgressHandler& progressHandler = {},
                                   std::stop_token stop = {}) const;

    // The address of a file of a repository: {endpoint}/[datasets/|spaces/]{id}/resolve/{revision}/{path}.
    static std::string resolveURL(const std::string& endpoint, const Repo& repo, const std::string& revision,
                                  const std::string& relativeFilename = {});

    // Seconds a listing or account request, and a metadata request, may take as a whole (each
    // also fails after 60 s without any byte).
    static constexpr double getRequestDeadline = 300;
    static constexpr double headRequestDeadline = 120;

    // A file's download record: {metadata folder}/{relative path}.metadata, or, when that name
    // would exceed the file system's 255 bytes, a name made from the digest of the file's name.
    static std::filesystem::path recordPath(const std::filesystem::path& repoMetadataDestination,
                                            const std::string& relativeFilename);

private:
    std::filesystem::path snapshotImpl(const Repo& repo, const std::string& revision, const Globs& globs,
                                       const ProgressSpeedHandler& progressHandler, std::stop_token stop,
                                       const FileSizeLimits* limits = nullptr) const;
    std::filesystem::path snapshotUnmapped(const Repo& repo, const std::string& revision, const Globs& globs,
                                           const ProgressSpeedHandler& progressHandler, std::stop_token stop,
                                           const FileSizeLimits* limits) const;

    std::filesystem::path downloadBase_;
    std::optional<std::string> hubToken_;
    std::string endpoint_;
    bool useBackgroundSession_ = false;
    std::optional<bool> useOfflineMode_;
    std::shared_ptr<NetworkMonitor> networkMonitor_;
    std::string sha256Pattern_ = sha256PatternText;
    std::string commitHashPattern_ = commitHashPatternText;
};

// The one-file job of a snapshot: makes sure the cache holds the server's current content of one
// repository file and that its record says so, transferring as little as possible.
class HubApi::HubFileDownloader {
public:
    HubFileDownloader(HubApi hub, Repo repo, std::string revision, std::filesystem::path repoDestination,
                      std::filesystem::path repoMetadataDestination, std::string relativeFilename,
                      std::optional<std::string> hubToken, std::optional<std::string> endpoint,
                      bool backgroundSession);

    std::string source() const;
    bool downloaded() const;
    std::filesystem::path destination() const;
    std::filesystem::path metadataPath() const;
    // The partial file of the content with that etag: beside the record, named after the file and
    // the etag, or after a digest of both when that name would not fit the file system.
    std::filesystem::path incompletePath(const std::string& etag) const;
    // The lock file that keeps two writers of this file apart, likewise always of a legal length.
    std::filesystem::path lockPath() const;
    void prepareCacheDestination(const std::filesystem::path& incompleteDestination) const;
    // The most bytes the file may have: larger metadata is refused before any content is asked for.
    void limitSize(std::uint64_t bytes) { maximumSize_ = bytes; }
    // A folder where a new revision has this file: removed with the records of its files when every
    // file in it is one the cache recorded; otherwise a filesystem_error naming what is in the way.
    void clearRecordedFolder() const;

    // Returns the destination. The handler is called during a transfer with each reported fraction
    // and speed. A requested stop cancels the metadata request or the transfer and throws
    // NetworkError (cancelled); the record is written only after the content is complete. A failure
    // of the file system is a HubClientError (fileSystemError) naming the file.
    std::filesystem::path download(const FileProgressHandler& progressHandler = {},
                                   std::stop_token stop = {}) const;

private:
    std::filesystem::path fetch(const FileProgressHandler& progressHandler, std::stop_token stop) const;

    HubApi hub_;
    Repo repo_;
    std::string revision_;
    std::filesystem::path repoDestination_;
    std::filesystem::path repoMetadataDestination_;
    std::string relativeFilename_;
    std::optional<std::string> hubToken_;
    std::optional<std::string> endpoint_;
    bool backgroundSession_;
    std::optional<std::uint64_t> maximumSize_;
};

// True when `name` is a relative path whose segments are all plain names, so it can only ever
// name a place inside the folder it is appended to.
bool isSafeRelativePath(const std::string& name);

} // namespace Hub
