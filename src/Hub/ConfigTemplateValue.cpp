// The conversion of configuration values into template values.

#include <charconv>
#include <string>

#include "Hub/Config.h"
#include "Jinja/Value.h"

namespace Hub {

namespace {

// The double that the float's shortest decimal text reads as, so 0.1f becomes 0.1 and not
// 0.10000000149011612.
double shortestDouble(float value) {
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, value);
    double out = 0;
    if (written.ec == std::errc() && std::from_chars(text, written.ptr, out).ec == std::errc()) return out;
    return static_cast<double>(value);
}

} // namespace

Jinja::Value Config::jinjaValue() const {
    using Kind = Data::Kind;
    switch (kind()) {
    case Kind::string:
        return Jinja::Value(std::get<BinaryDistinctString>(value.storage).string());
    case Kind::integer:
        return Jinja::Value(std::get<std::int64_t>(value.storage));
    case Kind::boolean:
        return Jinja::Value(std::get<bool>(value.storage));
    case Kind::floating:
        return Jinja::Value(shortestDouble(std::get<float>(value.storage)));
    case Kind::token: {
        const auto& token = std::get<Token>(value.storage);
        return Jinja::Value::object({{std::to_string(token.id), Jinja::Value(token.text.string())}});
    }
    case Kind::dictionary: {
        // Keys whose texts are equal (two encodings of one text) become one entry: the last value
        // wins, at the place of the first.
        Jinja::Object entries;
        for (const auto& [key, entry] : std::get<Dictionary>(value.storage))
            entries.updateValue(entry.jinjaValue(), key.string());
        return Jinja::Value(std::move(entries));
    }
    case Kind::array: {
        Jinja::Array items;
        for (const auto& element : std::get<Array>(value.storage)) items.push_back(element.jinjaValue());
        return Jinja::Value(std::move(items));
    }
    case Kind::null:
        return Jinja::Value::null();
    }
    return Jinja::Value::null();
}

} // namespace Hub
