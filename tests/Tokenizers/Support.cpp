/*
 * Turns JSON text into configuration values and relative fixture names into full paths for the
 * tokenizer tests.
 */
#include "Support.h"

#include "Hub/YYJSONParser.h"

namespace TokenizerTesting {

Hub::Config json(std::string_view text) {
    return Hub::YYJSONParser::parseToConfig(text);
}

std::string fixturePath(std::string_view relative) {
    return std::string(PARLANDIO_FIXTURES_DIR) + "/" + std::string(relative);
}

} // namespace TokenizerTesting
