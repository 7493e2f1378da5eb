/*
 * Runs a small HTTP/1.1 hub on loopback sockets for tests, with helpers for fixture files,
 * temporary folders and environment variables. Two listeners share one handler: the hub address
 * answers API and file requests, and it redirects files at or above the LFS threshold to the
 * content address, which finds them by SHA-256. Each connection gets its own thread, which reads
 * one request, logs it, copies settings and faults under mutex_, builds a Response and sends it.
 * Tests can change settings and faults through the locking setters while the server runs.
 */
#include "Hub/HubTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace HubTest {

namespace {

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Undoes percent encoding. An escape counts only with two hex digits after it: "%2F" becomes "/",
// while "%zz" or a cut-off "%4" is copied as it stands. A plus sign stays a plus sign.
std::string decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits at "/" and decodes each segment on its own, so an encoded "/" stays inside its segment.
std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> parts;
    // Starts past the leading slash. The loop uses <= so that a trailing slash yields an empty
    // last segment: "/a/" gives "a" and "".
    std::size_t start = 1;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        parts.push_back(
            decode(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start)));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // Without MSG_NOSIGNAL, a client that hangs up early would raise SIGPIPE, which by default
        // ends the whole test process.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

std::string statusText(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 302:
        return "Found";
    case 307:
        return "Temporary Redirect";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

std::string jsonEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
            out += buffer;
        } else {
            out += c;
        }
    }
    return out;
}

// The answer is decided in full before a byte is sent. The payload comes from `body` or, when
// streamsFile is set, from a slice of `file`.
struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body; // when no file is streamed
    fs::path file;    // streamed from `offset` for `length` bytes
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool streamsFile = false;
    bool headOnly = false;
};

} // namespace

// Both listeners are bound when the constructor returns, so endpoint() can be used at once. The
// two loopback addresses make the LFS redirect cross hosts, and the label shows in the log which
// one was asked.
TestHubServer::TestHubServer(fs::path root) : root_(std::move(root)) {
    startListener(hub_, "127.0.0.1", "hub");
    startListener(content_, "127.0.0.2", "content");
}

// The order matters. Setting stopping_ lets sleeping and stalled answers give up, and shutting
// down the listening sockets makes the blocked accept calls return. Once the accept threads are
// joined, no connection can be added, so the remaining ones can be cut and joined.
TestHubServer::~TestHubServer() {
    stopping_ = true;
    stopped_.notify_all();
    for (Listener* listener : {&hub_, &content_}) {
        if (listener->fd >= 0) ::shutdown(listener->fd, SHUT_RDWR);
    }
    for (Listener* listener : {&hub_, &content_}) {
        if (listener->thread.joinable()) listener->thread.join();
        if (listener->fd >= 0) ::close(listener->fd);
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (int fd : openConnections_) ::shutdown(fd, SHUT_RDWR);
        // The threads are moved out so that they can be joined without the lock. Each of them
        // needs it in finish() before it can end, so joining under mutex_ would deadlock.
        threads.swap(connections_);
    }
    for (auto& thread : threads) thread.join();
}

// Binds one address, records its port and starts the accept thread. The thread comes last because
// acceptLoop reads fd and label. The captured reference stays valid because the listeners are
// members and the destructor joins their threads.
void TestHubServer::startListener(Listener& listener, const std::string& address, const std::string& label) {
    listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener.fd < 0) throw std::runtime_error("socket failed");
    int yes = 1;
    ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port, so several servers can run side by side;
    // getsockname reads back the choice.
    socketAddress.sin_port = 0;
    ::inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr);
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&socketAddress), sizeof(socketAddress)) != 0)
        throw std::runtime_error("bind to " + address + " failed");
    if (::listen(listener.fd, 64) != 0) throw std::runtime_error("listen failed");
    socklen_t length = sizeof(socketAddress);
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&socketAddress), &length);
    listener.port = ntohs(socketAddress.sin_port);
    listener.address = address;
    listener.label = label;
    listener.thread = std::thread([this, &listener] { acceptLoop(&listener); });
}

void TestHubServer::acceptLoop(Listener* listener) {
    while (!stopping_) {
        const int fd = ::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        std::lock_guard lock(mutex_);
        // The server may have begun to stop while accept4 was returning; such a connection is
        // closed without starting a thread.
        if (stopping_) {
            ::close(fd);
            return;
        }
        openConnections_.insert(fd);
        connections_.emplace_back([this, fd, label = listener->label] { serveConnection(fd, label); });
    }
}

