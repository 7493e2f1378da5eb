#pragma once

// A model hub on loopback for the tests: 127.0.0.1 serves listings, HEAD metadata and content of
// the fixture repositories found below a folder; 127.0.0.2 is the content host that large files
// redirect to. Faults can be switched on, and every request is logged.
//
// Fixture layout: {root}/{models|datasets|spaces}/{owner}/{name}/{files...}. Files of at least
// `lfsThreshold` bytes are served like large files of the hub: HEAD answers 302 to the content
// host with X-Linked-Etag (the SHA-256 of the content) and X-Linked-Size; smaller files answer 200
// with a 40-digit ETag and Content-Length.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace HubTest {

struct LoggedRequest {
    std::string host; // "hub" or "content"
    std::string method;
    std::string target;                         // as sent, percent-encoded
    std::map<std::string, std::string> headers; // names in lower case

    std::optional<std::string> header(const std::string& lowerCaseName) const {
        auto found = headers.find(lowerCaseName);
        if (found == headers.end()) return std::nullopt;
        return found->second;
    }
    // A GET that asks for file content (on either host).
    bool isContentGet() const {
        return method == "GET" &&
               (target.find("/resolve/") != std::string::npos || target.rfind("/content/", 0) == 0);
    }
};

struct Faults {
    // Content answers close the connection after this many body bytes, for the next `dropCount`
    // content answers.
    std::optional<std::size_t> dropAfterBytes;
    int dropCount = 0;
    // Content answers pause after this many body bytes for `stallFor` (the server's stop or
    // clearFaults() ends it sooner).
    std::optional<std::size_t> stallAfterBytes;
    std::chrono::milliseconds stallFor{0};
    // Content answers are 200 with the whole body whatever the Range header says.
    bool ignoreRange = false;
    // A status answered (without body) for a kind of request: "listing", "head", "content",
    // "whoami".
    std::map<std::string, int> statusFor;
    // Names added to every listing.
    std::vector<std::string> extraSiblings;
    // Replaces the listing body when set.
    std::optional<std::string> listingBody;
    // Etag sent for a file path instead of the computed one (verbatim, quotes included).
    std::map<std::string, std::string> etagOverride;
    bool omitCommit = false;
    // Old repository id -> new id: resolve requests of the old id answer 307 with a relative
    // Location on the new id.
    std::map<std::string, std::string> movedRepos;
    // Content answers carry no Content-Length and go on after the file with filler bytes until
    // the client hangs up (at most 1 GiB).
    bool endlessBody = false;
    // HEAD requests of a file path (relative to the repository) answer 307 with this Location.
    std::map<std::string, std::string> headRedirect;
    // The listing body goes out one byte every 200 ms, for at most this long; then the connection
    // is closed.
    std::chrono::milliseconds listingTrickleFor{0};
    // HEAD requests get no answer at all; the connection is closed after this long.
    std::chrono::milliseconds silentHeadFor{0};
    // Kinds of request ("listing", "head", "content") answered 302 with their own address.
    std::set<std::string> redirectLoops;
    // HEAD answers give this size for a file path (relative to the repository) instead of its own;
    // the content stays the file's own.
    std::map<std::string, std::uint64_t> headSize;
    // Files of every repository besides the fixture files (relative path -> content), listed and
    // served like small files, for names that no fixture folder can hold.
    std::map<std::string, std::string> virtualFiles;
};

// Sets an environment variable for its lifetime, restoring the previous value afterwards.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, std::optional<std::string> value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// While a server lives, the hub client's network monitor never declares the process offline (nor
// the programs it starts, which inherit the setting): the server on loopback is all the network a
// test needs, also on a machine whose only interface is the loopback.
class TestHubServer {
public:
    explicit TestHubServer(std::filesystem::path root);
    ~TestHubServer();
    TestHubServer(const TestHubServer&) = delete;
    TestHubServer& operator=(const TestHubServer&) = delete;

    std::string endpoint() const;      // http://127.0.0.1:<port>
    std::string contentOrigin() const; // http://127.0.0.2:<port>
    const std::filesystem::path& root() const { return root_; }

    // The commit that "main" resolves to for a repository (by id); a fixed default until set.
    std::string commit(const std::string& repoId) const;
    void setCommit(const std::string& repoId, const std::string& commit);
    // Extra revision names that resolve like "main".
    void addRevision(const std::string& revision);
    void setLfsThreshold(std::uint64_t bytes);
    // Repositories answering 401 unless the request carries "Bearer <token>".
    void setPrivate(const std::string& repoId, const std::string& token);
    // The token that whoami accepts.
    void setAccountToken(const std::string& token);

    void configure(const std::function<void(Faults&)>& change);
    void clearFaults();

    std::vector<LoggedRequest> requests() const;
    void clearLog();
    // Body bytes sent in content answers so far.
    std::uint64_t contentBytesSent() const { return contentBytesSent_; }

    static std::string sha256Hex(const std::filesystem::path& file);
    static std::string digestOf(const std::string& content);

private:
    struct Listener {
        int fd = -1;
        int port = 0;
        std::string address;
        std::string label;
        std::thread thread;
    };

    void startListener(Listener& listener, const std::string& address, const std::string& label);
    void acceptLoop(Listener* listener);
    void serveConnection(int fd, std::string label);
    bool sleepUnlessStopped(std::chrono::milliseconds duration);
    // A stall: false once the server stops; cleared faults end it early.
    bool stallUnlessCleared(std::chrono::milliseconds duration);
    std::string cachedDigest(const std::filesystem::path& file) const;

    std::filesystem::path root_;
    ScopedEnvironment onlineVariable_{"CI_DISABLE_NETWORK_MONITOR", "1"};
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    std::atomic<bool> stopping_{false};
    Listener hub_;
    Listener content_;
    std::vector<std::thread> connections_;
    std::atomic<std::uint64_t> contentBytesSent_{0};
    std::set<int> openConnections_;
    std::vector<LoggedRequest> log_;
    Faults faults_;
    std::map<std::string, std::string> commits_;
    std::set<std::string> revisions_{"main"};
    std::uint64_t lfsThreshold_ = 8u << 20;
    std::map<std::string, std::string> privateRepos_;
    std::string accountToken_ = "account-token";
    mutable std::map<std::string, std::string> digestCache_;
};

// Writes `size` bytes of content determined by `seed` to `path`, creating folders.
void writePatternFile(const std::filesystem::path& path, std::uint64_t size, unsigned seed);
void writeTextFile(const std::filesystem::path& path, const std::string& text);
std::string readFile(const std::filesystem::path& path);

// A temporary folder removed at destruction.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace HubTest
