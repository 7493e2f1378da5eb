// Template text from the fuzzer: compiled with each option set, then rendered against a fixed
// chat context. Every failure must be a thrown error (JinjaError, TemplateException, ControlFlow),
// never a crash, a hang or unbounded memory. Every compiled tree also goes through its coded form
// and back, which must give the same tree; and the text itself is read as a coded form (JSON) of a
// node list, a value and a macro, which may fail only with a DecodingError.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "Jinja/Builtins.h"
#include "Jinja/Coding.h"
#include "Jinja/Error.h"
#include "Jinja/Template.h"

using namespace Jinja;

namespace {

constexpr std::size_t maximumInput = 1 << 16;

Limits fuzzLimits() {
    Limits limits;
    limits.maxSteps = 200'000;
    limits.maxStringBytes = 1 << 20;
    limits.maxOutputBytes = 1 << 20;
    limits.maxCollectionSize = 1 << 14;
    return limits;
}

const std::unordered_map<std::string, Value>& context() {
    static const std::unordered_map<std::string, Value> values = [] {
        Array messages{
            Value::object({{"content", Value("Du bist hilfreich.")}, {"role", Value("system")}}),
            Value::object({{"content", Value("  Hallo Welt \n{{ x }}")}, {"role", Value("user")}}),
            Value::object({{"content", Value("<think>a</think>\n\nb")}, {"role", Value("assistant")}}),
            Value::object({{"content",
                            Value(Array{Value::object({{"text", Value("Köln?")}, {"type", Value("text")}})})},
                           {"role", Value("user")}}),
            Value::object(
                {{"content", Value::null()},
                 {"role", Value("assistant")},
                 {"tool_calls",
                  Value(Array{Value::object(
                      {{"function", Value::object({{"arguments", Value::object({{"stadt", Value("Köln")}})},
                                                   {"name", Value("wetter")}})},
                       {"type", Value("function")}})})}}),
            Value::object({{"content", Value("{\"temp\": 21}")}, {"role", Value("tool")}}),
        };
        std::unordered_map<std::string, Value> v{
            {"messages", Value(std::move(messages))},
            {"add_generation_prompt", Value(true)},
            {"bos_token", Value("<s>")},
            {"eos_token", Value("</s>")},
            {"n", Value(std::int64_t{3})},
            {"f", Value(2.5)},
            {"tools", Value(Array{Value::object({{"function", Value::object({{"name", Value("wetter")}})},
                                                 {"type", Value("function")}})})},
        };
        return v;
    }();
    return values;
}

void roundTrip(const NodeList& nodes) {
    for (const Node& node : nodes) {
        const Value coded = codedForm(node);
        // Names held as object keys come back in their canonical spelling: the coded forms agree.
        if (!(codedForm(decodeNode(coded)) == coded)) __builtin_trap();
    }
}

void readCoded(std::string_view text) {
    if (text.empty() || (text.front() != '{' && text.front() != '[')) return;
    try {
        const Value coded = readJson(text);
        try {
            if (coded.isArray())
                for (const Value& item : coded.asArray()) (void)decodeNode(item);
        } catch (const DecodingError&) {
        }
        try {
            (void)decodeMacro(coded);
        } catch (const DecodingError&) {
        }
        const Value value = decodeValue(coded);
        if (!(decodeValue(codedForm(value)) == value) && value == value) __builtin_trap();
    } catch (const DecodingError&) {
    } catch (const JinjaError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > maximumInput) return 0;
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    static const Limits limits = fuzzLimits();
    const ActiveLimits active(limits);
    readCoded(source);
    for (const Template::Options options : {Template::Options{}, Template::Options{true, true}}) {
        try {
            const Template compiled(source, options, limits);
            roundTrip(compiled.nodes());
            (void)compiled.render(context());
        } catch (const JinjaError&) {
        } catch (const TemplateException&) {
        } catch (const ControlFlow&) {
        }
    }
    return 0;
}
