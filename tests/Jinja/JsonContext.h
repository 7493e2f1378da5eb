#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "Jinja/Value.h"
#include "Platform/Foundation/Json.h"

namespace JinjaTesting {

// JSON as the tokenizers hand it to templates: objects with their keys sorted.
Jinja::Value jsonToValue(const Json::Value& json);
std::unordered_map<std::string, Jinja::Value> jsonContext(const Json::Value& object);
std::string readFile(const std::string& path);

} // namespace JinjaTesting
