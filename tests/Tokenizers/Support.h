#pragma once

// Shared helpers of the tokenizer tests.

#include <string>
#include <string_view>

#include "Hub/Config.h"

namespace TokenizerTesting {

// The blanks the tokenizers write into pieces: the metaspace U+2581 and the byte-level blank U+0120.
inline const std::string meta = "\xE2\x96\x81";
inline const std::string G = "\xC4\xA0";

// A configuration value from JSON text, read by the hub's JSON reader.
Hub::Config json(std::string_view text);

// The message of the exception `action` throws, or "<no error>".
template <class Action> std::string errorMessage(Action&& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<no error>";
}

std::string fixturePath(std::string_view relative);

} // namespace TokenizerTesting
