/*
 * Turns repository kinds and coded repositories into values, and failures into hub client errors
 * with readable text. Decoding a Repo goes through repoTypeFromRawValue, whose strings mirror
 * those of rawValue. The HubClientError factories compose the full message first and then fill in
 * the payload fields that belong to the case. Factories that wrap another exception take their
 * wording from localizedDescription, which chooses it by the exception's dynamic type.
 */
#include "Hub/HubRepo.h"

#include <filesystem>
#include <new>
#include <string_view>

#include <fmt/format.h>

namespace Hub {

std::string_view rawValue(RepoType type) noexcept {
    switch (type) {
    case RepoType::models:
        return "models";
    case RepoType::datasets:
        return "datasets";
    case RepoType::spaces:
        return "spaces";
    }
    // Reached when the value matches no enumerator, for instance after a cast from an integer; it
    // then reads as a model repository.
    return "models";
}

// Must accept the same strings rawValue returns, or an encoded Repo could not be decoded again.
// "Models" and an empty view both give nullopt.
std::optional<RepoType> repoTypeFromRawValue(std::string_view rawValue) noexcept {
    if (rawValue == "models") return RepoType::models;
    if (rawValue == "datasets") return RepoType::datasets;
    if (rawValue == "spaces") return RepoType::spaces;
    return std::nullopt;
}

// The presence of both keys is checked before either value's type, so {"id": 5} fails for the
// missing "type" and not for the number. Additional keys are ignored.
Repo Repo::decode(const Json::Value& json) {
    if (!json.IsObject())
        throw DecodingError("Expected to decode a repository object but found another value.");
    const Json::Value* id = Json::member(json, "id");
    const Json::Value* type = Json::member(json, "type");
    if (id == nullptr) throw DecodingError("No value associated with key \"id\".");
    if (type == nullptr) throw DecodingError("No value associated with key \"type\".");
    if (!id->IsString()) throw DecodingError("Expected a string for key \"id\".");
    if (!type->IsString()) throw DecodingError("Expected a string for key \"type\".");
    // The view borrows the characters held by `json`, which outlives it here. Passing the length
    // keeps a string with an embedded NUL whole.
    const std::string_view kind(type->GetString(), type->GetStringLength());
    const auto repoType = repoTypeFromRawValue(kind);
    if (!repoType) throw DecodingError(fmt::format("Cannot initialize RepoType from invalid value {}", kind));
    return Repo(std::string(id->GetString(), id->GetStringLength()), *repoType);
}

std::string localizedDescription(const std::exception& error) {
    // Tested first so that a platform error's own description wins over the plain what() used at
    // the end.
    if (const auto* platformError = dynamic_cast<const Platform::Error*>(&error)) {
        return platformError->localizedDescription();
    }
    // what() of a bad_alloc is an implementation-defined text such as "std::bad_alloc", which
    // tells a user little.
    if (dynamic_cast<const std::bad_alloc*>(&error)) return "there is not enough memory";
    std::string text = error.what();
    // The library's own prefix would stand beside "File system error: ".
    constexpr std::string_view prefix = "filesystem error: ";
    // rfind from position 0 can match only at the very start, so the same phrase further in is
    // kept. "filesystem error: cannot open" becomes "cannot open".
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&error) && text.rfind(prefix, 0) == 0)
        text.erase(0, prefix.size());
    return text;
}

std::string localizedDescription(std::exception_ptr error) {
    // Rethrowing a null pointer is undefined behaviour, so null gives an empty text; networkError
    // with a null cause then reads just "Network error: ".
    if (!error) return {};
    try {
        // An exception_ptr offers no access to its object, so it is rethrown and caught by
        // reference, which preserves the dynamic type the other overload tests.
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return localizedDescription(caught);
    } catch (...) {
        return "unknown error";
    }
}

HubClientError HubClientError::httpStatusCode(std::int64_t statusCode) {
    HubClientError error(HubClientErrorKind::httpStatusCode,
                         fmt::format("HTTP error with status code: {}", statusCode));
    error.statusCode_ = statusCode;
    return error;
}

