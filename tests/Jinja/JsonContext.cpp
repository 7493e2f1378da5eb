/*
 * Turns parsed JSON into the values and named variables that templates render with, and reads
 * whole files as text. jsonContext makes a variable of each member of the outermost object, and
 * jsonToValue recurses through what lies below them.
 */
#include "JsonContext.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace JinjaTesting {

using Jinja::Value;

Value jsonToValue(const Json::Value& json) {
    if (json.IsNull()) return Value::null();
    if (json.IsBool()) return Value(json.GetBool());
    // Tested before IsNumber, which also accepts integers: 1 stays an integer, while an integer
    // beyond the signed 64-bit range becomes a double.
    if (json.IsInt64()) return Value(json.GetInt64());
    if (json.IsNumber()) return Value(json.GetDouble());
    if (json.IsString()) return Value(std::string(json.GetString(), json.GetStringLength()));
    if (json.IsArray()) {
        Jinja::Array items;
        for (const auto& item : json.GetArray()) items.push_back(jsonToValue(item));
        return Value(std::move(items));
    }
    std::vector<std::pair<std::string, Value>> entries;
    for (const auto& member : json.GetObject())
        entries.emplace_back(std::string(member.name.GetString(), member.name.GetStringLength()),
                             jsonToValue(member.value));
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return Value::object(std::move(entries));
}

std::unordered_map<std::string, Value> jsonContext(const Json::Value& object) {
    std::unordered_map<std::string, Value> context;
    for (const auto& member : object.GetObject())
        context.emplace(member.name.GetString(), jsonToValue(member.value));
    return context;
}

std::string readFile(const std::string& path) {
    // A path that cannot be opened yields an empty string, not an exception.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace JinjaTesting
