#pragma once

// The dynamically typed value every JSON configuration file of a model is read into. Strings and
// dictionary keys are BinaryDistinctString values, so keys that differ only in their Unicode
// encoding stay apart. Accessors never fail: the wrong case gives an empty optional, the caller's
// default or null.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "Hub/BinaryDistinctString.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Json.h"

namespace Jinja {
class Value;
}

namespace Hub {

class Config;
class YYJSONParser;

// A dictionary from BinaryDistinctString to Config. Entries iterate in insertion order; inserting an
// existing key replaces its value in place. Copies share their storage until one of them changes
// (copy-on-write), so handing a large vocabulary around is cheap. Lookups hash the code units once.
class ConfigDictionary {
public:
    using Entry = std::pair<BinaryDistinctString, Config>;
    using const_iterator = const Entry*;

    ConfigDictionary() = default;
    // A repeated key keeps the value of its last entry.
    ConfigDictionary(std::initializer_list<Entry> entries);
    explicit ConfigDictionary(std::vector<Entry> entries);

    std::size_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }
    // Reaching the entries of a packed dictionary makes them, once, for all copies.
    const_iterator begin() const;
    const_iterator end() const;

    // The stored value, or null when the key is absent. The pointer lives as long as this dictionary
    // is neither changed nor destroyed.
    const Config* find(const BinaryDistinctString& key) const;
    bool contains(const BinaryDistinctString& key) const { return find(key) != nullptr; }
    void insertOrAssign(BinaryDistinctString key, Config value);
    void reserve(std::size_t count);

    // Calls visit(key, value) for every entry in order, the key as UTF-8 text (std::string_view)
    // and the value as a const Config&. A packed dictionary is read as it is, without making its
    // entries, so a vocabulary can be taken over at the cost of its text.
    template <class Visit> void forEachEntry(Visit&& visit) const {
        visitEntries(
            [](void* context, std::string_view key, const Config& value) {
                (*static_cast<std::remove_reference_t<Visit>*>(context))(key, value);
            },
            const_cast<void*>(static_cast<const void*>(&visit)));
    }

    // Same entries by code units, values equal under Config's equality; order does not matter.
    friend bool operator==(const ConfigDictionary& a, const ConfigDictionary& b);

private:
    friend class YYJSONParser;
    // Moves `count` keys and values in; a repeated key keeps its last value. Hashes all keys first
    // and prefetches their slots ahead of the inserts, which matters for vocabularies.
    static ConfigDictionary fromMovedRanges(BinaryDistinctString* keys, Config* values, std::size_t count);
    // A dictionary of integers kept packed: the keys' UTF-8 texts side by side (`ends` holds where
    // each one ends) and the integers as `width`-byte signed numbers in native byte order. The keys
    // must be distinct and cut at their first NUL, the text well-formed UTF-8.
    static ConfigDictionary packedIntegers(std::string keys, std::vector<std::uint32_t> ends,
                                           std::vector<unsigned char> values, int width);
    void visitEntries(void (*visit)(void*, std::string_view, const Config&), void* context) const;

    struct Storage;
    std::shared_ptr<Storage> storage_;
    Storage& mutableStorage();
};

// An ordered list of Config with copy-on-write storage. An array of numbers read from a file is
// kept packed (a byte or a few per number) until its elements are first reached, so a large table
// that nothing reads costs little more than its text.
class ConfigArray {
public:
    using const_iterator = const Config*;

    ConfigArray() = default;
    ConfigArray(std::initializer_list<Config> elements);
    explicit ConfigArray(std::vector<Config> elements);

    std::size_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }
    // Reaching the elements of a packed array makes them, once, for all copies.
    const_iterator begin() const;
    const_iterator end() const;
    // Precondition: index < size().
    const Config& operator[](std::size_t index) const;
    void push_back(Config element);
    void reserve(std::size_t count);

    // When every element is a string, calls visit(text) with each one's UTF-8 text
    // (std::string_view) in order and returns true; otherwise visits nothing and returns false. A
    // packed array of strings is read as it is, without making its elements.
    template <class Visit> bool forEachString(Visit&& visit) const {
        return visitStrings(
            [](void* context, std::string_view text) {
                (*static_cast<std::remove_reference_t<Visit>*>(context))(text);
            },
            const_cast<void*>(static_cast<const void*>(&visit)));
    }

    // When every element is an array of strings only, calls visit(texts) with each one's UTF-8
    // texts (std::span<const std::string_view>) in order and returns true; otherwise visits
    // nothing and returns false. A packed array of string arrays is read as it is.
    template <class Visit> bool forEachStringArray(Visit&& visit) const {
        return visitStringArrays(
            [](void* context, std::span<const std::string_view> texts) {
                (*static_cast<std::remove_reference_t<Visit>*>(context))(texts);
            },
            const_cast<void*>(static_cast<const void*>(&visit)));
    }

    // When every element is an array of a string and a real number, calls visit(text, number)
    // with each one's UTF-8 text (std::string_view) and number (float) in order and returns true;
    // otherwise visits nothing and returns false. A packed array of such pairs is read as it is.
    template <class Visit> bool forEachStringRealPair(Visit&& visit) const {
        return visitPairs(
            [](void* context, std::string_view text, float number) {
                (*static_cast<std::remove_reference_t<Visit>*>(context))(text, number);
            },
            const_cast<void*>(static_cast<const void*>(&visit)));
    }

    friend bool operator==(const ConfigArray& a, const ConfigArray& b);