HubClientError HubClientError::httpStatusCode(std::int64_t statusCode, const std::string& context) {
    // Without a context the shorter form is used, which avoids a trailing "()" in the message.
    if (context.empty()) return httpStatusCode(statusCode);
    HubClientError error(HubClientErrorKind::httpStatusCode,
                         fmt::format("HTTP error with status code: {} ({})", statusCode, context));
    error.statusCode_ = statusCode;
    error.text_ = context;
    return error;
}

HubClientError HubClientError::jsonSerialization(std::filesystem::path fileURL, std::string message) {
    // The message is copied into the description here because the same string is moved into text_
    // below.
    HubClientError error(HubClientErrorKind::jsonSerialization, message);
    error.fileURL_ = std::move(fileURL);
    error.text_ = std::move(message);
    return error;
}

// Defines one factory per case that carries a text; `name` serves both as the function and as the
// enumerator. The description is built from `text` before it is moved into text_, and that order
// must stay.
#define HUB_TEXT_CASE(name, prefix)                                                                          \
    HubClientError HubClientError::name(std::string text) {                                                  \
        HubClientError error(HubClientErrorKind::name, prefix + text);                                       \
        error.text_ = std::move(text);                                                                       \
        return error;                                                                                        \
    }

HUB_TEXT_CASE(downloadError, "Download failed: ")
HUB_TEXT_CASE(fileNotFound, "File not found: ")
HUB_TEXT_CASE(resourceNotFound, "Resource not found: ")
HUB_TEXT_CASE(configurationMissing, "Required configuration file missing: ")
HUB_TEXT_CASE(parseError, "Parse error: ")

#undef HUB_TEXT_CASE

HubClientError HubClientError::downloadError(std::string text, std::exception_ptr cause) {
    HubClientError error = downloadError(std::move(text));
    error.underlying_ = std::move(cause);
    return error;
}

HubClientError HubClientError::outOfMemoryReading(const std::filesystem::path& file) {
    std::error_code error;
    // The error_code overload keeps a failed size query from throwing in place of the error being
    // built; the size is then left out. With 2048 bytes the text ends in "(2048 bytes)".
    const auto size = std::filesystem::file_size(file, error);
    return parseError("there is not enough memory to read " + file.string() +
                      (error ? std::string() : " (" + std::to_string(size) + " bytes)"));
}

HubClientError HubClientError::networkError(std::exception_ptr underlying) {
    // The description is read from `underlying` before the pointer is moved away.
    HubClientError error(HubClientErrorKind::networkError,
                         "Network error: " + Hub::localizedDescription(underlying));
    error.underlying_ = std::move(underlying);
    return error;
}

// A plain reference cannot be kept beyond the call, so this form records the text alone and
// underlyingError() stays null.
HubClientError HubClientError::networkError(const std::exception& underlying) {
    return HubClientError(HubClientErrorKind::networkError,
                          "Network error: " + Hub::localizedDescription(underlying));
}

HubClientError HubClientError::fileSystemError(std::exception_ptr underlying) {
    HubClientError error(HubClientErrorKind::fileSystemError,
                         "File system error: " + Hub::localizedDescription(underlying));
    error.underlying_ = std::move(underlying);
    return error;
}

HubClientError HubClientError::fileSystemError(const std::exception& underlying) {
    return HubClientError(HubClientErrorKind::fileSystemError,
                          "File system error: " + Hub::localizedDescription(underlying));
}

HubClientError HubClientError::fileSystemError(const std::exception& underlying, std::exception_ptr cause) {
    HubClientError error = fileSystemError(underlying);
    error.underlying_ = std::move(cause);
    return error;
}

HubClientError HubClientError::authorizationRequired() {
    return HubClientError(HubClientErrorKind::authorizationRequired,
                          "Authentication required. Please provide a valid hub token.");
}

HubClientError HubClientError::parse() {
    return HubClientError(HubClientErrorKind::parse, "Failed to parse server response.");
}

HubClientError HubClientError::unexpectedError() {
    return HubClientError(HubClientErrorKind::unexpectedError, "An unexpected error occurred.");
}

} // namespace Hub