std::string TestHubServer::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(hub_.port);
}
std::string TestHubServer::contentOrigin() const {
    return "http://127.0.0.2:" + std::to_string(content_.port);
}

// A repository without a set commit reports forty letters a, so tests need not set one. The method
// locks mutex_ itself, so serveConnection calls it only while not holding that lock.
std::string TestHubServer::commit(const std::string& repoId) const {
    std::lock_guard lock(mutex_);
    auto found = commits_.find(repoId);
    if (found != commits_.end()) return found->second;
    return std::string(40, 'a');
}

// The previous commit id gives 404 from now on unless addRevision has registered it. The key is
// owner and name without the type, so a model and a dataset with the same id share a commit.
void TestHubServer::setCommit(const std::string& repoId, const std::string& commit) {
    std::lock_guard lock(mutex_);
    commits_[repoId] = commit;
}

void TestHubServer::addRevision(const std::string& revision) {
    std::lock_guard lock(mutex_);
    revisions_.insert(revision);
}

// A file of exactly this size already counts as large; with 0, even an empty fixture file is
// redirected.
void TestHubServer::setLfsThreshold(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    lfsThreshold_ = bytes;
}

// Listing and file requests for this repository now need "Bearer " plus this token and otherwise
// get 401, unless a fault answers first. The content host does not ask for it.
void TestHubServer::setPrivate(const std::string& repoId, const std::string& token) {
    std::lock_guard lock(mutex_);
    privateRepos_[repoId] = token;
}

void TestHubServer::setAccountToken(const std::string& token) {
    std::lock_guard lock(mutex_);
    accountToken_ = token;
}

// The change runs under mutex_, so a request copies the faults either before or after the whole
// edit, not halfway through.
void TestHubServer::configure(const std::function<void(Faults&)>& change) {
    std::lock_guard lock(mutex_);
    change(faults_);
}

void TestHubServer::clearFaults() {
    {
        std::lock_guard lock(mutex_);
        faults_ = Faults{};
    }
    // A stalled answer goes on at once.
    stopped_.notify_all();
}

std::vector<LoggedRequest> TestHubServer::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

void TestHubServer::clearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

