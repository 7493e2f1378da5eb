#pragma once

// Reads the bytes of a JSON document straight into a Config, with no intermediate document.
//
// Strict JSON (no comments, no trailing commas, no byte-order mark, valid UTF-8 only) plus the
// literals NaN, Inf, Infinity and their negatives. Reals become the nearest 32-bit float (1e40 is
// +inf); integers above the signed 64-bit range become floats; strings and keys end at their first
// NUL; a repeated key keeps its last value. Containers may nest Config::maximumNestingDepth deep.
// The reader is RapidJSON's, so error codes, messages and positions are RapidJSON's.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Hub/Config.h"
#include "Platform/Foundation/Error.h"

namespace Hub {

class YYJSONParser {
public:
    enum class ParseErrorKind { readFailed, nullDocument };

    class ParseError : public Platform::CaseError<ParseErrorKind> {
    public:
        // "yyjson read failed (code <code>) at position <position>: <message>"
        static ParseError readFailed(std::uint32_t code, std::string message, std::int64_t position);
        // "yyjson returned null document"
        static ParseError nullDocument();

        std::uint32_t code() const noexcept { return code_; }
        const std::string& message() const noexcept { return message_; }
        // Byte offset into the input.
        std::int64_t position() const noexcept { return position_; }

    private:
        ParseError(ParseErrorKind kind, std::string description, std::uint32_t code, std::string message,
                   std::int64_t position);
        std::uint32_t code_;
        std::string message_;
        std::int64_t position_;
    };

    // The Config of the document's root value. Throws ParseError; empty input is readFailed with code
    // 0, message "empty data" and position 0.
    static Config parseToConfig(std::string_view bytes);

    // The memory the values of a document may take, about 4.5 times its size and never less than
    // minimumValueBytes: together with the document itself, a read never takes more than about six
    // times what it reads. A document whose values would take more (a hundred million tiny objects
    // fit in the size limit) is refused as readFailed, its message naming this bound. Large tables
    // of numbers, strings and pairs are kept packed, close to the size of their text.
    static std::size_t maximumValueBytes(std::size_t documentBytes);
    static constexpr std::size_t minimumValueBytes = std::size_t(4) << 20;

private:
    class Builder;
    static Config::Dictionary dictionaryFrom(BinaryDistinctString* keys, Config* values, std::size_t count) {
        return Config::Dictionary::fromMovedRanges(keys, values, count);
    }
    static Config::Array packedArrayFrom(std::vector<unsigned char> bytes, std::size_t count, int width,
                                         bool floats) {
        return Config::Array::packed(std::move(bytes), count, width, floats);
    }
    static Config::Array packedStringsFrom(std::string texts, std::vector<std::uint32_t> ends) {
        return Config::Array::packedStrings(std::move(texts), std::move(ends));
    }
    static Config::Array packedStringArraysFrom(std::string texts, std::vector<std::uint32_t> ends,
                                                std::vector<std::uint32_t> groups) {
        return Config::Array::packedStringArrays(std::move(texts), std::move(ends), std::move(groups));
    }
    static Config::Array packedPairsFrom(std::string texts, std::vector<std::uint32_t> ends,
                                         std::vector<float> numbers) {
        return Config::Array::packedPairs(std::move(texts), std::move(ends), std::move(numbers));
    }
    static Config::Dictionary packedIntegersFrom(std::string keys, std::vector<std::uint32_t> ends,
                                                 std::vector<unsigned char> values, int width) {
        return Config::Dictionary::packedIntegers(std::move(keys), std::move(ends), std::move(values), width);
    }
};

// Configuration files (tokenizer, model and generation settings) are a few MiB; the largest
// real tokenizer files stay well below this. Anything larger is refused before it is read.
inline constexpr std::uintmax_t maxConfigurationFileSize = std::uintmax_t(128) << 20;

// The bytes of a configuration file. Throws std::filesystem::error naming the file when it does not
// exist, is no regular file, cannot be read or is larger than maxConfigurationFileSize.
std::string readConfigurationFile(const std::filesystem::path& path);

} // namespace Hub
