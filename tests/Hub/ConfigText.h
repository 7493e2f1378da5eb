#pragma once

#include <string_view>

#include "Hub/Config.h"
#include "Hub/YYJSONParser.h"

namespace HubTest {

// A configuration as the hub's JSON reader makes it from a file's text.
inline Hub::Config parse(std::string_view text) {
    return Hub::YYJSONParser::parseToConfig(text);
}

} // namespace HubTest