// Reads in blocks of 1 MiB, so a large fixture need not fit in memory. The last read may come up
// short and set the fail state, but its gcount() bytes still belong in the digest.
std::string TestHubServer::sha256Hex(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::vector<char> block(1 << 20);
    while (stream) {
        stream.read(block.data(), static_cast<std::streamsize>(block.size()));
        if (stream.gcount() > 0)
            EVP_DigestUpdate(context, block.data(), static_cast<std::size_t>(stream.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    std::string out;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
        out += pair;
    }
    return out;
}

std::string TestHubServer::digestOf(const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
        out += pair;
    }
    return out;
}

// The key holds path, size and write time, so a fixture rewritten with a new size or time is
// hashed again, while repeated requests for an unchanged file are not.
std::string TestHubServer::cachedDigest(const fs::path& file) const {
    const std::string key = file.string() + "|" + std::to_string(fs::file_size(file)) + "|" +
                            std::to_string(fs::last_write_time(file).time_since_epoch().count());
    {
        std::lock_guard lock(mutex_);
        auto found = digestCache_.find(key);
        if (found != digestCache_.end()) return found->second;
    }
    // Hashing runs without the lock so that other connections are not held up. Two threads may
    // hash the same file, and both then store the same value.
    std::string digest = sha256Hex(file);
    std::lock_guard lock(mutex_);
    digestCache_[key] = digest;
    return digest;
}

// Returns true when the full time has passed and false when the server is stopping; wait_for
// returns the value of its condition, hence the negation.
bool TestHubServer::sleepUnlessStopped(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !stopped_.wait_for(lock, duration, [&] { return stopping_.load(); });
}

// Unlike sleepUnlessStopped, this also wakes when clearFaults empties stallAfterBytes. It reads
// the shared faults_, because the request's own copy would not show that change. The result is
// true after the full time and after clearing, so the transfer goes on; false means the server is
// stopping.
bool TestHubServer::stallUnlessCleared(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    stopped_.wait_for(lock, duration, [&] { return stopping_.load() || !faults_.stallAfterBytes; });
    return !stopping_;
}

// Handles one request and then closes, as the Connection: close header announces. The function
// owns fd and must call finish() before it returns, or the descriptor stays open and registered.
void TestHubServer::serveConnection(int fd, std::string label) {
    // Erasing and closing happen under one lock. Otherwise the destructor could shut down a
    // descriptor number that the system has already given to another socket.
    auto finish = [&] {
        std::lock_guard lock(mutex_);
        openConnections_.erase(fd);
        ::close(fd);
    };
    // Read the request head.
    std::string head;
    char buffer[4096];
    // The head may arrive in several pieces, so reading goes on until the blank line. The 64 KiB
    // limit ends the loop for a head without one.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            finish();
            return;
        }
        head.append(buffer, static_cast<std::size_t>(got));
    }
    LoggedRequest request;
    request.host = label;
    {
        std::istringstream lines(head.substr(0, head.find("\r\n\r\n")));
        std::string line;
        std::getline(lines, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream first(line);
        first >> request.method >> request.target;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(value.begin());
            request.headers[lower(line.substr(0, colon))] = value;
        }
    }

    // The copy gives the request one consistent set of faults and lets the slow sending run
    // without the lock. Later changes do not reach an answer in progress, except for the drop
    // count and a cleared stall, which are read from faults_ again.
    Faults faults;
    std::uint64_t lfsThreshold = 0;
    std::map<std::string, std::string> privateRepos;
    std::string accountToken;
    std::set<std::string> revisions;
    {
        std::lock_guard lock(mutex_);
        // Logged before a fault is applied, so tests also see requests that are refused or left
        // without an answer.
        log_.push_back(request);
        faults = faults_;
        lfsThreshold = lfsThreshold_;
        privateRepos = privateRepos_;
        accountToken = accountToken_;
        revisions = revisions_;
    }

    Response response;
    response.headOnly = request.method == "HEAD";
    std::string path = request.target;
    if (const auto question = path.find('?'); question != std::string::npos) path = path.substr(0, question);
    const auto parts = segments(path);
    const auto authorization = request.header("authorization");

    // Starts from an empty Response, which drops headers gathered so far, so the HEAD flag has to
    // be set again.
    auto fail = [&](int status) {
        response = Response{};
        response.headOnly = request.method == "HEAD";
        response.status = status;
    };
    // A repository without an entry is public. A missing header is an empty optional, which never
    // equals the expected string, so it is refused.
    auto authorized = [&](const std::string& repoId) {
        auto found = privateRepos.find(repoId);
        return found == privateRepos.end() || authorization == "Bearer " + found->second;
    };

    bool isContent = false;
    // What a HEAD answer says of the file's length, where a fault makes it lie.
    std::optional<std::uint64_t> announcedLength;
    // Streams a file from the offset a Range header asks for. Only the start is used, and the
    // answer runs to the end of the file: for 100 bytes and "bytes=40-" it is 206 with "bytes
    // 40-99/100" and a length of 60. A start at or past the end gives 416 with the size. With
    // ignoreRange the whole file goes out with status 200.
    auto serveFile = [&](const fs::path& file) {
        isContent = true;
        const std::uint64_t size = fs::file_size(file);
        std::uint64_t start = 0;
        const auto range = request.header("range");
        if (range && !faults.ignoreRange && range->rfind("bytes=", 0) == 0) {
            start = std::strtoull(range->c_str() + 6, nullptr, 10);
            if (start >= size) {
                response.status = 416;
                response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
                return;
            }
            response.status = 206;
            response.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                               std::to_string(size - 1) + "/" +
                                                               std::to_string(size));
        }
        response.streamsFile = true;
        response.file = file;
        response.offset = start;
        response.length = size - start;
    };

    const bool onHub = label == "hub";
    if (onHub && parts.size() == 2 && parts[0] == "api" && parts[1] == "whoami-v2") {
        if (faults.statusFor.count("whoami")) {
            fail(faults.statusFor["whoami"]);
        } else if (authorization != "Bearer " + accountToken) {
            fail(401);
        } else {
            response.body = "{\"name\":\"tester\",\"type\":\"user\"}";
            response.headers.emplace_back("Content-Type", "application/json");
        }
    } else if (onHub && parts.size() == 6 && parts[0] == "api" && parts[4] == "revision") {
        const std::string repoId = parts[2] + "/" + parts[3];
        const fs::path folder = root_ / parts[1] / parts[2] / parts[3];
        // Location repeats the request's own target, so a client that follows it gets the same
        // redirect again.
        if (faults.redirectLoops.count("listing")) {
            response.status = 302;
            response.headers.emplace_back("Location", request.target);
        } else if (faults.statusFor.count("listing")) {
            fail(faults.statusFor["listing"]);
        } else if (!authorized(repoId)) {
            fail(401);
        } else if (!fs::is_directory(folder) || (!revisions.count(parts[5]) && parts[5] != commit(repoId))) {
            fail(404);
        } else if (faults.listingBody) {
            response.body = *faults.listingBody;
        } else {
            std::vector<std::string> names;
            for (const auto& entry : fs::recursive_directory_iterator(folder)) {
                if (entry.is_regular_file())
                    names.push_back(entry.path().lexically_relative(folder).generic_string());
            }
            for (const auto& [name, content] : faults.virtualFiles) names.push_back(name);
            // The directory walk has no fixed order, so sorting makes the listing repeatable. The
            // extraSiblings are added after the sort and keep their given order, whether or not
            // such files exist.
            std::sort(names.begin(), names.end());
            names.insert(names.end(), faults.extraSiblings.begin(), faults.extraSiblings.end());
            response.body = "{\"id\":\"" + jsonEscape(repoId) + "\",\"siblings\":[";
            for (std::size_t i = 0; i < names.size(); ++i) {
                response.body +=
                    (i ? "," : "") + std::string("{\"rfilename\":\"") + jsonEscape(names[i]) + "\"}";
            }
            response.body += "]}";
        }
        response.headers.emplace_back("Content-Type", "application/json");
    } else if (!onHub && parts.size() == 2 && parts[0] == "content") {
        // Content host: /content/{sha256}; the file is looked up among the fixtures.
        std::optional<fs::path> match;
        // Finds the file by comparing fixture digests. Files below the threshold are skipped,
        // because the hub serves those itself and does not link here.
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            if (!entry.is_regular_file() || entry.file_size() < lfsThreshold) continue;
            const std::string digest = cachedDigest(entry.path());
            if (digest == parts[1]) {
                match = entry.path();
                break;
            }
        }
        if (faults.statusFor.count("content")) {
            fail(faults.statusFor["content"]);
        } else if (!match) {
            fail(404);
        } else {
            serveFile(*match);
        }
    } else if (onHub) {
        // Resolve: [/datasets|/spaces]/{owner}/{name}/resolve/{revision}/{path...}
        std::size_t index = 0;
        std::string type = "models";
        if (!parts.empty() && (parts[0] == "datasets" || parts[0] == "spaces")) {
            type = parts[0];
            index = 1;
        }
        // After the optional type prefix come owner, name, "resolve", revision and at least one
        // path segment. /datasets/acme/tiny/resolve/main/a/b.txt has index 1 and gives a/b.txt as
        // relative.
        if (parts.size() < index + 5 || parts[index + 2] != "resolve") {
            fail(404);
        } else {
            const std::string repoId = parts[index] + "/" + parts[index + 1];
            const std::string revision = parts[index + 3];
            std::string relative;
            for (std::size_t i = index + 4; i < parts.size(); ++i)
                relative += (relative.empty() ? "" : "/") + parts[i];
            const fs::path file = root_ / type / parts[index] / parts[index + 1] / relative;
            const std::string repoCommit = commit(repoId);
            auto moved = faults.movedRepos.find(repoId);
            const auto headMoved = faults.headRedirect.find(relative);
            const auto virtualFile = faults.virtualFiles.find(relative);
            // The order of these checks decides which fault wins: redirects first, then forced
            // statuses, then the token check, and only then the file. A private repository
            // therefore answers 401 without its token even for a file that does not exist.
            if (faults.redirectLoops.count(request.method == "HEAD" ? "head" : "content")) {
                response.status = 302;
                response.headers.emplace_back("Location", request.target);
            } else if (request.method == "HEAD" && headMoved != faults.headRedirect.end()) {
                response.status = 307;
                response.headers.emplace_back("Location", headMoved->second);
            } else if (moved != faults.movedRepos.end()) {
                response.status = 307;
                std::string target = path;
                target.replace(target.find(repoId), repoId.size(), moved->second);
                response.headers.emplace_back("Location", target);
            } else if (request.method == "HEAD" && faults.statusFor.count("head")) {
                fail(faults.statusFor["head"]);
            } else if (request.method == "GET" && faults.statusFor.count("content")) {
                fail(faults.statusFor["content"]);
            } else if (!authorized(repoId)) {
                fail(401);
            } else if (virtualFile != faults.virtualFiles.end()) {
                // A virtual file is sent whole from memory: a Range header is ignored, it is not
                // redirected whatever its size, and the revision is not checked.
                if (!faults.omitCommit) response.headers.emplace_back("X-Repo-Commit", repoCommit);
                response.headers.emplace_back("ETag",
                                              "\"" + digestOf(virtualFile->second).substr(0, 40) + "\"");
                response.body = virtualFile->second;
                isContent = true;
            } else if (relative.find("..") != std::string::npos || !fs::is_regular_file(file) ||
                       (!revisions.count(revision) && revision != repoCommit)) {
                fail(404);
            } else {
                const std::uint64_t size = fs::file_size(file);
                if (const auto told = faults.headSize.find(relative);
                    request.method == "HEAD" && told != faults.headSize.end())
                    announcedLength = told->second;
                if (!faults.omitCommit) response.headers.emplace_back("X-Repo-Commit", repoCommit);
                const auto overridden = faults.etagOverride.find(relative);
                // A large file gets a redirect whose X-Linked headers carry the ETag and size of
                // the real file, so a client can learn them without following it. A smaller file
                // is served here with the first 40 of its 64 digest digits as ETag, so the length
                // differs between the two kinds.
                if (size >= lfsThreshold) {
                    const std::string digest = cachedDigest(file);
                    response.status = 302;
                    response.headers.emplace_back("Location", contentOrigin() + "/content/" + digest);
                    response.headers.emplace_back("X-Linked-Etag", overridden != faults.etagOverride.end()
                                                                       ? overridden->second
                                                                       : "\"" + digest + "\"");
                    response.headers.emplace_back("X-Linked-Size",
                                                  std::to_string(announcedLength.value_or(size)));
                    response.body = "Found. Redirecting";
                } else {
                    const std::string etag = cachedDigest(file).substr(0, 40);
                    response.headers.emplace_back("ETag", overridden != faults.etagOverride.end()
                                                              ? overridden->second
                                                              : "\"" + etag + "\"");
                    serveFile(file);
                }
            }
        }
    } else {
        fail(404);
    }

    // The client gets no status line at all: the connection stays silent for the set time and is
    // then closed.
    if (request.method == "HEAD" && faults.silentHeadFor.count() > 0) {
        sleepUnlessStopped(faults.silentHeadFor);
        ::shutdown(fd, SHUT_RDWR);
        finish();
        return;
    }
    const bool trickle = request.target.rfind("/api/", 0) == 0 && faults.listingTrickleFor.count() > 0 &&
                         response.status == 200;

    // Write the answer.
    std::uint64_t contentLength = response.streamsFile ? response.length : response.body.size();
    // For a file served here the false size goes into Content-Length; for a redirected one it is
    // already in X-Linked-Size.
    if (announcedLength && response.streamsFile) contentLength = *announcedLength;
    std::string out =
        "HTTP/1.1 " + std::to_string(response.status) + " " + statusText(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    const bool endless = isContent && faults.endlessBody && !response.headOnly;
    if (!endless) out += "Content-Length: " + std::to_string(contentLength) + "\r\n";
    out += "Connection: close\r\n\r\n";
    bool ok = sendAll(fd, out.data(), out.size());
    if (ok && !response.headOnly) {
        std::optional<std::size_t> dropAfter;
        if (isContent && faults.dropAfterBytes) {
            // The count lives in the shared faults_ so that it goes down across connections: with
            // a dropCount of 2, two answers use it up and a later retry runs through.
            std::lock_guard lock(mutex_);
            if (faults_.dropCount > 0) {
                --faults_.dropCount;
                dropAfter = faults_.dropAfterBytes;
            }
        }
        bool stallPending = isContent && faults.stallAfterBytes.has_value();
        const std::uint64_t stallAt = faults.stallAfterBytes.value_or(0);
        if (response.streamsFile) {
            std::ifstream stream(response.file, std::ios::binary);
            stream.seekg(static_cast<std::streamoff>(response.offset));
            std::vector<char> chunk(1 << 18);
            std::uint64_t sent = 0;
            while (ok && sent < response.length && !stopping_) {
                std::uint64_t want = std::min<std::uint64_t>(chunk.size(), response.length - sent);
                // The client sees a transfer shorter than its Content-Length: of 1000 bytes with a
                // drop after 300, 300 are sent and the loop ends.
                if (dropAfter) {
                    if (sent >= *dropAfter) break;
                    want = std::min<std::uint64_t>(want, *dropAfter - sent);
                }
                if (stallPending && sent == stallAt) {
                    stallPending = false;
                    if (!stallUnlessCleared(faults.stallFor)) break;
                    continue;
                }
                // Shortens the chunk so that sent lands exactly on stallAt, or the equality test
                // above would miss it. For 300000 the chunks are 262144 and 37856 bytes.
                if (stallPending && sent < stallAt) want = std::min<std::uint64_t>(want, stallAt - sent);
                stream.read(chunk.data(), static_cast<std::streamsize>(want));
                const auto got = static_cast<std::size_t>(stream.gcount());
                // Without this the loop would spin if the file became shorter after its size was
                // taken.
                if (got == 0) break;
                ok = sendAll(fd, chunk.data(), got);
                sent += got;
                contentBytesSent_ += got;
            }
            if (endless) {
                std::fill(chunk.begin(), chunk.end(), 'z');
                // Up to 1 GiB of filler follows the real content, a bound that ends the thread
                // even if the client keeps reading.
                for (std::uint64_t extra = 0; ok && !stopping_ && extra < (1ull << 30);
                     extra += chunk.size()) {
                    ok = sendAll(fd, chunk.data(), chunk.size());
                    if (ok) contentBytesSent_ += chunk.size();
                }
            }
        } else if (trickle) {
            // One byte goes out every 200 ms, so data keeps arriving but very slowly: two seconds
            // send about ten bytes. If the time runs out first, the body stays shorter than its
            // Content-Length.
            const auto until = std::chrono::steady_clock::now() + faults.listingTrickleFor;
            for (std::size_t i = 0;
                 ok && i < response.body.size() && std::chrono::steady_clock::now() < until; ++i) {
                ok = sendAll(fd, response.body.data() + i, 1) &&
                     sleepUnlessStopped(std::chrono::milliseconds(200));
            }
        } else {
            ok = sendAll(fd, response.body.data(), response.body.size());
        }
    }
    ::shutdown(fd, SHUT_WR);
    // Let the client read everything before the socket goes away.
    while (::recv(fd, buffer, sizeof(buffer), 0) > 0) {
    }
    // The drain above ends when the client closes its side or the destructor shuts the socket
    // down. Closing with unread input could reset the connection and lose bytes still on their way
    // to the client.
    finish();
}

