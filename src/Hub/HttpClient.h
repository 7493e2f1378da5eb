#pragma once

// The HTTP layer of the hub client over libcurl. One request per call; redirects are never
// followed here, so every caller decides itself which redirect it follows and which header
// fields go along.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Foundation/Error.h"

namespace Hub {

// A transport failure: no connection, a time-out, a connection cut, a cancelled request. It
// stands in for the platform's URL-loading error.
enum class NetworkErrorCode {
    unknown,
    cancelled,
    badURL,
    timedOut,
    cannotFindHost,
    cannotConnectToHost,
    networkConnectionLost,
    notConnectedToInternet,
    resourceUnavailable,
    tooManyRedirects,
    badServerResponse,
};

class NetworkError : public Platform::CaseError<NetworkErrorCode> {
public:
    NetworkError(NetworkErrorCode code, std::string message)
        : Platform::CaseError<NetworkErrorCode>(code, std::move(message)) {}
    NetworkErrorCode code() const noexcept { return kind(); }

    static NetworkError cancelled() { return NetworkError(NetworkErrorCode::cancelled, "cancelled"); }
};

// Header fields in arrival order; names compare without regard to case.
class HttpHeaders {
public:
    void add(std::string name, std::string value);
    void set(std::string name, std::string value); // replaces every field of that name
    void remove(std::string_view name);
    std::optional<std::string> value(std::string_view name) const; // the first field of that name
    bool contains(std::string_view name) const { return value(name).has_value(); }
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
    void clear() { fields_.clear(); }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpResponse {
    long statusCode = 0;
    std::string url; // the address that gave this response
    HttpHeaders headers;
};

struct HttpRequest {
    std::string method = "GET"; // "GET" or "HEAD"
    std::string url;
    HttpHeaders headers;
    // Seconds without any progress (connecting or receiving) after which the request fails with
    // timedOut.
    double idleTimeout = 60;
    // Seconds the whole exchange (connecting, head and body) may take; past it the request fails
    // with timedOut even while bytes still trickle in.
    double totalTimeout = 600;
};

struct HttpCallbacks {
    // Polled while the request runs (at least every 100 ms, also while nothing arrives); true
    // cancels it with NetworkErrorCode::cancelled.
    std::function<bool()> isCancelled;
    // Called once the final (non-1xx) response head has arrived, before any body byte.
    std::function<void(const HttpResponse&)> onResponse;
    // Receives the body of a response whose status is below 300 or at least 400; the body of a
    // redirect answer is dropped. An exception thrown here ends the request and is rethrown.
    std::function<void(const char* data, std::size_t size)> onBody;
};

// Sends one request. Returns the response when one arrived and its body was read completely;
// throws NetworkError for transport failures, or rethrows what a callback threw. `responseSeen`
// (when given) tells the caller whether the failure came after the response head.
HttpResponse performHttpRequest(const HttpRequest& request, const HttpCallbacks& callbacks,
                                bool* responseSeen = nullptr);

// Sends a GET and returns the body whole, at most `maxBodySize` bytes (larger bodies fail with
// badServerResponse).
std::pair<std::string, HttpResponse> performHttpGet(const HttpRequest& request,
                                                    std::size_t maxBodySize = 64u << 20,
                                                    std::function<bool()> isCancelled = {});

// URL helpers.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;  // empty when not given
    std::string path;  // with its leading "/", or empty
    std::string query; // without "?"
};
// Splits an absolute http(s) URL; absent when it is not one.
std::optional<UrlParts> parseUrl(std::string_view url);
// scheme://host[:port] with the default port made explicit, lower-cased scheme and host.
std::string urlOrigin(const UrlParts& parts);
// Resolves a Location value against the URL it came from (absolute, scheme-relative,
// absolute-path or relative-path references).
std::optional<std::string> resolveUrl(std::string_view base, std::string_view reference);
// Percent-encodes every byte outside the unreserved set; with keepSlash "/" stays.
std::string percentEncode(std::string_view text, bool keepSlash);
std::string percentDecode(std::string_view text);
// Appends a path to a base URL with exactly one "/" between them.
std::string appendPath(std::string base, std::string_view path);

} // namespace Hub