private:
    friend class YYJSONParser;
    // `count` numbers of `width` bytes each in native byte order: signed integers of 1, 2, 4 or 8
    // bytes, or 4-byte floats.
    static ConfigArray packed(std::vector<unsigned char> bytes, std::size_t count, int width, bool floats);
    // Strings kept packed: their UTF-8 texts side by side, `ends` holding where each one ends. The
    // texts must be cut at their first NUL and well-formed UTF-8.
    static ConfigArray packedStrings(std::string texts, std::vector<std::uint32_t> ends);
    // Arrays of strings kept packed: all their texts side by side as for packedStrings, `groups`
    // holding where each array's strings end (counted in texts).
    static ConfigArray packedStringArrays(std::string texts, std::vector<std::uint32_t> ends,
                                          std::vector<std::uint32_t> groups);
    // Pairs [string, real] kept packed: the strings as for packedStrings, numbers[i] the real of
    // pair i.
    static ConfigArray packedPairs(std::string texts, std::vector<std::uint32_t> ends,
                                   std::vector<float> numbers);
    bool visitPairs(void (*visit)(void*, std::string_view, float), void* context) const;
    bool visitStrings(void (*visit)(void*, std::string_view), void* context) const;
    bool visitStringArrays(void (*visit)(void*, std::span<const std::string_view>), void* context) const;

    struct Storage;
    std::shared_ptr<Storage> storage_;
    std::vector<Config>& mutableStorage();
};

class Config {
public:
    using Dictionary = ConfigDictionary;
    using Array = ConfigArray;

    struct Token {
        std::uint64_t id = 0;
        BinaryDistinctString text;
        friend bool operator==(const Token&, const Token&) = default;
    };
    struct Null {
        friend bool operator==(Null, Null) { return true; }
    };

    // The tagged union; the alternative index is the case's tag (string 0 ... null 7).
    class Data {
    public:
        enum class Kind : std::uint8_t { string, integer, boolean, floating, dictionary, array, token, null };
        using Storage =
            std::variant<BinaryDistinctString, std::int64_t, bool, float, Dictionary, Array, Token, Null>;

        Storage storage;

        Data() : storage(Null{}) {}
        Data(Storage storage) : storage(std::move(storage)) {}
        template <std::size_t I, class... Args>
        explicit Data(std::in_place_index_t<I> index, Args&&... args)
            : storage(index, std::forward<Args>(args)...) {}

        Kind kind() const noexcept { return static_cast<Kind>(storage.index()); }

        // The text of a `string` case only (a token's text is not a string).
        std::optional<std::string> string() const;
        // true/false for a boolean; an integer is true only when it is 1; a string is lower-cased and
        // "true", "t", "1" or "false", "f", "0"; everything else is absent.
        std::optional<bool> boolean() const;
        // The `integer` payload; a floating value is not converted.
        std::optional<std::int64_t> integer() const;
        // The `floating` payload, or an integer converted to the nearest float.
        std::optional<float> floating() const;

        std::string description() const;
        std::size_t hashValue() const;
        // Cross-type rules: integer 1 == floating 1.0 == boolean true == string "1" (against the
        // boolean only); NaN never equals anything.
        friend bool operator==(const Data& a, const Data& b);
    };

    Data value;

    // The deepest nesting of arrays and dictionaries the readers accept. Real configuration files
    // nest a few levels; the cap keeps the recursive operations (copy, compare, describe, destroy)
    // far from the stack limit of any thread.
    static constexpr std::size_t maximumNestingDepth = 512;

