/*
 * Runs single HTTP exchanges over libcurl and supplies the URL and header helpers that go with
 * them. performHttpRequest keeps the state of one exchange in a Transfer on its stack, which
 * curl's header, body and progress callbacks reach through their context pointer. Header lines
 * fill the current response, the blank line after a final head triggers onResponse, and body bytes
 * then go to onBody. Exceptions and stop reasons met inside a callback are parked in the Transfer,
 * and the function turns them into a throw once its poll loop has ended. performHttpGet adds a
 * size-limited body in memory on top.
 */
#include "Hub/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>

namespace Hub {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads b as far as a reaches. The casts are
    // needed too: std::tolower is undefined for a negative char, which bytes from 0x80 up are
    // where char is signed.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // Line ends are stripped at the back only. curl passes each header line with its CR LF, so the
    // blank line that closes a head becomes empty here, and onHeaderLine tests for that.
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

void initializeCurlOnce() {
    static std::once_flag once;
    // curl's global set-up has to be finished before a handle is made; call_once makes
    // simultaneous first requests wait for it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl holds the raw address of this object as callback context, so it must neither move nor die
// while the handle can still run. The three stop flags record why a request was ended, since the
// abort code alone does not tell them apart.
struct Transfer {
    const HttpCallbacks* callbacks = nullptr;
    CURL* handle = nullptr;
    HttpResponse current;
    bool headComplete = false;
    bool cancelled = false;
    bool timedOut = false;
    bool pastDeadline = false;
    double idleTimeout = 60;
    // The maximum time point stands for "no deadline": now never reaches it.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    // Body plus header bytes at the last check. onProgress and the poll loop both compare against
    // it, and a change in it moves lastActivity.
    curl_off_t lastReceived = 0;
    std::exception_ptr callbackError;
};

bool isCancelled(Transfer& transfer) {
    // A stop is sticky: once the caller's function has said true it is not asked again, so the
    // final error agrees with the reason for the abort.
    if (transfer.cancelled) return true;
    if (transfer.callbacks->isCancelled && transfer.callbacks->isCancelled()) transfer.cancelled = true;
    return transfer.cancelled;
}

// A stop, the total deadline or the idle timer: the request must end now.
bool mustEnd(Transfer& transfer) {
    if (isCancelled(transfer)) return true;
    const auto now = std::chrono::steady_clock::now();
    // The deadline is tested before the idle timer, so a request that has run past both is
    // reported as past its deadline.
    if (now >= transfer.deadline) {
        transfer.pastDeadline = true;
        return true;
    }
    if (std::chrono::duration<double>(now - transfer.lastActivity).count() > transfer.idleTimeout) {
        transfer.timedOut = true;
        return true;
    }
    return false;
}

// curl takes a return value other than the given length as a failure. A caught exception uses
// that: it is stored, 0 goes back to curl, and performHttpRequest rethrows it later. It must not
// unwind through curl's own C frames.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    try {
        if (line.rfind("HTTP/", 0) == 0) {
            // A new response head (after a 1xx answer, or the first one).
            transfer.current.headers.clear();
            transfer.headComplete = false;
            // For "HTTP/1.1 200 OK" the first space is at index 8, so the three characters from
            // index 9, "200", become the status. A status line without a space gives 0, which
            // never completes a head.
            const auto space = line.find(' ');
            transfer.current.statusCode = space == std::string_view::npos
                                              ? 0
                                              : std::atol(std::string(line.substr(space + 1, 3)).c_str());
            return length;
        }
        const auto content = trim(line);
        if (content.empty()) {
            // An interim 1xx head also ends in a blank line but does not count as the response;
            // the next "HTTP/" line clears its fields. The headComplete test keeps onResponse to
            // one call per final head.
            if (transfer.current.statusCode >= 200 && !transfer.headComplete) {
                transfer.headComplete = true;
                char* effective = nullptr;
                // The returned pointer belongs to the curl handle, so the text is copied into the
                // response, which outlives the handle.
                curl_easy_getinfo(transfer.handle, CURLINFO_EFFECTIVE_URL, &effective);
                if (effective) transfer.current.url = effective;
                if (transfer.callbacks->onResponse) transfer.callbacks->onResponse(transfer.current);
            }
            return length;
        }
        const auto colon = content.find(':');
        // The split is at the first colon, so a value may hold colons itself. A line without one
        // is ignored.
        if (colon != std::string_view::npos) {
            transfer.current.headers.add(std::string(trim(content.substr(0, colon))),
                                         std::string(trim(content.substr(colon + 1))));
        }
    } catch (...) {
        transfer.callbackError = std::current_exception();
        return 0;
    }
    return length;
}

