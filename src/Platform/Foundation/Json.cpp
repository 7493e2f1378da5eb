#include "Platform/Foundation/Json.h"

#include <fmt/format.h>

#include <cmath>

namespace Json {

Document parse(std::string_view text, unsigned flags) {
    Document document;
    if (flags == defaultParseFlags) {
        document.Parse<defaultParseFlags>(text.data(), text.size());
    } else if (flags == (defaultParseFlags & ~rapidjson::kParseNanAndInfFlag)) {
        document.Parse<defaultParseFlags & ~rapidjson::kParseNanAndInfFlag>(text.data(), text.size());
    } else {
        document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    }
    if (document.HasParseError()) {
        const auto code = document.GetParseError();
        const auto offset = document.GetErrorOffset();
        throw ParseError(fmt::format("{} at offset {}", rapidjson::GetParseError_En(code), offset), code,
                         offset);
    }
    return document;
}

std::string stringify(const Value& value, bool pretty) {
    rapidjson::StringBuffer buffer;
    if (pretty) {
        rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
        writer.SetIndent(' ', 2);
        value.Accept(writer);
    } else {
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        value.Accept(writer);
    }
    return {buffer.GetString(), buffer.GetSize()};
}

std::string float32Literal(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    return fmt::format("{}", value);
}

const Value* member(const Value& object, std::string_view key) {
    if (!object.IsObject()) return nullptr;
    const auto it = object.FindMember(Value(key.data(), static_cast<rapidjson::SizeType>(key.size())));
    return it == object.MemberEnd() ? nullptr : &it->value;
}

} // namespace Json
