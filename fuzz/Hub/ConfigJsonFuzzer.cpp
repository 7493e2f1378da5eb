// JSON bytes into a Config: the reader either fails with its own error or accepts well-formed UTF-8
// and gives a value whose coded form reads back to an equal value; decoding that form never fails.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unicode/ustring.h>

#include "Hub/Config.h"
#include "Hub/YYJSONParser.h"

namespace {

// Accepted input is pushed through description, hash, key lookups and a round trip of encode and
// parse, and a broken expectation ends the process through fail, whose abort the fuzzer records as
// a crash. A ParseError on the first parse ends the run quietly, while one on the re-read is a
// finding. holdsNaN walks arrays and dictionaries recursively, because a single NaN at any depth
// makes a value unequal to itself and the final comparison meaningless.
bool holdsNaN(const Hub::Config& config) {
    switch (config.kind()) {
    case Hub::Config::Data::Kind::floating:
        return std::isnan(*config.floating());
    case Hub::Config::Data::Kind::array: {
        const auto array = config.array();
        for (const auto& element : *array) {
            if (holdsNaN(element)) return true;
        }
        return false;
    }
    case Hub::Config::Data::Kind::dictionary: {
        const auto dictionary = config.dictionary();
        for (const auto& [key, value] : *dictionary) {
            if (holdsNaN(value)) return true;
        }
        return false;
    }
    default:
        return false;
    }
}

bool isWellFormedUtf8(std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    // With no destination buffer ICU only measures, so well-formed non-empty text ends in
    // U_BUFFER_OVERFLOW_ERROR, which must count as success. For example "a" sets length to 1 with
    // that status and passes, while a lone byte 0xFF gives U_INVALID_CHAR_FOUND and is refused.
    return status != U_INVALID_CHAR_FOUND && status != U_ILLEGAL_CHAR_FOUND;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Hub::Config config;
    try {
        config = Hub::YYJSONParser::parseToConfig(bytes);
    } catch (const Hub::YYJSONParser::ParseError& error) {
        // The prefix is exactly 18 characters long; whatever detail follows it may vary, and a
        // shorter message fails the comparison.
        if (std::string_view(error.what()).substr(0, 18) != "yyjson read failed")
            fail("unexpected error text");
        return 0;
    }

    if (!isWellFormedUtf8(bytes)) fail("ill-formed UTF-8 was accepted");

    (void)config.description();
    (void)config.hashValue();
    if (const auto dictionary = config.dictionary()) {
        for (const auto& [key, value] : *dictionary) {
            (void)config[Hub::Config::uncamelCase(key)];
            (void)key.count();
        }
    }

    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    if (!config.encode(writer)) fail("encoding failed");
    Hub::Config again;
    try {
        again = Hub::YYJSONParser::parseToConfig(std::string_view(buffer.GetString(), buffer.GetSize()));
    } catch (const Hub::YYJSONParser::ParseError& error) {
        // This text came from the encoder, not from the fuzzer, so a parse error here is a
        // finding.
        fail(error.what());
    }
    if (!holdsNaN(config) && !(again == config)) fail("the coded form reads back to another value");
    // Decoding reads [unsigned, text] arrays as tokens, so only its robustness is checked here.
    (void)Hub::Config::decode(Json::parse(buffer.GetString()));
    return 0;
}