std::size_t onBodyData(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    // Returning 0 for a non-empty block makes curl fail the transfer with a write error; the
    // cancelled flag set here takes precedence over that code afterwards.
    if (isCancelled(transfer)) return 0;
    const long status = transfer.current.statusCode;
    if (status >= 300 && status < 400) return length; // a redirect's body is of no use
    if (!transfer.callbacks->onBody) return length;
    try {
        transfer.callbacks->onBody(data, length);
    } catch (...) {
        transfer.callbackError = std::current_exception();
        return 0;
    }
    return length;
}

// Also the idle timer: a request fails once nothing has arrived for idleTimeout seconds. (curl's
// own low-speed limit averages over several seconds and fires late after a burst.)
int onProgress(void* context, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(context);
    long headerBytes = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_HEADER_SIZE, &headerBytes);
    if (received + headerBytes != transfer.lastReceived) {
        transfer.lastReceived = received + headerBytes;
        transfer.lastActivity = std::chrono::steady_clock::now();
    }
    // A non-zero result makes curl abort. mustEnd has already set the flag that selects the error.
    return mustEnd(transfer) ? 1 : 0;
}

// Reached only when no parked exception or stop flag explains the end. The detail is the error
// buffer, which may be empty; the message is then curl's general text alone. Codes without a case
// of their own become unknown and keep that message.
NetworkError errorFor(CURLcode code, const char* detail) {
    std::string message = curl_easy_strerror(code);
    if (detail && *detail) message += std::string(": ") + detail;
    switch (code) {
    case CURLE_ABORTED_BY_CALLBACK:
        return NetworkError(NetworkErrorCode::cancelled, "cancelled");
    case CURLE_OPERATION_TIMEDOUT:
        return NetworkError(NetworkErrorCode::timedOut, "The request timed out. (" + message + ")");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return NetworkError(NetworkErrorCode::cannotFindHost,
                            "A server with the specified hostname could not be found. (" + message + ")");
    case CURLE_COULDNT_CONNECT:
        return NetworkError(NetworkErrorCode::cannotConnectToHost,
                            "Could not connect to the server. (" + message + ")");
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return NetworkError(NetworkErrorCode::badURL, "unsupported URL (" + message + ")");
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
        return NetworkError(NetworkErrorCode::networkConnectionLost,
                            "The network connection was lost. (" + message + ")");
    case CURLE_WEIRD_SERVER_REPLY:
        return NetworkError(NetworkErrorCode::badServerResponse,
                            "The server response was invalid. (" + message + ")");
    default:
        return NetworkError(NetworkErrorCode::unknown, message);
    }
}

} // namespace

void HttpHeaders::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::set(std::string name, std::string value) {
    // The old fields are removed while name still holds its text, before it is moved from. The new
    // field goes to the end, not to the place of the old one.
    remove(name);
    add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
    // The remaining fields keep their order. The view must not point into a name stored in
    // fields_, because remove_if moves those strings while it compares.
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const auto& field) { return equalsIgnoringCase(field.first, name); }),
                  fields_.end());
}