    // Construction. A default Config is null.
    Config() = default;
    Config(std::nullptr_t) {}
    explicit Config(Data data) : value(std::move(data)) {}
    Config(BinaryDistinctString text) : value(std::in_place_index<0>, std::move(text)) {}
    Config(const char* text) : Config(BinaryDistinctString(text)) {}
    Config(std::string_view text) : Config(BinaryDistinctString(text)) {}
    Config(const std::string& text) : Config(BinaryDistinctString(text)) {}
    template <class I>
    requires(std::integral<I> && !std::same_as<I, bool>) Config(I integer)
        : value(std::in_place_index<1>, static_cast<std::int64_t>(integer)) {}
    Config(bool boolean) : value(std::in_place_index<2>, boolean) {}
    Config(float floating) : value(std::in_place_index<3>, floating) {}
    // A double literal is stored as the nearest 32-bit float.
    Config(double floating) : Config(static_cast<float>(floating)) {}
    Config(Dictionary dictionary) : value(std::in_place_index<4>, std::move(dictionary)) {}
    Config(Array array) : value(std::in_place_index<5>, std::move(array)) {}
    explicit Config(std::vector<Config> elements) : Config(Array(std::move(elements))) {}
    Config(Token token) : value(std::in_place_index<6>, std::move(token)) {}
    Config(std::uint64_t id, BinaryDistinctString text) : Config(Token{id, std::move(text)}) {}
    // Dictionaries keyed by UTF-8 text: every key becomes its BinaryDistinctString.
    explicit Config(const std::unordered_map<std::string, Config>& dictionary);
    explicit Config(const std::map<std::string, Config>& dictionary);

    // The conversion of a RapidJSON value (objects, arrays, strings, numbers, booleans, null), with
    // integers preferred over floats: a number that is exactly an integer becomes `integer`, one that
    // is exactly a float becomes `floating`, any other real the nearest float; an unsigned integer
    // above the signed range becomes the nearest float. Containers nested deeper than
    // maximumNestingDepth throw ConfigError (typeConversionFailed).
    static Config fromJsonValue(const Json::Value& json);

    Data::Kind kind() const noexcept { return value.kind(); }
    bool isNull() const noexcept { return kind() == Data::Kind::null; }

    // Typed accessors; the forms with an argument return it where the plain form is absent. They return
    // copies (cheap for containers); keep the optional in a variable before iterating it, since
    // `for (auto& e : *config.array())` iterates a destroyed temporary.
    std::optional<std::string> string() const { return value.string(); }
    std::string string(const std::string& fallback) const;
    std::optional<BinaryDistinctString> binaryDistinctString() const;
    BinaryDistinctString binaryDistinctString(const BinaryDistinctString& fallback) const;
    std::optional<bool> boolean() const { return value.boolean(); }
    bool boolean(bool fallback) const { return value.boolean().value_or(fallback); }
    std::optional<std::int64_t> integer() const { return value.integer(); }
    std::int64_t integer(std::int64_t fallback) const { return value.integer().value_or(fallback); }
    std::optional<float> floating() const { return value.floating(); }
    float floating(float fallback) const { return value.floating().value_or(fallback); }
    std::optional<Dictionary> dictionary() const;
    Dictionary dictionary(const Dictionary& fallback) const;
    std::optional<Array> array() const;
    Array array(const Array& fallback) const;
    // A `token` case, or an array of exactly [string, integer] read as (the integer, the text); an
    // array pair with a negative integer is no token.
    std::optional<std::pair<std::uint64_t, std::string>> token() const;
    std::pair<std::uint64_t, std::string> token(const std::pair<std::uint64_t, std::string>& fallback) const;

    // Generic forms. T is one of: std::string, BinaryDistinctString, bool, std::int64_t, float,
    // Dictionary, Array, std::pair<std::uint64_t, std::string> (the token rule), the dictionary of
    // integers std::unordered_map<BinaryDistinctString, std::int64_t> (non-integer entries dropped),
    // and the string arrays std::vector<std::string> / std::vector<BinaryDistinctString> (non-string
    // elements skipped).
    template <class T> std::optional<T> get() const;
    template <class T> T get(const T& fallback) const {
        if (auto found = get<T>()) return *std::move(found);
        return fallback;
    }

