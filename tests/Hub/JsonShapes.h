#pragma once

// Documents of one shape each, of about the size asked for: the shapes a hostile configuration file
// may give its bulk, for the JSON reader's tests and its benchmark. The refused ones take many
// times their size as values; from 1 MiB on they are beyond the reader's bound, the others within.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace HubTest {

// An array of `piece` repeated until the document has about `bytes` bytes.
inline std::string arrayOf(const std::string& piece, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + piece.size() + 2);
    out += '[';
    while (out.size() < bytes) {
        if (out.size() > 1) out += ',';
        out += piece;
    }
    return out + "]";
}

inline std::string nested(const std::string& open, const std::string& close, int depth,
                          const std::string& inner) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += open;
    out += inner;
    for (int i = 0; i < depth; ++i) out += close;
    return out;
}

// An object of members "k0", "k1", ... whose values are all `value`.
inline std::string objectOf(const std::string& value, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + value.size() + 16);
    out += '{';
    for (std::size_t i = 0; out.size() < bytes; ++i) {
        if (i) out += ',';
        out += "\"k" + std::to_string(i) + "\":" + value;
    }
    return out + "}";
}

struct JsonShape {
    const char* name;
    std::function<std::string(std::size_t bytes)> make;
    bool refused;
};

inline const std::vector<JsonShape>& jsonShapes() {
    static const std::vector<JsonShape> shapes{
        {"[{\"a\":1}, ...]", [](std::size_t n) { return arrayOf("{\"a\":1}", n); }, true},
        {"[[[0]], ...]", [](std::size_t n) { return arrayOf("[[0]]", n); }, true},
        {"[[0], ...]", [](std::size_t n) { return arrayOf("[0]", n); }, true},
        {"arrays 500 deep", [](std::size_t n) { return arrayOf(nested("[", "]", 500, "0"), n); }, true},
        {"objects 500 deep", [](std::size_t n) { return arrayOf(nested("{\"a\":", "}", 500, "0"), n); },
         true},
        {"[{}, ...]", [](std::size_t n) { return arrayOf("{}", n); }, true},
        {"[true, ...]", [](std::size_t n) { return arrayOf("true", n); }, true},
        {"mixed scalars", [](std::size_t n) { return arrayOf("1,\"a\",true,null,2.5", n); }, true},
        {"object of strings", [](std::size_t n) { return objectOf("\"v\"", n); }, true},
        {"[[\"a\", 1], ...]", [](std::size_t n) { return arrayOf("[\"a\",1]", n); }, true},
        {"[{\"a\":\"b\"}, ...]", [](std::size_t n) { return arrayOf("{\"a\":\"b\"}", n); }, true},
        {"[[], ...]", [](std::size_t n) { return arrayOf("[]", n); }, false},
        {"[[\"a\"], ...]", [](std::size_t n) { return arrayOf("[\"a\"]", n); }, false},
        {"[[\"a\", \"bc\"], ...]", [](std::size_t n) { return arrayOf("[\"a\",\"bc\"]", n); }, false},
        {"[[\"a\", -1.5], ...]", [](std::size_t n) { return arrayOf("[\"a\",-1.5]", n); }, false},
        {"object of integers", [](std::size_t n) { return objectOf("7", n); }, false},
        {"integers", [](std::size_t n) { return arrayOf("12345", n); }, false},
        {"reals", [](std::size_t n) { return arrayOf("-1.25", n); }, false},
        {"strings", [](std::size_t n) { return arrayOf("\"abcde\"", n); }, false},
    };
    return shapes;
}

} // namespace HubTest