std::optional<std::string> HttpHeaders::value(std::string_view name) const {
    for (const auto& [key, value] : fields_) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

HttpResponse performHttpRequest(const HttpRequest& request, const HttpCallbacks& callbacks,
                                bool* responseSeen) {
    initializeCurlOnce();
    // Reset before anything can throw, so a failure during set-up also reads as "no response
    // seen".
    if (responseSeen) *responseSeen = false;
    CURL* handle = curl_easy_init();
    if (!handle) throw NetworkError(NetworkErrorCode::unknown, "could not create a transfer handle");
    // Frees the header list and the handle on every way out, including the throws below. curl does
    // not copy the list, so it has to last as long as the transfer.
    struct Cleanup {
        CURL* handle;
        curl_slist* headers = nullptr;
        ~Cleanup() {
            curl_slist_free_all(headers);
            curl_easy_cleanup(handle);
        }
    } cleanup{handle};

    Transfer transfer;
    transfer.callbacks = &callbacks;
    transfer.handle = handle;
    transfer.idleTimeout = request.idleTimeout;
    // Zero or a negative value leaves the deadline at its maximum, so there is no total limit. The
    // clock starts before connecting and is a steady one, which a change of the system time does
    // not move.
    if (request.totalTimeout > 0) {
        transfer.deadline = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(request.totalTimeout));
    }

    for (const auto& [name, value] : request.headers.fields()) {
        // Header values reach the wire as they are: a line break inside one would start a new
        // header line, so such a field is refused outright.
        if (name.find_first_of("\r\n:") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            throw NetworkError(NetworkErrorCode::unknown, "header field " + name + " holds a line break");
        // "Name;" is curl's notation for a field with an empty value. "Name:" with nothing after
        // it would instead tell curl to leave the field out.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        cleanup.headers = curl_slist_append(cleanup.headers, line.c_str());
    }
    // Drop what curl would add on its own.
    cleanup.headers = curl_slist_append(cleanup.headers, "Expect:");

    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    // Keeps curl from using signals for its time-outs, which would not suit a process with several
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, cleanup.headers);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
    // A limit of 60 seconds becomes 60000 ms. If curl's connect limit strikes before the idle
    // timer, errorFor still turns it into timedOut.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.idleTimeout * 1000));
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeaderLine);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBodyData);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    // Progress calls are off by default; without this line onProgress would never run.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 256L * 1024L);
    // NOBODY makes curl finish after the head. Setting the method name alone would leave it
    // waiting for a body that a HEAD answer does not have.
    if (request.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // The transfer runs in short polls rather than in one blocking call, so a stop, the deadline
    // and the idle timer are seen within a tenth of a second even while nothing arrives (curl's
    // own progress calls thin out to one a second then).
    CURLM* multi = curl_multi_init();
    if (!multi) throw NetworkError(NetworkErrorCode::unknown, "could not create a transfer handle");
    // Declared after cleanup and so destroyed before it: the easy handle leaves the multi handle
    // before it is itself freed. The added flag skips the removal when adding failed.
    struct MultiCleanup {
        CURLM* multi;
        CURL* handle;
        bool added = false;
        ~MultiCleanup() {
            if (added) curl_multi_remove_handle(multi, handle);
            curl_multi_cleanup(multi);
        }
    } multiCleanup{multi, handle};
    CURLcode code = CURLE_OK;
    if (curl_multi_add_handle(multi, handle) != CURLM_OK)
        throw NetworkError(NetworkErrorCode::unknown, "could not start the transfer");
    multiCleanup.added = true;
    for (;;) {
        int running = 0;
        CURLMcode multiCode = curl_multi_perform(multi, &running);
        if (multiCode != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            // The text goes into the same buffer curl uses for its details, so errorFor appends it
            // to the message.
            std::snprintf(errorBuffer, sizeof(errorBuffer), "%s", curl_multi_strerror(multiCode));
            break;
        }
        if (running == 0) {
            int left = 0;
            // Stands unless a finished-transfer message replaces it, so a run that ends without a
            // result is an error and not a success.
            code = CURLE_GOT_NOTHING;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == handle)
                    code = message->data.result;
            }
            break;
        }
        // Header bytes count as activity too, so a slow but moving answer head is no stall.
        curl_off_t bodyBytes = 0;
        long headerBytes = 0;
        curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &bodyBytes);
        curl_easy_getinfo(handle, CURLINFO_HEADER_SIZE, &headerBytes);
        if (bodyBytes + headerBytes != transfer.lastReceived) {
            transfer.lastReceived = bodyBytes + headerBytes;
            transfer.lastActivity = std::chrono::steady_clock::now();
        }
        // Tested after the activity update, so bytes that arrived in this round count before the
        // idle timer is judged.
        if (mustEnd(transfer)) {
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        multiCode = curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        if (multiCode != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            std::snprintf(errorBuffer, sizeof(errorBuffer), "%s", curl_multi_strerror(multiCode));
            break;
        }
    }
    if (responseSeen) *responseSeen = transfer.headComplete;
    // The most specific cause comes first. A callback's exception or a stop also leaves a curl
    // error code behind, and testing code earlier would hide the real reason behind a general
    // message.
    if (transfer.callbackError) std::rethrow_exception(transfer.callbackError);
    if (transfer.cancelled) throw NetworkError::cancelled();
    if (transfer.timedOut) throw NetworkError(NetworkErrorCode::timedOut, "The request timed out.");
    if (transfer.pastDeadline) {
        char seconds[32];
        std::snprintf(seconds, sizeof(seconds), "%g", request.totalTimeout);
        throw NetworkError(NetworkErrorCode::timedOut,
                           std::string("The request timed out. (no complete answer within ") + seconds +
                               " s)");
    }
    if (code != CURLE_OK) throw errorFor(code, errorBuffer);
    // curl can report success although no final head was completed; the caller must not get such a
    // response with a status it could take for an answer.
    if (!transfer.headComplete)
        throw NetworkError(NetworkErrorCode::badServerResponse, "The server response was invalid.");
    return transfer.current;
}