    // Key lookup: null unless this is a dictionary; the key as given, then its snake_case form
    // (uncamelCase), else null. `config["modelMaxLength"]` finds model_max_length.
    Config operator[](const BinaryDistinctString& key) const;
    // The element of an array, or null for any other case and for an index outside 0 ..< count.
    template <class I>
    requires(std::integral<I> && !std::same_as<I, bool>) Config operator[](I index) const {
        if constexpr (std::is_signed_v<I>) {
            if (index < 0) return Config();
        }
        if (static_cast<std::uint64_t>(index) >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return Config();
        return element(static_cast<std::int64_t>(index));
    }
    // As the key lookup, but absent when this is not a dictionary (a missing key still gives null).
    std::optional<Config> member(const BinaryDistinctString& key) const;

    // chatTemplate -> chat_template, addBOSToken -> add_bostoken, layer2Norm -> layer2_norm.
    static BinaryDistinctString uncamelCase(const BinaryDistinctString& key);

    std::string description() const { return value.description(); }
    std::size_t hashValue() const { return value.hashValue(); }

    // The value as a template value, for handing a configuration to a chat template: dictionaries
    // become objects in their own order, a token an object {"<id>": text}, a floating value the
    // double its shortest text reads as. Never fails.
    Jinja::Value jinjaValue() const;
    friend bool operator==(const Config& a, const Config& b) { return a.value == b.value; }

    // Coding. `encode` writes the coded form through a RapidJSON writer: strings, integers, booleans,
    // floats (shortest text; NaN and infinities as literals) and null as single values, a dictionary
    // as an object in its entry order, an array as an array, a token as [id, text]. Returns the
    // writer's verdict.
    template <class Writer> bool encode(Writer& writer) const;
    // Reads the coded form back; never fails: null, then integer, float, boolean, text; a two-element
    // [unsigned, text] array is a token; other arrays and objects convert element by element; a value
    // that fits no form, or nests deeper than maximumNestingDepth, becomes null.
    static Config decode(const Json::Value& json);

private:
    Config element(std::int64_t index) const;
};

template <> std::optional<std::string> Config::get<std::string>() const;
template <> std::optional<BinaryDistinctString> Config::get<BinaryDistinctString>() const;
template <> std::optional<bool> Config::get<bool>() const;
template <> std::optional<std::int64_t> Config::get<std::int64_t>() const;
template <> std::optional<float> Config::get<float>() const;
template <> std::optional<Config::Dictionary> Config::get<Config::Dictionary>() const;
template <>
std::optional<std::unordered_map<BinaryDistinctString, std::int64_t>>
Config::get<std::unordered_map<BinaryDistinctString, std::int64_t>>() const;
template <> std::optional<Config::Array> Config::get<Config::Array>() const;
template <> std::optional<std::vector<std::string>> Config::get<std::vector<std::string>>() const;
template <>
std::optional<std::vector<BinaryDistinctString>> Config::get<std::vector<BinaryDistinctString>>() const;
template <>
std::optional<std::pair<std::uint64_t, std::string>>
Config::get<std::pair<std::uint64_t, std::string>>() const;

template <class Writer> bool Config::encode(Writer& writer) const {
    return std::visit(
        [&writer](const auto& payload) -> bool {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, BinaryDistinctString>) {
                const std::string text = payload.string();
                return writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return writer.Int64(payload);
            } else if constexpr (std::is_same_v<T, bool>) {
                return writer.Bool(payload);
            } else if constexpr (std::is_same_v<T, float>) {
                const std::string text = Json::float32Literal(payload);
                return writer.RawValue(text.data(), text.size(), rapidjson::kNumberType);
            } else if constexpr (std::is_same_v<T, Dictionary>) {
                if (!writer.StartObject()) return false;
                for (const auto& [key, entry] : payload) {
                    const std::string text = key.string();
                    if (!writer.Key(text.data(), static_cast<rapidjson::SizeType>(text.size()))) return false;
                    if (!entry.encode(writer)) return false;
                }
                return writer.EndObject();
            } else if constexpr (std::is_same_v<T, Array>) {
                if (!writer.StartArray()) return false;
                for (const auto& element : payload) {
                    if (!element.encode(writer)) return false;
                }
                return writer.EndArray();
            } else if constexpr (std::is_same_v<T, Token>) {
                const std::string text = payload.text.string();
                return writer.StartArray() && writer.Uint64(payload.id) &&
                       writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size())) &&
                       writer.EndArray();
            } else {
                return writer.Null();
            }
        },
        value.storage);
}

enum class ConfigErrorKind { typeMismatch, typeConversionFailed };

// Offered to callers that want to report a value of the wrong case; nothing in the hub client raises it.
class ConfigError : public Platform::CaseError<ConfigErrorKind> {
public:
    static ConfigError typeMismatch(const Config::Data& expected, const Config::Data& actual);
    static ConfigError typeConversionFailed(const std::string& value, const std::string& targetType);

private:
    using Platform::CaseError<ConfigErrorKind>::CaseError;
};

} // namespace Hub

template <> struct std::hash<Hub::Config> {
    std::size_t operator()(const Hub::Config& config) const { return config.hashValue(); }
};