// The content depends on the seed alone, so a test can create the same file again, and a shorter
// file is a prefix of a longer one with the same seed. The generator relies on unsigned wrap at 32
// bits.
void writePatternFile(const fs::path& path, std::uint64_t size, unsigned seed) {
    fs::create_directories(path.parent_path());
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    std::uint32_t state = seed * 2654435761u + 1;
    std::uint64_t left = size;
    while (left > 0) {
        for (auto& c : block) {
            state = state * 1664525u + 1013904223u;
            // Takes the top byte because the low bits of such a generator repeat after a short
            // period.
            c = static_cast<char>(state >> 24);
        }
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        stream.write(block.data(), static_cast<std::streamsize>(take));
        left -= take;
    }
}

void writeTextFile(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << text;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string readFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

TemporaryFolder::TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "hubtest-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so pattern holds the real, unique name
    // afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    // The overload with an error code keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(path_, ignored);
}

// An empty optional removes the variable, which differs from setting it to an empty string. Nested
// scopes for one name must end in reverse order, or the wrong value is restored.
ScopedEnvironment::ScopedEnvironment(std::string name, std::optional<std::string> value)
    : name_(std::move(name)) {
    // The value is copied at once, since setenv and unsetenv may invalidate the pointer from
    // getenv.
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

} // namespace HubTest
