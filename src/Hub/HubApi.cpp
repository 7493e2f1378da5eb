/*
 * Talks to the model hub and keeps local copies of its repositories: it finds the token and
 * endpoint, lists files, reads their metadata and downloads what is not current. A snapshot first
 * lists the names and refuses the whole listing if one cannot be stored, then runs one
 * HubFileDownloader per name, in turn. Each job compares the server's commit hash, etag and size
 * with the local file and its record, and does the rest of its work under a lock for that file.
 * The record is written after the file is in place. In offline mode a snapshot checks the local
 * files against these records instead of asking the hub.
 */
#include "Hub/HubApi.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "Hub/YYJSONParser.h"
#include "Platform/Foundation/Utf8.h"

namespace fs = std::filesystem;

namespace Hub {

const std::string HubApi::defaultEndpoint = "https://huggingface.co";

namespace {

// An unset variable is absent while one set to nothing is an empty string, so callers that mind
// test for empty themselves. The value is copied because a later change of the environment may
// invalidate getenv's pointer.
std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

fs::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return fs::path(entry->pw_dir);
    return fs::path("/");
}

fs::path expandTilde(const std::string& path) {
    if (path == "~") return homeFolder();
    // Two characters are cut, not one: with its slash left on, "/x" would be an absolute path, and
    // the path operator would drop the home folder. Forms such as "~name/x" are not expanded.
    if (path.rfind("~/", 0) == 0) return homeFolder() / path.substr(2);
    return fs::path(path);
}

// Reads a whole file; absent when it is missing, unreadable or not UTF-8.
std::optional<std::string> readTextFile(const fs::path& path) {
    std::error_code error;
    // Links are followed, and the error_code overload turns a failed query into "absent" rather
    // than an exception.
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return std::nullopt;
    std::ostringstream content;
    content << stream.rdbuf();
    // Only a read error on the input counts. An empty file sets the fail bit of the output stream,
    // which is not tested, so it yields an empty text and not "absent".
    if (stream.bad()) return std::nullopt;
    std::string text = content.str();
    if (!Platform::Utf8::isValid(text)) return std::nullopt;
    return text;
}

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// A token that carries control characters inside cannot travel in a header field.
bool isUsableToken(const std::string& token) {
    // An empty token passes this test, so callers check for emptiness separately. Bytes from 0x80
    // up are accepted.
    return std::none_of(token.begin(), token.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

std::string lastPathComponent(const std::string& url) {
    std::string path = url;
    // With a parsed address the query and fragment are already gone; other text is treated as a
    // path. "/a/b%20c/" gives "b c": the trailing slash goes first, and decoding comes last so
    // that an encoded slash cannot split the name.
    if (const auto parts = parseUrl(url)) path = parts->path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    return percentDecode(slash == std::string::npos ? path : path.substr(slash + 1));
}

std::string encodeRepoId(const std::string& id) {
    // The slash stays, so an id of the form owner/name remains two path segments.
    return percentEncode(id, true);
}

// host[:port] of an address, for messages.
std::string hostOf(const std::string& url) {
    const auto parts = parseUrl(url);
    if (!parts) return url;
    return parts->host + (parts->port.empty() ? "" : ":" + parts->port);
}

// The repository file that an address of the form .../resolve/{revision}/{path} names; for any
// other address its last path segment.
std::string fileOfUrl(const std::string& url) {
    const auto parts = parseUrl(url);
    const std::string path = parts ? parts->path : url;
    if (const auto resolve = path.find("/resolve/"); resolve != std::string::npos) {
        // "/resolve/" is 9 characters long, so the search starts at the revision and finds the
        // slash that ends it. "/o/m/resolve/main/d/x.bin" gives "d/x.bin". This works because
        // resolveURL encodes slashes inside a revision as "%2F".
        const auto file = path.find('/', resolve + 9);
        if (file != std::string::npos && file + 1 < path.size()) return percentDecode(path.substr(file + 1));
    }
    return lastPathComponent(url);
}

std::string sha256Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The digest has 32 bytes, so the text is always 64 lower-case digits, the form isValidHash
    // accepts for SHA-256.
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// The longest file name (one path segment) the file systems in use accept, in bytes.
constexpr std::size_t maximumNameLength = 255;

// {folder}/{relative}{suffix}, unless its last segment would be too long for the file system: then
// that segment becomes the digest of the name it would have had, with the suffix's last extension,
// so every legal file name has its companion files.
fs::path companionPath(const fs::path& folder, const std::string& relative, const std::string& suffix) {
    // A name of 250 bytes with ".metadata" would have 259 bytes and not fit. It becomes 64 digest
    // digits plus ".metadata", 73 bytes in all.
    const fs::path full = folder / (relative + suffix);
    const std::string leaf = full.filename().string();
    if (leaf.size() <= maximumNameLength) return full;
    // For a suffix such as ".{etag}.incomplete" only ".incomplete" is kept as text. The etag is
    // still part of the digested name, so different versions keep different files.
    const auto dot = suffix.rfind('.');
    return full.parent_path() / (sha256Hex(leaf) + (dot == std::string::npos ? "" : suffix.substr(dot)));
}

// A file-system failure as the hub's own error, saying what was being done and with which file.
HubClientError fileSystemFailure(const std::string& what, const fs::filesystem_error& error) {
    return HubClientError::fileSystemError(Platform::Error(what + ": " + localizedDescription(error)),
                                           std::make_exception_ptr(error));
}

// A transport failure with what was asked of whom in front; a stop stays a plain cancellation.
NetworkError withContext(const NetworkError& error, const std::string& context) {
    if (error.code() == NetworkErrorCode::cancelled) return NetworkError::cancelled();
    return NetworkError(error.code(), context + " failed: " + error.what());
}

// The shortest text that reads back as the same double, always with a fractional part.
std::string timestampText(double seconds) {
    char buffer[64];
    // to_chars ignores the locale and writes no terminating zero, hence the construction from a
    // pointer range.
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), seconds);
    std::string text(buffer, result.ptr);
    // 5 would come out as "5" and becomes "5.0". Texts with an exponent, and "inf" or "nan"
    // (caught by the "n"), are left alone.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

void logMessage(const std::string& line) {
    std::cerr << line << std::endl;
}

// Byte ranges of line-break characters: LF, VT, FF, CR, NEL, LS, PS, each separately.
std::vector<std::string> splitAtLineBreaks(const std::string& text) {
    std::vector<std::string> pieces;
    std::string current;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t breakLength = 0;
        if (c >= 0x0A && c <= 0x0D) {
            breakLength = 1;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            breakLength = 2;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            breakLength = 3;
        }
        // CR LF counts as two breaks and leaves an empty piece between them. A break at the very
        // end gives a final empty piece, so a record of three terminated lines splits into four
        // pieces.
        if (breakLength) {
            pieces.push_back(std::move(current));
            current.clear();
            i += breakLength;
        } else {
            current += text[i];
            ++i;
        }
    }
    pieces.push_back(std::move(current));
    return pieces;
}

std::optional<std::int64_t> parseSize(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::string_view view(*text);
    bool negative = false;
    // from_chars does not accept a leading "+", so the sign is taken off by hand.
    if (view.front() == '+' || view.front() == '-') {
        negative = view.front() == '-';
        view.remove_prefix(1);
    }
    if (view.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    // The whole text has to be a number: "12" gives 12, while "12a" and a value too large for 64
    // bits give nothing.
    if (error != std::errc() || end != view.data() + view.size()) return std::nullopt;
    return negative ? -value : value;
}

std::string stripSlashes(std::string text) {
    while (!text.empty() && text.front() == '/') text.erase(text.begin());
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // An empty search text would be found at every position and the loop could run without end.
    if (from.empty()) return;
    for (std::size_t position = 0; (position = text.find(from, position)) != std::string::npos;
         position += to.size())
        text.replace(position, from.size(), to);
}

// An etag becomes part of a file name: one that could name another folder is replaced by its digest.
std::string etagFileComponent(const std::string& etag) {
    // "." and ".." consist of permitted characters but name folders, so they are excluded by hand.
    // The limit of 128 characters leaves room for the file name that the etag is joined to.
    const bool plain =
        !etag.empty() && etag != "." && etag != ".." && std::all_of(etag.begin(), etag.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
        });
    if (plain && etag.size() <= 128) return etag;
    return sha256Hex(etag);
}

// An exclusive lock on a lock file, held until destruction. Writers of one cached file, in this
// process or another, take turns; a process that dies releases its lock with its descriptors.
class FileLock {
public:
    // Each FileLock opens the file itself, and flock belongs to that opening, so two threads of
    // one process exclude each other as two processes do. For the same reason a thread that takes
    // the same path twice waits for itself. O_CLOEXEC keeps a started program from inheriting the
    // lock.
    FileLock(const fs::path& path, std::stop_token stop) {
        if (path.has_parent_path()) fs::create_directories(path.parent_path());
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0)
            throw fs::filesystem_error("cannot open the lock file", path,
                                       std::error_code(errno, std::generic_category()));
        // The non-blocking form with a pause of 20 ms is used because a blocking flock would not
        // notice the stop token. errno is saved at once since close may change it, and the
        // descriptor is closed by hand before each throw: a constructor that throws gets no
        // destructor call.
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EINTR) continue;
            if (error != EWOULDBLOCK) {
                ::close(fd_);
                throw fs::filesystem_error("cannot lock", path,
                                           std::error_code(error, std::generic_category()));
            }
            if (stop.stop_requested()) {
                ::close(fd_);
                throw NetworkError::cancelled();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Closing the descriptor releases the lock. The lock file stays on disk; if it were removed, a
    // newcomer could lock a fresh file while another writer still held the old one.
    ~FileLock() { ::close(fd_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

// The size of a regular file; absent when there is none.
std::optional<std::int64_t> regularFileSize(const fs::path& path) {
    struct stat info {};
    // stat follows links, so a link to a regular file reports the size of its target. A folder
    // counts as absent.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(info.st_size);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Errors

std::string HubApi::EnvironmentError::descriptionPrefix(EnvironmentErrorKind kind) {
    switch (kind) {
    case EnvironmentErrorKind::invalidMetadataError:
        return "Invalid metadata: ";
    case EnvironmentErrorKind::offlineModeError:
        return "Offline mode error: ";
    case EnvironmentErrorKind::fileIntegrityError:
        return "File integrity check failed: ";
    case EnvironmentErrorKind::fileWriteError:
        return "Failed to write file: ";
    }
    // Reached only for a value outside the enumerators, since each of them returns above.
    return {};
}

// The base class is initialized before the member, so message is still whole when the prefixed
// text is built and may be moved afterwards. The base holds the text with its prefix, message_ the
// bare one.
HubApi::EnvironmentError::EnvironmentError(EnvironmentErrorKind kind, std::string message)
    : Platform::CaseError<EnvironmentErrorKind>(kind, descriptionPrefix(kind) + message),
      message_(std::move(message)) {}

// ---------------------------------------------------------------------------------------------
// Globs

std::vector<std::string> matching(const std::vector<std::string>& names, const std::string& glob) {
    std::vector<std::string> selected;
    for (const auto& name : names) {
        // With flags of 0, "*" also matches "/", so "*.json" selects "sub/a.json" as well as
        // "a.json". The order of the names and repeated names are kept.
        if (fnmatch(glob.c_str(), name.c_str(), 0) == 0) selected.push_back(name);
    }
    return selected;
}

// A name passes only if joining it to the repository folder cannot lead out of that folder. Every
// segment is checked, so "a/../b", "a//b" and "a/" are refused. Control characters are refused as
// well, which keeps line breaks out of paths and messages.
bool isSafeRelativePath(const std::string& name) {
    if (name.empty() || name.front() == '/') return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return false;
    }
    std::size_t start = 0;
    bool first = true;
    for (;;) {
        const auto slash = name.find('/', start);
        const std::string segment =
            name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        // The metadata folder lives there; a repository file must never land inside it.
        if (first && segment == ".cache") return false;
        first = false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Construction and environment

HubApi::HubApi(std::optional<fs::path> downloadBase, std::optional<std::string> hubToken,
               std::optional<std::string> endpoint, bool useBackgroundSession,
               std::optional<bool> useOfflineMode)
    : networkMonitor_(std::make_shared<NetworkMonitor>()) {
    // A token passed in wins even when it is empty. An empty one yields no Authorization header,
    // so a caller can ask for anonymous requests although the environment holds a token.
    hubToken_ = hubToken ? hubToken : hubTokenFromEnv();
    if (environmentValue("CI_DISABLE_NETWORK_MONITOR") == std::optional<std::string>("1")) {
        std::cout << (hubToken_ ? "\u2705 got token" : "\U0001F534 NO TOKEN **") << std::endl;
    }
    downloadBase_ = downloadBase ? *downloadBase : defaultDownloadBase();
    endpoint_ = endpoint ? *endpoint : hubEndpointFromEnv();
    useBackgroundSession_ = useBackgroundSession;
    // Kept optional: when absent, each snapshot asks the network monitor anew. It is the shared
    // monitor that snapshots read, so that one is started below.
    useOfflineMode_ = useOfflineMode;
    NetworkMonitor::shared().startMonitoring();
}

const HubApi& HubApi::shared() {
    // Built on first use, and only once even when several threads ask together. Token, endpoint
    // and folder are read from the environment then; later changes to the variables have no effect
    // on this instance.
    static const HubApi instance;
    return instance;
}

// The first usable source wins: two variables, then a file named by a variable, then the token
// file in the hub's home folder, then two fixed places under the user's home. A source that is
// empty, unreadable or holds control characters is passed over, so it does not block the ones
// after it.
std::optional<std::string> HubApi::hubTokenFromEnv() {
    auto fromEnvironment = [](const char* name) -> std::optional<std::string> {
        auto value = environmentValue(name);
        if (!value || value->empty() || !isUsableToken(*value)) return std::nullopt;
        return value;
    };
    auto fromFile = [](const fs::path& path) -> std::optional<std::string> {
        auto content = readTextFile(path);
        if (!content) return std::nullopt;
        // A token file usually ends with a line break, which must not reach the header.
        std::string token = trimmed(*content);
        if (token.empty() || !isUsableToken(token)) return std::nullopt;
        return token;
    };
    if (auto token = fromEnvironment("HUB_TOKEN")) return token;
    if (auto token = fromEnvironment("MODEL_HUB_TOKEN")) return token;
    if (auto path = environmentValue("HUB_TOKEN_PATH"); path && !path->empty()) {
        if (auto token = fromFile(expandTilde(*path))) return token;
    }
    if (auto folder = environmentValue("HUB_HOME"); folder && !folder->empty()) {
        if (auto token = fromFile(expandTilde(*folder) / "token")) return token;
    }
    if (auto token = fromFile(homeFolder() / ".cache" / "modelhub" / "token")) return token;
    if (auto token = fromFile(homeFolder() / ".modelhub" / "token")) return token;
    return std::nullopt;
}

std::string HubApi::hubEndpointFromEnv() {
    if (auto value = environmentValue("HUB_ENDPOINT")) return *value;
    return defaultEndpoint;
}

fs::path HubApi::defaultDownloadBase() {
    return homeFolder() / "Documents" / "modelhub";
}

// ---------------------------------------------------------------------------------------------
// Requests and listing

namespace {

HttpHeaders authorizationHeaders(const std::optional<std::string>& token) {
    HttpHeaders headers;
    // No field at all is sent for an empty token, rather than a "Bearer" with nothing behind it.
    if (token && !token->empty()) headers.set("Authorization", "Bearer " + *token);
    return headers;
}

// Throws for every status it is given, so callers decide beforehand whether a status is a failure.
// The file name in the 404 error comes from the address passed in.
void throwForStatus(long status, const std::string& url, const std::string& context) {
    if (status == 401 || status == 403) throw HubClientError::authorizationRequired();
    if (status == 404) throw HubClientError::fileNotFound(lastPathComponent(url));
    throw HubClientError::httpStatusCode(status, context);
}

constexpr int maximumRedirects = 10;

// GET with redirects (the token only to its own origin). `context` says what was asked of whom,
// for the errors.
std::pair<std::string, HttpResponse> hubGet(const std::optional<std::string>& token, const std::string& url,
                                            const std::string& context, std::stop_token stop,
                                            std::size_t maxBodySize = 64u << 20) {
    HttpRequest request;
    request.url = url;
    request.headers = authorizationHeaders(token);
    request.idleTimeout = 60;
    // Both limits apply to each request of a redirect chain separately, because performHttpGet
    // sets a new deadline on every call.
    request.totalTimeout = HubApi::getRequestDeadline;
    const auto originalParts = parseUrl(url);
    // The origin of the first address, not of the previous one, is the measure for keeping the
    // token.
    const std::string origin = originalParts ? urlOrigin(*originalParts) : std::string();
    try {
        for (int redirects = 0;; ++redirects) {
            auto [body, response] =
                performHttpGet(request, maxBodySize, [&stop] { return stop.stop_requested(); });
            const auto location = response.headers.value("Location");
            // 304 means "not modified" and is no redirect, so it ends up as a status error below,
            // as does a 3xx answer without a Location field.
            const bool redirected = response.statusCode >= 300 && response.statusCode <= 399 &&
                                    response.statusCode != 304 && location;
            // The counter starts at 0, so ten redirects are followed and the eleventh redirect
            // answer fails.
            if (redirected && redirects >= maximumRedirects) {
                throw HubClientError::downloadError(
                    context + " failed: redirect loop (still redirected after " +
                    std::to_string(maximumRedirects) + " redirects, to " + *location + ")");
            }
            if (redirected) {
                // A relative Location refers to the address that sent it, hence request.url and
                // not url.
                const auto next = resolveUrl(request.url, *location);
                if (next) {
                    const auto nextParts = parseUrl(*next);
                    // The token is taken out of the headers kept for the whole chain, so it does
                    // not come back if a later redirect returns to the first origin. An address
                    // that cannot be parsed counts as foreign.
                    if (!nextParts || urlOrigin(*nextParts) != origin)
                        request.headers.remove("Authorization");
                    request.url = *next;
                    continue;
                }
            }
            if (response.statusCode < 200 || response.statusCode > 299)
                throwForStatus(response.statusCode, url, context);
            return {std::move(body), std::move(response)};
        }
    } catch (const NetworkError& error) {
        // A failure that arrives while a stop is pending is reported as the cancellation, so
        // callers see one kind of error for a stop. Otherwise the network error is kept as the
        // cause.
        if (error.code() == NetworkErrorCode::cancelled || stop.stop_requested())
            throw NetworkError::cancelled();
        throw HubClientError::downloadError(context + " failed: " + error.localizedDescription(),
                                            std::current_exception());
    }
}

} // namespace

std::pair<std::string, HttpResponse> HubApi::httpGet(const std::string& url, std::stop_token stop,
                                                     std::size_t maxBodySize) const {
    return hubGet(hubToken_, url, "GET " + url, stop, maxBodySize);
}

std::vector<std::string> HubApi::getFilenames(const Repo& repo, const std::string& revision,
                                              const Globs& globs, std::stop_token stop) const {
    // The revision is encoded with its slashes: "refs/pr/1" becomes "refs%2Fpr%2F1" and stays a
    // single path segment, while the slash in the repository id is kept.
    const std::string url =
        appendPath(endpoint_, "api/" + std::string(rawValue(repo.type)) + "/" + encodeRepoId(repo.id) +
                                  "/revision/" + percentEncode(revision, false));
    const auto [body, response] = hubGet(hubToken_, url,
                                         "the listing of " + std::string(rawValue(repo.type)) + "/" +
                                             repo.id + " at " + revision + " from " + hostOf(url),
                                         stop);
    Json::Document document;
    try {
        document = Json::parse(body);
    } catch (const Json::ParseError& error) {
        throw DecodingError("The data couldn\u2019t be read because it isn\u2019t in the correct format. (" +
                            std::string(error.what()) + ")");
    }
    // A body that is valid JSON but not an object is reported like one without the key. Missing
    // keys and wrong types get separate messages.
    const Json::Value* siblings = document.IsObject() ? Json::member(document, "siblings") : nullptr;
    if (!siblings)
        throw DecodingError("The data couldn\u2019t be read because it is missing. (key \"siblings\")");
    if (!siblings->IsArray())
        throw DecodingError(
            "The data couldn\u2019t be read because it isn\u2019t in the correct format. (key \"siblings\")");
    std::vector<std::string> names;
    for (const auto& sibling : siblings->GetArray()) {
        const Json::Value* name = sibling.IsObject() ? Json::member(sibling, "rfilename") : nullptr;
        if (!sibling.IsObject())
            throw DecodingError(
                "The data couldn\u2019t be read because it isn\u2019t in the correct format. (siblings)");
        if (!name)
            throw DecodingError("The data couldn\u2019t be read because it is missing. (key \"rfilename\")");
        if (!name->IsString())
            throw DecodingError("The data couldn\u2019t be read because it isn\u2019t in the correct format. "
                                "(key \"rfilename\")");
        // The length is passed explicitly, so a name with a zero byte inside is not cut short;
        // isSafeRelativePath can then refuse it.
        names.emplace_back(name->GetString(), name->GetStringLength());
    }
    // Without patterns the names keep the server's order and any repeats. With patterns the set
    // returns each name once, in byte order, even if several patterns match it.
    if (globs.patterns().empty()) return names;
    std::set<std::string> selected;
    for (const auto& glob : globs.patterns()) {
        for (auto& name : matching(names, glob)) selected.insert(std::move(name));
    }
    return {selected.begin(), selected.end()};
}

std::vector<std::string> HubApi::getFilenames(const std::string& repoId, const Globs& globs) const {
    return getFilenames(Repo(repoId, RepoType::models), "main", globs);
}

Config HubApi::whoami(std::stop_token stop) const {
    // Without a token the answer is known beforehand, so no request is sent.
    if (!hubToken_) throw HubClientError::authorizationRequired();
    const std::string url = appendPath(endpoint_, "api/whoami-v2");
    const auto [body, response] = hubGet(hubToken_, url, "the account query to " + hostOf(url), stop);
    // Unlike in getFilenames, a parse error is not translated here and reaches the caller as it
    // is. JSON of another type than an object becomes the parse error of the next line.
    Json::Document document = Json::parse(body);
    if (!document.IsObject()) throw HubClientError::parse();
    return Config::fromJsonValue(document);
}

Config HubApi::configuration(const fs::path& fileURL) const {
    try {
        // Read outside the inner try, so a failure to read the file is not reported as a JSON
        // error. Running out of memory in either step is caught by the outer handler.
        const std::string content = readConfigurationFile(fileURL);
        try {
            return YYJSONParser::parseToConfig(content);
        } catch (const Platform::Error& error) {
            throw HubClientError::jsonSerialization(
                fileURL, "JSON parsing failed for " + fileURL.string() + ": " + error.localizedDescription() +
                             ". If this is a private model, verify that HUB_TOKEN is set.");
        }
    } catch (const std::bad_alloc&) {
        throw HubClientError::outOfMemoryReading(fileURL);
    }
}

Config HubApi::configuration(const std::string& path, const Repo& repo) const {
    return configuration(localRepoLocation(repo) / path);
}

// ---------------------------------------------------------------------------------------------
// Local cache

fs::path HubApi::localRepoLocation(const Repo& repo) const {
    return downloadBase_ / std::string(rawValue(repo.type)) / repo.id;
}

std::optional<HubApi::LocalDownloadFileMetadata>
HubApi::readDownloadMetadata(const fs::path& metadataPath) const {
    std::error_code exists;
    // symlink_status does not follow links, so a dangling link counts as present. It then fails to
    // open and is removed below, instead of remaining as a record that seems not to exist.
    if (!fs::exists(fs::symlink_status(metadataPath, exists))) return std::nullopt;
    std::string failure;
    try {
        std::ifstream stream(metadataPath, std::ios::binary);
        if (!stream) throw std::runtime_error("The file couldn\u2019t be opened.");
        std::ostringstream content;
        content << stream.rdbuf();
        const std::string text = content.str();
        if (!Platform::Utf8::isValid(text))
            throw std::runtime_error("The file isn\u2019t in the correct format.");
        const auto pieces = splitAtLineBreaks(text);
        // The first three pieces are commit hash, etag and time, in the order
        // writeDownloadMetadata writes them. Whatever follows, such as the empty piece after the
        // last line break, is ignored.
        if (pieces.size() < 3) {
            throw EnvironmentError(EnvironmentErrorKind::invalidMetadataError,
                                   "Metadata file is missing required fields");
        }
        LocalDownloadFileMetadata record;
        record.commitHash = trimmed(pieces[0]);
        record.etag = trimmed(pieces[1]);
        const std::string time = trimmed(pieces[2]);
        // Locale-independent: the application may run under a locale whose decimal mark is ",".
        double seconds = 0;
        std::string_view number(time);
        if (!number.empty() && number.front() == '+') number.remove_prefix(1);
        const auto [end, parseError] = std::from_chars(number.data(), number.data() + number.size(), seconds);
        // The number has to fill the whole line, so "12.5x" is invalid just like an empty line.
        if (number.empty() || parseError != std::errc() || end != number.data() + number.size()) {
            throw EnvironmentError(EnvironmentErrorKind::invalidMetadataError, "Invalid timestamp format");
        }
        std::string filename = metadataPath.filename().string();
        replaceAll(filename, ".metadata", "");
        record.filename = filename;
        record.timestamp = seconds;
        return record;
    } catch (const EnvironmentError& error) {
        // A damaged record is not fatal: it is logged, removed and then treated as missing, and
        // the caller decides from the file itself. Only a record that cannot be removed stops the
        // work, since it would be met again on every read.
        logMessage("Invalid metadata file " + metadataPath.string() + ": " + error.localizedDescription() +
                   ". Removing it from disk and continuing.");
    } catch (const std::exception& error) {
        logMessage("Error reading metadata file " + metadataPath.string() + ": " + error.what() +
                   ". Removing it from disk and continuing.");
    }
    std::error_code removal;
    fs::remove(metadataPath, removal);
    if (removal) {
        throw EnvironmentError(EnvironmentErrorKind::invalidMetadataError,
                               "Could not remove corrupted metadata file: " + removal.message());
    }
    return std::nullopt;
}

void HubApi::writeDownloadMetadata(const std::string& commitHash, const std::string& etag,
                                   const fs::path& metadataPath) const {
    // The system clock is used because the time has to make sense to a later process; a steady
    // clock has no such meaning.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string text = commitHash + "\n" + etag + "\n" + timestampText(now) + "\n";
    try {
        if (metadataPath.has_parent_path()) fs::create_directories(metadataPath.parent_path());
        // The process id separates processes and the shared counter separates threads, so two
        // writers do not use the same temporary file. It lies in the target's folder, which keeps
        // the later rename within one file system.
        static std::atomic<unsigned> counter{0};
        // A short name of its own, so a record whose name is near the length limit can be written.
        const fs::path temporary =
            metadataPath.parent_path() /
            (".record-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".tmp");
        {
            const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0)
                throw fs::filesystem_error("cannot create file", temporary,
                                           std::error_code(errno, std::generic_category()));
            // The record reaches the disk before its name does: a power cut never leaves a record
            // whose content is missing.
            std::size_t done = 0;
            int error = 0;
            while (done < text.size()) {
                // write may take fewer bytes than offered or be interrupted by a signal, so the
                // loop continues from what has been done.
                const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
                if (written < 0 && errno == EINTR) continue;
                if (written < 0) {
                    error = errno;
                    break;
                }
                done += static_cast<std::size_t>(written);
            }
            // fsync runs only if every byte was written. The first error is kept, so close cannot
            // replace it.
            if (!error && ::fsync(fd) != 0) error = errno;
            ::close(fd);
            if (error) {
                std::error_code ignored;
                fs::remove(temporary, ignored);
                throw fs::filesystem_error("cannot write file", temporary,
                                           std::error_code(error, std::generic_category()));
            }
        }
        std::error_code renameError;
        // The rename replaces an existing record in one step: a reader finds either the old record
        // or the new one, never a partly written file.
        fs::rename(temporary, metadataPath, renameError);
        if (renameError) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw fs::filesystem_error("cannot replace file", metadataPath, renameError);
        }
        syncFolder(metadataPath.parent_path());
    } catch (const fs::filesystem_error& error) {
        // Translated here into a fileWriteError, so the handlers in download and snapshotImpl that
        // catch file-system errors do not rename it again.
        throw EnvironmentError(EnvironmentErrorKind::fileWriteError, "Failed to write metadata to " +
                                                                         metadataPath.string() + ": " +
                                                                         error.code().message());
    }
}

std::string HubApi::computeFileHash(const fs::path& file) const {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw HubClientError::fileNotFound(file.filename().string());
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    // Reading in blocks of 1 MiB keeps memory use the same for files of any size.
    std::vector<char> block(1 << 20);
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // A digest of part of the file would be taken for the file's own.
            const int error = errno;
            EVP_MD_CTX_free(context);
            ::close(fd);
            throw fs::filesystem_error("cannot read file", file,
                                       std::error_code(error, std::generic_category()));
        }
        // read returns 0 only at the end of the file; a short block is hashed and reading goes on.
        if (got == 0) break;
        EVP_DigestUpdate(context, block.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    std::string out;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        // "%02x" keeps the leading zero, so a byte of 10 becomes "0a". The third element of pair
        // holds the terminator.
        std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
        out += pair;
    }
    return out;
}

bool HubApi::isValidHash(const std::string& hash, const std::string& pattern) {
    // The two patterns in use are fixed; they are checked without a regular-expression engine.
    auto hexOfLength = [&](std::size_t length) {
        return hash.size() == length && std::all_of(hash.begin(), hash.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
               });
    };
    // Only lower-case digits count, as computeFileHash writes them. An etag in upper case is
    // therefore no digest here, and a comparison by content is not attempted for it.
    if (pattern == sha256PatternText) return hexOfLength(64);
    if (pattern == commitHashPatternText) return hexOfLength(40);
    try {
        // A search, not a full match: another pattern needs its own "^" and "$" to cover the whole
        // text. A malformed pattern makes the result false.
        return std::regex_search(hash, std::regex(pattern));
    } catch (const std::regex_error&) {
        return false;
    }
}

std::vector<fs::path> HubApi::getFileUrls(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    fs::recursive_directory_iterator iterator(folder, error);
    // A folder that cannot be opened gives an empty list, which the offline snapshot reports as
    // having no local files.
    if (error) return files;
    for (auto end = fs::recursive_directory_iterator(); iterator != end; iterator.increment(error)) {
        if (error) throw fs::filesystem_error("cannot list folder", folder, error);
        const auto& entry = *iterator;
        const std::string name = entry.path().filename().string();
        // Names with a leading dot are skipped and hidden folders are not entered. This keeps the
        // records, locks and partial files under ".cache" out of the list, but also leaves out a
        // repository's own dot files.
        if (!name.empty() && name.front() == '.') {
            if (entry.is_directory(error)) iterator.disable_recursion_pending();
            continue;
        }
        const auto status = entry.symlink_status(error);
        if (error) throw fs::filesystem_error("cannot read file attributes", entry.path(), error);
        // The status is that of the entry itself, so links are not listed even if they lead to a
        // file.
        if (fs::is_regular_file(status)) files.push_back(entry.path());
    }
    // A failed increment can leave the iterator at the end, and the loop is then left without
    // reaching its own test. Without this one a partial list would pass for a complete one.
    if (error) throw fs::filesystem_error("cannot list folder", folder, error);
    return files;
}

// ---------------------------------------------------------------------------------------------
// File metadata

HttpResponse HubApi::httpHead(const std::string& url, std::stop_token stop) const {
    HttpRequest request;
    request.method = "HEAD";
    request.url = url;
    request.headers = authorizationHeaders(hubToken_);
    // Asks for the content without compression, so that a Content-Length is the size of the file
    // itself.
    request.headers.set("Accept-Encoding", "identity");
    request.idleTimeout = 60;
    request.totalTimeout = headRequestDeadline;
    // Each further request starts again from this copy, so the Location field set for one hop is
    // replaced and not added to.
    const HttpHeaders initialHeaders = request.headers;
    const std::string context = "the metadata request for " + fileOfUrl(url) + " to " + hostOf(url);
    HttpCallbacks callbacks;
    callbacks.isCancelled = [&stop] { return stop.stop_requested(); };

    HttpResponse response;
    const auto base = parseUrl(url);
    for (int redirects = 0;; ++redirects) {
        try {
            response = performHttpRequest(request, callbacks);
        } catch (const NetworkError& error) {
            if (stop.stop_requested()) throw NetworkError::cancelled();
            throw withContext(error, context);
        }
        const long status = response.statusCode;
        const auto location = response.headers.value("Location");
        // A redirect to another host, or any absolute address, ends the loop and becomes the
        // result: its headers describe the file, and getFileMetadata reads them. Only redirects
        // within the host lead to another request.
        if (status < 300 || status > 399 || !location) break;
        // Only a redirect without a host is followed: its path and query replace those of the first
        // address, so the request (and its token) stays with the first host. It stays a HEAD
        // request.
        if (location->empty() || parseUrl(*location) || location->rfind("//", 0) == 0 || !base) break;
        if (redirects >= maximumRedirects) {
            throw NetworkError(NetworkErrorCode::tooManyRedirects,
                               context + " failed: redirect loop (still redirected after " +
                                   std::to_string(maximumRedirects) + " redirects, to " + *location + ")");
        }
        // A fragment is not sent to a server. Unlike resolveUrl, the steps below replace the whole
        // path: with "a/b?x=1" the path becomes "/a/b" whatever the folder of the first address
        // was.
        std::string reference = location->substr(0, location->find('#'));
        const auto question = reference.find('?');
        std::string path = reference.substr(0, question);
        if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
        std::string next =
            base->scheme + "://" + base->host + (base->port.empty() ? "" : ":" + base->port) + path;
        if (question != std::string::npos) next += reference.substr(question);
        request.url = next;
        request.headers = initialHeaders;
        request.headers.set("Location", next);
    }
    const long status = response.statusCode;
    // Statuses from 300 to 399 are accepted as well, because an unfollowed redirect is a usable
    // answer to a metadata request.
    if (status >= 200 && status <= 399) return response;
    throwForStatus(status, url, context);
    return response;
}

HubApi::FileMetadata HubApi::getFileMetadata(const std::string& url, std::stop_token stop) const {
    const HttpResponse response = httpHead(url, stop);
    FileMetadata metadata;
    const long status = response.statusCode;
    std::optional<std::string> location;
    // Only a 302 answer gives its Location as the file's address. For other statuses it is the
    // address that answered, and the requested one if neither is known.
    if (status == 302) {
        location = response.headers.value("Location");
    } else if (!response.url.empty()) {
        location = response.url;
    }
    metadata.location = location.value_or(url);
    metadata.commitHash = response.headers.value("X-Repo-Commit");
    // The linked etag describes the file's content, while the plain one may belong to the redirect
    // answer, so it serves only as the fallback.
    auto etag = response.headers.value("X-Linked-Etag");
    if (!etag) etag = response.headers.value("Etag");
    metadata.etag = normalizeEtag(etag);
    // The length of a redirect's own body says nothing about the file.
    auto size = parseSize(response.headers.value("X-Linked-Size"));
    // The test is for the presence of the field, not for a readable number. A linked size that
    // cannot be parsed therefore leaves the size absent instead of being replaced by another
    // length, and fetch then refuses the file unless its copy is already current.
    if (!response.headers.contains("X-Linked-Size") && status >= 200 && status <= 299)
        size = parseSize(response.headers.value("Content-Length"));
    metadata.size = size;
    metadata.casFileData = parseCasFileDataFromResponse(&response, endpoint_);
    return metadata;
}

std::vector<HubApi::FileMetadata> HubApi::getFileMetadata(const Repo& repo, const std::string& revision,
                                                          const Globs& globs, std::stop_token stop) const {
    // One HEAD request per name, one after the other. The first failure is thrown and the entries
    // gathered so far are lost.
    const auto names = getFilenames(repo, revision, globs, stop);
    std::vector<FileMetadata> result;
    for (const auto& name : names)
        result.push_back(getFileMetadata(resolveURL(endpoint_, repo, revision, name), stop));
    return result;
}

std::vector<HubApi::FileMetadata> HubApi::getFileMetadata(const Repo& repo, const Globs& globs) const {
    return getFileMetadata(repo, "main", globs);
}

std::vector<HubApi::FileMetadata> HubApi::getFileMetadata(const std::string& repoId,
                                                          const Globs& globs) const {
    return getFileMetadata(Repo(repoId, RepoType::models), "main", globs);
}

std::optional<std::string> HubApi::normalizeEtag(const std::optional<std::string>& etag) {
    if (!etag) return std::nullopt;
    std::string value = *etag;
    // The weak mark stands outside the quotes, so it has to go first: W/"abc" becomes abc. The
    // result is what records store and what is compared with a file's digest, so it must be free
    // of both.
    if (value.rfind("W/", 0) == 0) value.erase(0, 2);
    while (!value.empty() && value.front() == '"') value.erase(value.begin());
    while (!value.empty() && value.back() == '"') value.pop_back();
    return value;
}

std::optional<std::string> HubApi::getLinkURL(const HttpResponse& response, const std::string& relation) {
    const auto link = response.headers.value("Link");
    if (!link) return std::nullopt;
    std::size_t start = 0;
    while (start <= link->size()) {
        const auto comma = link->find(',', start);
        std::string piece =
            link->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // One past the end makes the loop condition false after the last piece, while a comma at
        // the very end still allows one more, empty piece.
        start = comma == std::string::npos ? link->size() + 1 : comma + 1;
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.erase(piece.begin());
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.pop_back();
        if (piece.empty()) continue;
        if (piece.find("rel=\"" + relation + "\"") == std::string::npos &&
            piece.find("rel=" + relation) == std::string::npos)
            continue;
        // For <u>; rel="next" and the relation next the result is u. A piece with the brackets
        // missing or in the wrong order is passed over, and the first usable piece wins.
        const auto open = piece.find('<');
        const auto close = piece.find('>');
        if (open == std::string::npos || close == std::string::npos || open > close) continue;
        return piece.substr(open + 1, close - open - 1);
    }
    return std::nullopt;
}

std::optional<HubApi::CasFileData>
HubApi::parseCasFileDataFromResponse(const HttpResponse* response,
                                     const std::optional<std::string>& endpoint) {
    if (!response) return std::nullopt;
    const auto hash = response->headers.value("x-cas-hash");
    if (!hash) return std::nullopt;
    // Both a hash and a route are needed; the Link field is preferred to the separate header.
    auto route = getLinkURL(*response, "cas-auth");
    if (!route) route = response->headers.value("X-Cas-Refresh-Route");
    if (!route) return std::nullopt;
    // A route that names the default endpoint is turned to the endpoint in use, so a client set to
    // another server stays with it. Both sides lose their outer slashes first, which leaves the
    // slash before the path as it was.
    if (route->rfind(defaultEndpoint, 0) == 0) {
        replaceAll(*route, stripSlashes(defaultEndpoint), stripSlashes(endpoint.value_or(defaultEndpoint)));
    }
    return CasFileData{*hash, *route};
}

std::string HubApi::resolveURL(const std::string& endpoint, const Repo& repo, const std::string& revision,
                               const std::string& relativeFilename) {
    std::string path;
    const std::string type = std::string(rawValue(repo.type));
    // Models have no type segment: {endpoint}/{id}/resolve/{revision}/{file}. Other types put
    // their name and a slash before the id. The revision is encoded with its slashes, the file
    // name keeps them as folders.
    if (type != "models") path += type + "/";
    path += encodeRepoId(repo.id) + "/resolve/" + percentEncode(revision, false);
    std::string url = appendPath(endpoint, path);
    if (!relativeFilename.empty()) url = appendPath(url, percentEncode(relativeFilename, true));
    return url;
}

// ---------------------------------------------------------------------------------------------
// The one-file job

HubApi::HubFileDownloader::HubFileDownloader(HubApi hub, Repo repo, std::string revision,
                                             fs::path repoDestination, fs::path repoMetadataDestination,
                                             std::string relativeFilename,
                                             std::optional<std::string> hubToken,
                                             std::optional<std::string> endpoint, bool backgroundSession)
    : hub_(std::move(hub)), repo_(std::move(repo)), revision_(std::move(revision)),
      repoDestination_(std::move(repoDestination)),
      repoMetadataDestination_(std::move(repoMetadataDestination)),
      relativeFilename_(std::move(relativeFilename)), hubToken_(std::move(hubToken)),
      endpoint_(std::move(endpoint)), backgroundSession_(backgroundSession) {}

std::string HubApi::HubFileDownloader::source() const {
    return resolveURL(endpoint_.value_or(defaultEndpoint), repo_, revision_, relativeFilename_);
}

fs::path HubApi::HubFileDownloader::destination() const {
    return repoDestination_ / relativeFilename_;
}

fs::path HubApi::recordPath(const fs::path& repoMetadataDestination, const std::string& relativeFilename) {
    // The one place that names a record. Writing, the offline check and clearRecordedFolder must
    // agree on it, above all for names long enough to be replaced by a digest.
    return companionPath(repoMetadataDestination, relativeFilename, ".metadata");
}

fs::path HubApi::HubFileDownloader::metadataPath() const {
    return recordPath(repoMetadataDestination_, relativeFilename_);
}

fs::path HubApi::HubFileDownloader::incompletePath(const std::string& etag) const {
    // The etag is part of the name, so bytes of an older version are not mixed with those of a new
    // one after the file has changed on the server.
    return companionPath(repoMetadataDestination_, relativeFilename_,
                         "." + etagFileComponent(etag) + ".incomplete");
}

fs::path HubApi::HubFileDownloader::lockPath() const {
    // The lock lies among the records and not beside the destination, where it would show up as a
    // file of the repository.
    return companionPath(repoMetadataDestination_, relativeFilename_, ".lock");
}

void HubApi::HubFileDownloader::clearRecordedFolder() const {
    const fs::path folder = destination();
    // Does nothing unless a real folder stands at the destination; a link to a folder is left
    // alone. This case arises when a name that was a folder in one revision is a file in another.
    if (!fs::is_directory(fs::symlink_status(folder))) return;
    // Everything below the folder must be a file this cache downloaded, with its record; anything
    // else (the user's own files, links, a file without record) keeps the folder where it is.
    std::vector<fs::path> records;
    // Always throws. The error is a file-system error, so download wraps it with the name of the
    // file it was working on.
    const auto refuse = [&](const fs::path& path, const std::string& what) {
        throw fs::filesystem_error("a folder stands where the file should be, and " + what +
                                       "; move it away to take this revision",
                                   path, std::make_error_code(std::errc::directory_not_empty));
    };
    for (auto entry = fs::recursive_directory_iterator(folder); entry != fs::recursive_directory_iterator();
         ++entry) {
        const auto status = entry->symlink_status();
        // Folders themselves need no record, so empty ones do not prevent the removal.
        if (fs::is_directory(status)) continue;
        if (!fs::is_regular_file(status)) refuse(entry->path(), "it holds something other than a file");
        const std::string relative = entry->path().lexically_relative(repoDestination_).generic_string();
        const fs::path record = recordPath(repoMetadataDestination_, relative);
        if (!fs::is_regular_file(fs::symlink_status(record)))
            refuse(entry->path(), "this file was not downloaded into the cache");
        records.push_back(record);
    }
    // Deleting starts only after the whole tree has passed the checks, so a refusal leaves every
    // file and record in place.
    for (const auto& record : records) fs::remove(record);
    fs::remove_all(folder);
}

bool HubApi::HubFileDownloader::downloaded() const {
    std::error_code error;
    // True for a folder as well as a file. For this reason fetch pairs it with hasServerSize,
    // which accepts only a regular file.
    return fs::exists(destination(), error);
}

void HubApi::HubFileDownloader::prepareCacheDestination(const fs::path& incompleteDestination) const {
    if (incompleteDestination.has_parent_path()) fs::create_directories(incompleteDestination.parent_path());
    std::error_code error;
    // An existing partial file is left untouched so that its bytes are kept; only a missing one is
    // created, empty.
    if (!fs::exists(incompleteDestination, error)) {
        std::ofstream stream(incompleteDestination, std::ios::binary);
        if (!stream) {
            // A stream does not promise to set errno, so EIO stands in when it is 0; an error code
            // of 0 would read as success.
            throw fs::filesystem_error("cannot create the partial file", incompleteDestination,
                                       std::error_code(errno ? errno : EIO, std::generic_category()));
        }
    }
}

fs::path HubApi::HubFileDownloader::download(const FileProgressHandler& progressHandler,
                                             std::stop_token stop) const {
    try {
        return fetch(progressHandler, stop);
    } catch (const fs::filesystem_error& error) {
        throw fileSystemFailure("could not store " + relativeFilename_, error);
    }
}

// Runs in order of cost: a comparison of commits without a lock, then etag and content digest
// under the lock, and only then a download. Every path that ends in success leaves a record with
// the current commit. It throws when the server's metadata is incomplete and no copy is already
// current.
fs::path HubApi::HubFileDownloader::fetch(const FileProgressHandler& progressHandler,
                                          std::stop_token stop) const {
    if (!isSafeRelativePath(relativeFilename_)) {
        throw HubClientError::downloadError("refusing the file name \"" + relativeFilename_ +
                                            "\", which does not stay inside the repository");
    }
    const fs::path destinationPath = destination();
    const fs::path recordPath = metadataPath();
    auto local = hub_.readDownloadMetadata(recordPath);
    const auto remote = hub_.getFileMetadata(source(), stop);

    // A file whose size differs from the server's is never taken as complete, whatever its record.
    auto hasServerSize = [&] {
        const auto size = regularFileSize(destinationPath);
        // If the server gives no size, any regular file passes, and the commit comparison alone
        // decides.
        return size && (!remote.size || *size == *remote.size);
    };
    const std::string remoteCommit = remote.commitHash.value_or("");
    // The same commit means the same content, so neither the lock nor a new record is needed. The
    // commit has to look like a real hash first; otherwise two empty texts could be taken as
    // equal.
    if (isValidHash(remoteCommit, hub_.commitHashPattern()) && downloaded() && local &&
        local->commitHash == remoteCommit && hasServerSize())
        return destinationPath;

    // Checked only after the quick return, so a copy that is already current does not fail because
    // an answer lacks its etag.
    if (!remote.commitHash || !remote.etag || !remote.size || remote.location.empty()) {
        throw EnvironmentError(EnvironmentErrorKind::invalidMetadataError,
                               "File metadata must have been retrieved from server");
    }
    const std::string& commit = *remote.commitHash;
    const std::string& etag = *remote.etag;
    const std::int64_t size = *remote.size;
    // The negative case is tested before the conversion to unsigned, where -1 would become a huge
    // number. A limit applies only if limitSize was called.
    if (maximumSize_ && (size < 0 || std::uint64_t(size) > *maximumSize_)) {
        throw HubClientError::downloadError("the hub gives " + std::to_string(size) + " bytes for " +
                                            relativeFilename_ + ", more than the " +
                                            std::to_string(*maximumSize_) + " bytes it may have here");
    }
    // Decides two things below: whether a file without a matching record can be proved by its
    // content, and whether the download gets a digest to check against.
    const bool etagIsDigest = isValidHash(etag, hub_.sha256Pattern());

    // One writer per cached file: a second snapshot of the same repository (another instance, or
    // another user of the library) waits here and then finds the file done.
    const FileLock lock(lockPath(), stop);
    // Read again because another writer may have finished while this one waited; the earlier copy
    // could send it into a second download.
    local = hub_.readDownloadMetadata(recordPath);

    if (downloaded() && hasServerSize()) {
        // The etag is unchanged although the commit moved, so only the record is renewed. The next
        // call for this commit then takes the quick return above.
        if (local && local->etag == etag) {
            hub_.writeDownloadMetadata(commit, etag, recordPath);
            return destinationPath;
        }
        // The record is missing or names another version, but the content itself matches the
        // server's digest, so the file is adopted. The costly hash is computed only after the
        // cheap size test has passed.
        if (etagIsDigest && hub_.computeFileHash(destinationPath) == etag) {
            hub_.writeDownloadMetadata(commit, etag, recordPath);
            return destinationPath;
        }
    }

    // Done under the lock and only once a download is certain, since it may delete earlier files.
    clearRecordedFolder();
    const fs::path partial = incompletePath(etag);
    prepareCacheDestination(partial);
    Downloader downloader(destinationPath, partial, backgroundSession_);
    auto stream = downloader.startDownload(source(), hubToken_, std::nullopt, size, 10, 5,
                                           etagIsDigest ? std::optional<std::string>(etag) : std::nullopt);
    {
        // The callback refers to downloader. The inner block ends its life first, so a late stop
        // request cannot reach a destroyed object.
        std::stop_callback onStop(stop, [&downloader] { downloader.cancel(); });
        for (;;) {
            auto state = stream->next(stop);
            // The stream ended without a final state. This is treated as a stop, so it can never
            // pass for a finished file.
            if (!state) throw NetworkError::cancelled();
            using Kind = Downloader::DownloadState::Kind;
            if (state->kind == Kind::notStarted) continue;
            if (state->kind == Kind::downloading) {
                // Called on the thread that runs download, so a slow handler delays the reading of
                // further states.
                if (progressHandler) progressHandler(state->fraction, state->speed);
                continue;
            }
            if (state->kind == Kind::failed) std::rethrow_exception(state->error);
            break;
        }
    }
    // A stop can arrive just as the last state does. It is honoured here, before a record is
    // written.
    if (stop.stop_requested()) throw NetworkError::cancelled();
    // The size is an optional, so a missing file compares unequal and is caught by the same test.
    if (regularFileSize(destinationPath) != size) {
        throw DownloadError(DownloadErrorKind::unexpectedError,
                            "the downloaded " + relativeFilename_ + " does not have the " +
                                std::to_string(size) + " bytes the hub gives");
    }
    // The record comes last: if the process ends before this line, the file has no current record
    // and is checked again next time.
    hub_.writeDownloadMetadata(commit, etag, recordPath);
    return destinationPath;
}

// ---------------------------------------------------------------------------------------------
// Snapshots

fs::path HubApi::snapshot(const Repo& repo, const std::string& revision, const Globs& globs,
                          const ProgressHandler& progressHandler, std::stop_token stop) const {
    // Stays empty when no handler was given, because the code further down tests the handler
    // before calling it. Capturing by reference is fine: snapshotImpl returns before the handler
    // goes out of scope.
    ProgressSpeedHandler forward;
    if (progressHandler)
        forward = [&](const Platform::Progress& progress, std::optional<double>) {
            progressHandler(progress);
        };
    return snapshotImpl(repo, revision, globs, forward, stop);
}

fs::path HubApi::snapshot(const Repo& repo, const std::string& revision, const Globs& globs,
                          const ProgressSpeedHandler& progressHandler, std::stop_token stop) const {
    return snapshotImpl(repo, revision, globs, progressHandler, stop);
}

fs::path HubApi::snapshot(const Repo& repo, const std::string& revision, const Globs& globs,
                          const FileSizeLimits& limits, const ProgressHandler& progressHandler,
                          std::stop_token stop) const {
    ProgressSpeedHandler forward;
    if (progressHandler)
        forward = [&](const Platform::Progress& progress, std::optional<double>) {
            progressHandler(progress);
        };
    // Passed as a pointer so that null can mean "no limits", as in the overloads without them. An
    // empty set of limits is different: it refuses every listed name.
    return snapshotImpl(repo, revision, globs, forward, stop, &limits);
}

fs::path HubApi::snapshot(const std::string& repoId, const std::string& revision, const Globs& globs,
                          const ProgressHandler& progressHandler, std::stop_token stop) const {
    return snapshot(Repo(repoId, RepoType::models), revision, globs, progressHandler, stop);
}

fs::path HubApi::snapshot(const std::string& repoId, const std::string& revision, const Globs& globs,
                          const ProgressSpeedHandler& progressHandler, std::stop_token stop) const {
    return snapshot(Repo(repoId, RepoType::models), revision, globs, progressHandler, stop);
}

fs::path HubApi::snapshotImpl(const Repo& repo, const std::string& revision, const Globs& globs,
                              const ProgressSpeedHandler& progressHandler, std::stop_token stop,
                              const FileSizeLimits* limits) const {
    // Separates the mapping of errors from the work. Failures while storing one file have already
    // been mapped by its job, so what arrives here concerns the repository folder as a whole.
    try {
        return snapshotUnmapped(repo, revision, globs, progressHandler, stop, limits);
    } catch (const fs::filesystem_error& error) {
        throw fileSystemFailure(
            "could not keep the local copy of " + std::string(rawValue(repo.type)) + "/" + repo.id, error);
    }
}

namespace {

// A listed name that is also the folder of another listed name: the two cannot both be stored, and
// storing one would destroy the other.
std::optional<std::pair<std::string, std::string>> fileFolderClash(const std::vector<std::string>& names) {
    const std::set<std::string> files(names.begin(), names.end());
    for (const auto& name : names) {
        // Each folder part of a name is looked up among the names: for "a/b/c" these are "a" and
        // "a/b". With "a" also listed, the result is the pair "a" and "a/b/c".
        for (auto slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            if (files.count(name.substr(0, slash))) return std::pair(name.substr(0, slash), name);
        }
    }
    return std::nullopt;
}

} // namespace

fs::path HubApi::snapshotUnmapped(const Repo& repo, const std::string& revision, const Globs& globs,
                                  const ProgressSpeedHandler& progressHandler, std::stop_token stop,
                                  const FileSizeLimits* limits) const {
    const fs::path repoDestination = localRepoLocation(repo);
    // Below ".cache", which isSafeRelativePath keeps closed to repository files and getFileUrls
    // does not enter.
    const fs::path repoMetadataDestination = repoDestination / ".cache" / "modelhub" / "download";

    const bool monitorSaysOffline = NetworkMonitor::shared().state().shouldUseOfflineMode();
    // An explicit choice in the constructor overrides the monitor in both directions.
    const bool offline = useOfflineMode_.value_or(monitorSaysOffline);

    // Offline, revision, patterns and limits play no part: every visible file in the folder is
    // checked, and one file without a valid record fails the whole snapshot.
    if (offline) {
        std::error_code error;
        if (!fs::exists(repoDestination, error)) {
            throw EnvironmentError(EnvironmentErrorKind::offlineModeError,
                                   "Repository not available locally");
        }
        const auto files = getFileUrls(repoDestination);
        if (files.empty()) {
            throw EnvironmentError(EnvironmentErrorKind::offlineModeError,
                                   "No files available locally for this repository");
        }
        for (const auto& file : files) {
            const std::string relative = file.lexically_relative(repoDestination).generic_string();
            const auto record = readDownloadMetadata(recordPath(repoMetadataDestination, relative));
            const std::string name = file.filename().string();
            if (!record) {
                throw EnvironmentError(EnvironmentErrorKind::offlineModeError,
                                       "Metadata not available for " + name);
            }
            try {
                // Only an etag that is a SHA-256 digest can be compared with the content. For
                // other etags the existence of a readable record is enough.
                if (isValidHash(record->etag, sha256Pattern_) && computeFileHash(file) != record->etag) {
                    throw EnvironmentError(EnvironmentErrorKind::fileIntegrityError,
                                           "Hash mismatch for " + name);
                }
            } catch (const fs::filesystem_error& error) {
                // Mapped here rather than in snapshotImpl so that the message names the file.
                throw fileSystemFailure("could not check the cached " + relative, error);
            }
        }
        return repoDestination;
    }

    const auto names = getFilenames(repo, revision, globs, stop);
    // Names that cannot be stored stop the snapshot before anything is written.
    const std::string listing =
        "the listing of " + std::string(rawValue(repo.type)) + "/" + repo.id + " at " + revision;
    for (const auto& name : names) {
        if (!isSafeRelativePath(name)) {
            throw HubClientError::downloadError("refusing the file name \"" + name + "\" in " + listing +
                                                ", which does not stay inside the repository");
        }
    }
    if (limits) {
        for (const auto& name : names) {
            // This check is also what lets limits->at(name) in the loop below succeed for every
            // name.
            if (!limits->count(name)) {
                throw HubClientError::downloadError(listing + " names " + name +
                                                    ", whose size was not checked; nothing was downloaded");
            }
        }
    }
    if (const auto clash = fileFolderClash(names)) {
        throw HubClientError::downloadError(listing + " names \"" + clash->first +
                                            "\" both as a file and as the folder of \"" + clash->second +
                                            "\"; nothing was downloaded");
    }
    // One unit per file, whatever its size. Each child has 100 units and counts as one of the
    // parent's, so with four files a file that is half done adds an eighth of the whole.
    auto progress = Platform::Progress::make(static_cast<std::int64_t>(names.size()));
    std::optional<double> throughput;
    // An exception from one file ends the snapshot, but finished files keep their records. A
    // repeated call passes over them after one metadata request each and goes on with the rest.
    for (const auto& name : names) {
        if (stop.stop_requested()) throw NetworkError::cancelled();
        auto child = Platform::Progress::make(100);
        progress->addChild(child, 1);
        HubFileDownloader job(*this, repo, revision, repoDestination, repoMetadataDestination, name,
                              hubToken_, endpoint_, useBackgroundSession_);
        if (limits) job.limitSize(limits->at(name));
        job.download(
            [&](double fraction, std::optional<double> speed) {
                // Converting NaN or infinity to an integer is undefined, so such a fraction leaves
                // the count as it is. Others are clamped and cut to whole units: 0.376 gives 37.
                if (std::isfinite(fraction)) {
                    child->setCompletedUnitCount(
                        static_cast<std::int64_t>(std::clamp(fraction, 0.0, 1.0) * 100));
                }
                // The last known speed is kept, so a report without one repeats it, also across
                // the change from one file to the next.
                if (speed) throughput = speed;
                if (progressHandler) progressHandler(*progress, throughput);
            },
            stop);
        // A stop between two files leaves the rest untouched and is no success.
        if (stop.stop_requested()) throw NetworkError::cancelled();
        // Needed for files that were already current: they report no progress of their own and
        // would otherwise stay at 0.
        child->setCompletedUnitCount(100);
    }
    // A closing report with everything complete. It is also the only one when each file was
    // current or the listing was empty.
    if (progressHandler) progressHandler(*progress, throughput);
    return repoDestination;
}

} // namespace Hub
