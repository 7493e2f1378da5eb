#pragma once

// Repository identifiers of the model hub and the hub client's error type.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Json.h"

namespace Hub {

// The kind of a repository; the raw value is the first path segment of its cache folder and of the
// listing request's path.
enum class RepoType { models, datasets, spaces };

std::string_view rawValue(RepoType type) noexcept;
// The case whose raw value equals `rawValue` exactly (case-sensitive), or nothing.
std::optional<RepoType> repoTypeFromRawValue(std::string_view rawValue) noexcept;

// Thrown when a coded value cannot be read back.
class DecodingError : public Platform::Error {
public:
    using Platform::Error::Error;
};

struct Repo {
    // Owner and name separated by "/", as the hub writes it.
    std::string id;
    RepoType type;

    Repo(std::string id, RepoType type) : id(std::move(id)), type(type) {}

    friend bool operator==(const Repo&, const Repo&) = default;

    // Coded form: {"id": <id>, "type": <raw value>}.
    template <class Writer> bool encode(Writer& writer) const {
        const std::string_view kind = rawValue(type);
        return writer.StartObject() && writer.Key("id") &&
               writer.String(id.data(), static_cast<rapidjson::SizeType>(id.size())) && writer.Key("type") &&
               writer.String(kind.data(), static_cast<rapidjson::SizeType>(kind.size())) &&
               writer.EndObject();
    }
    // Both keys are required; throws DecodingError for a missing key, a value of the wrong type or an
    // unknown kind.
    static Repo decode(const Json::Value& json);
};

enum class HubClientErrorKind {
    httpStatusCode,
    jsonSerialization,
    downloadError,
    fileNotFound,
    networkError,
    resourceNotFound,
    configurationMissing,
    fileSystemError,
    parseError,
    authorizationRequired,
    parse,
    unexpectedError,
};

// Request and loading failures of the hub client. what() and localizedDescription() give the case's
// English text.
class HubClientError : public Platform::CaseError<HubClientErrorKind> {
public:
    // "HTTP error with status code: 404"
    static HubClientError httpStatusCode(std::int64_t statusCode);
    // The same, followed by what failed in parentheses: "HTTP error with status code: 500 (the
    // listing of ... from host)"; the context is also the error's text().
    static HubClientError httpStatusCode(std::int64_t statusCode, const std::string& context);
    // The message itself.
    static HubClientError jsonSerialization(std::filesystem::path fileURL, std::string message);
    // "Download failed: " + text
    static HubClientError downloadError(std::string text);
    // The same, keeping the failure behind it (a transport error) as the underlying error.
    static HubClientError downloadError(std::string text, std::exception_ptr cause);
    // "File not found: " + text
    static HubClientError fileNotFound(std::string text);
    // "Network error: " + the wrapped error's localized description.
    static HubClientError networkError(std::exception_ptr error);
    static HubClientError networkError(const std::exception& error);
    // "Resource not found: " + text
    static HubClientError resourceNotFound(std::string text);
    // "Required configuration file missing: " + file name
    static HubClientError configurationMissing(std::string fileName);
    // "File system error: " + the wrapped error's localized description.
    static HubClientError fileSystemError(std::exception_ptr error);
    static HubClientError fileSystemError(const std::exception& error);
    // Described by `error`, keeping `cause` (the system's error, with its code) as the underlying
    // error.
    static HubClientError fileSystemError(const std::exception& error, std::exception_ptr cause);
    // "Parse error: " + text
    static HubClientError parseError(std::string text);
    // parseError naming a file that could not be read into memory: "there is not enough memory to
    // read <path> (<size> bytes)".
    static HubClientError outOfMemoryReading(const std::filesystem::path& file);
    // "Authentication required. Please provide a valid hub token."
    static HubClientError authorizationRequired();
    // "Failed to parse server response."
    static HubClientError parse();
    // "An unexpected error occurred."
    static HubClientError unexpectedError();

    std::string errorDescription() const { return what(); }

    // The payloads; each is empty for the cases that do not carry it.
    std::int64_t statusCode() const noexcept { return statusCode_; }
    const std::filesystem::path& fileURL() const noexcept { return fileURL_; }
    // The text of jsonSerialization, downloadError, fileNotFound, resourceNotFound,
    // configurationMissing and parseError, and the context of httpStatusCode.
    const std::string& text() const noexcept { return text_; }
    // The wrapped error of networkError and fileSystemError, when it was given as an exception_ptr,
    // and the cause given to downloadError.
    std::exception_ptr underlyingError() const noexcept { return underlying_; }

private:
    HubClientError(HubClientErrorKind kind, std::string description)
        : CaseError(kind, std::move(description)) {}
    std::int64_t statusCode_ = 0;
    std::filesystem::path fileURL_;
    std::string text_;
    std::exception_ptr underlying_;
};

// The localized description of any error: Platform::Error's localizedDescription(), else what()
// (a filesystem error's without the library's "filesystem error: " in front).
std::string localizedDescription(const std::exception& error);
std::string localizedDescription(std::exception_ptr error);

} // namespace Hub