std::pair<std::string, HttpResponse> performHttpGet(const HttpRequest& request, std::size_t maxBodySize,
                                                    std::function<bool()> isCancelled) {
    std::string body;
    HttpCallbacks callbacks;
    callbacks.isCancelled = std::move(isCancelled);
    // The size is tested before appending, so the body never grows past the limit; exactly
    // maxBodySize bytes are still accepted. The exception travels through onBodyData and ends the
    // transfer early.
    callbacks.onBody = [&](const char* data, std::size_t size) {
        if (body.size() + size > maxBodySize)
            throw NetworkError(NetworkErrorCode::badServerResponse, "The response body is too large.");
        body.append(data, size);
    };
    HttpResponse response = performHttpRequest(request, callbacks);
    return {std::move(body), std::move(response)};
}

// Works inwards: scheme, then fragment cut off, then authority up to the first "/" or "?", then
// path and query. Scheme characters are checked, but the scheme need not be http, so callers that
// care have to test it.
std::optional<UrlParts> parseUrl(std::string_view url) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
    UrlParts parts;
    parts.scheme = std::string(url.substr(0, schemeEnd));
    for (char c : parts.scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    std::string_view rest = url.substr(schemeEnd + 3);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    const auto authorityEnd = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view tail =
        authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    // User information is dropped. The last "@" is taken, so one inside a password does not cut
    // the host short.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    if (authority.empty()) return std::nullopt;
    // A bracketed IPv6 host holds colons of its own, so the port is looked for only after "]". The
    // brackets stay in host, which lets callers join host, ":" and port directly.
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        parts.host = std::string(authority.substr(0, close + 1));
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::nullopt;
            parts.port = std::string(authority.substr(close + 2));
        }
    } else {
        const auto colon = authority.rfind(':');
        parts.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) parts.port = std::string(authority.substr(colon + 1));
    }
    for (char c : parts.port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    if (parts.host.empty()) return std::nullopt;
    const auto question = tail.find('?');
    parts.path = std::string(tail.substr(0, question));
    if (question != std::string_view::npos) parts.query = std::string(tail.substr(question + 1));
    return parts;
}

std::string urlOrigin(const UrlParts& parts) {
    std::string scheme = parts.scheme;
    std::string host = parts.host;
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string port = parts.port;
    // With the default filled in, an https address without a port and one with 443 give the same
    // origin. Another scheme without a port ends in a bare ":".
    if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
    return scheme + "://" + host + ":" + port;
}

std::optional<std::string> resolveUrl(std::string_view base, std::string_view reference) {
    if (parseUrl(reference)) return std::string(reference);
    const auto baseParts = parseUrl(base);
    if (!baseParts) return std::nullopt;
    std::string authority = baseParts->host + (baseParts->port.empty() ? "" : ":" + baseParts->port);
    if (reference.rfind("//", 0) == 0) return baseParts->scheme + ":" + std::string(reference);
    const std::string prefix = baseParts->scheme + "://" + authority;
    if (!reference.empty() && reference.front() == '/') return prefix + std::string(reference);
    // A reference with only a query keeps the base path: "/a/b" with "?x=1" gives "/a/b?x=1".
    if (!reference.empty() && reference.front() == '?') {
        return prefix + (baseParts->path.empty() ? "/" : baseParts->path) + std::string(reference);
    }
    std::string directory = baseParts->path;
    const auto slash = directory.rfind('/');
    // Everything after the last slash of the base path is replaced: "/a/b" with "c" gives "/a/c".
    // Dot segments in the reference are left as they are.
    directory = slash == std::string::npos ? "/" : directory.substr(0, slash + 1);
    return prefix + directory + std::string(reference);
}

std::string percentEncode(std::string_view text, bool keepSlash) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The loop variable is unsigned so that the shift and the mask give digit indexes from 0 to
    // 15. A space, 0x20, becomes "%20"; a UTF-8 character of two bytes becomes two such groups.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A group is decoded only when both digits are valid: "%2F" gives 2 * 16 + 15 = 47, a
        // slash. A lone "%" or a broken group is copied unchanged, and "+" does not become a
        // space.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string appendPath(std::string base, std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (base.empty() || base.back() != '/') base += '/';
    base += path;
    return base;
}

} // namespace Hub
