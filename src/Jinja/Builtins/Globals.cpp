// The built-in global functions, copied into every root scope: raise_exception, range, lipsum,
// dict, cycler, joiner, namespace, strftime_now.
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include "Jinja/Builtins/Functions.h"
#include "Jinja/Builtins/Support.h"

namespace Jinja::Globals {

using namespace Builtin;

namespace {

// Provides the functions a template can call by name, from number ranges and filler text to dates.
// Most compute a result from their arguments alone, while cycler() and joiner() return function
// values that remember their position between calls. That memory lives in a shared, mutex-guarded
// state object owned by the returned functions. The clock hook, in contrast, is process-wide:
// setClock() stores it and strftimeNow() reads it.
std::atomic<Clock> clockHook{nullptr};

// The state behind a cycler's next and reset.
struct Cycler {
    Array items;
    std::mutex lock;
    // Index of the item the next call returns, kept between 0 and items.size() - 1 and touched
    // only under lock.
    std::int64_t currentIndex = 0;

    // Returns the current item and then advances, wrapping at the end: two items a and b give a,
    // b, a. Reading the index and moving it happen under one lock, so concurrent calls do not get
    // the same step.
    Value next() {
        std::lock_guard guard(lock);
        if (items.empty()) return Value::null();
        const auto i = static_cast<std::size_t>(currentIndex);
        currentIndex = i + 1 == items.size() ? 0 : currentIndex + 1;
        return items[i];
    }
};

// State behind the function joiner() returns; first stays true until that function is called once.
struct Joiner {
    std::string separator;
    std::mutex lock;
    bool first = true;
};

const char* const lipsumWords[] = {
    "lorem",      "ipsum",        "dolor",
    "sit",        "amet",         "consectetur",
    "adipiscing", "elit",         "sed",
    "do",         "eiusmod",      "tempor",
    "incididunt", "ut",           "labore",
    "et",         "dolore",       "magna",
    "aliqua",     "enim",         "ad",
    "minim",      "veniam",       "quis",
    "nostrud",    "exercitation", "ullamco",
    "laboris",    "nisi",         "aliquip",
    "ex",         "ea",           "commodo",
    "consequat",  "duis",         "aute",
    "irure",      "in",           "reprehenderit",
    "voluptate",  "velit",        "esse",
    "cillum",     "fugiat",       "nulla",
    "pariatur",   "excepteur",    "sint",
    "occaecat",   "cupidatat",    "non",
    "proident",   "sunt",         "culpa",
    "qui",        "officia",      "deserunt",
    "mollit",     "anim",         "id",
    "est",        "laborum",
};
// Makes an accidentally dropped or added word a compile error. lipsum() takes the count from the
// array itself.
static_assert(std::size(lipsumWords) == 62);

// Case matters in the patterns: MM is the month and mm the minute. The "%" row can go in unquoted
// because only letters are reserved as pattern fields.
const std::pair<const char*, const char*> dateDirectives[] = {
    {"a", "EEE"}, {"A", "EEEE"},       {"b", "MMM"},      {"B", "MMMM"}, {"c", "EEE MMM d HH:mm:ss yyyy"},
    {"d", "dd"},  {"H", "HH"},         {"I", "h"},        {"j", "DDD"},  {"m", "MM"},
    {"M", "mm"},  {"p", "a"},          {"S", "ss"},       {"U", "ww"},   {"w", "e"},
    {"W", "ww"},  {"x", "MM/dd/yyyy"}, {"X", "HH:mm:ss"}, {"y", "yy"},   {"Y", "yyyy"},
    {"z", "Z"},   {"Z", "zzz"},        {"%", "%"},
};

// A strftime format as a date pattern: directives become pattern fields, everything else is
// quoted literal text (single quotes doubled).
std::string datePattern(std::string_view format) {
    std::string pattern, literal;
    const auto flushLiteral = [&] {
        // Two single quotes in a date pattern mean a literal apostrophe, so quoting an empty run
        // would print one. With this test "%H%M" gives HHmm.
        if (literal.empty()) return;
        pattern += '\'';
        for (const char c : literal) {
            if (c == '\'') pattern += '\'';
            pattern += c;
        }
        pattern += '\'';
        literal.clear();
    };
    const auto chars = characters(format);
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (chars[i] != "%") {
            // Literal text is collected into one run, since two quoted runs side by side would
            // read as a single one with an apostrophe between them. "%Y-%m" becomes yyyy'-'MM.
            literal += chars[i];
            continue;
        }
        // A lone "%" at the end has no directive to read and is kept as text.
        if (i + 1 == chars.size()) {
            literal += '%';
            break;
        }
        const std::string_view c = chars[++i];
        const char* field = nullptr;
        for (const auto& [directive, replacement] : dateDirectives)
            if (c == directive) field = replacement;
        // An unknown directive stays in the output as written, percent sign included.
        if (!field) {
            literal += '%';
            literal += c;
            continue;
        }
        // Text gathered so far must be written before the field, or the order of the format would
        // be lost.
        flushLiteral();
        pattern += field;
    }
    flushLiteral();
    return pattern;
}

} // namespace

void setClock(Clock clock) {
    clockHook.store(clock);
}

// Never returns. A message that is missing or not a string raises the exception with its default
// text.
Value raiseException(const Array& args, const KeywordArguments& kwargs, Environment&) {
    const auto bound = resolveCallArguments(args, kwargs, {"message"}, {{"message", Value::null()}});
    const Value& message = bound.at("message");
    if (message.isString()) throw TemplateException(message.asString());
    throw TemplateException();
}

// One argument is the stop value, two are start and stop, and a third is the step. Keyword
// arguments are ignored.
Value range(const Array& args, const KeywordArguments&, Environment&) {
    if (args.empty() || args.size() > 3) fail("range() takes 1 to 3 arguments");
    std::int64_t start = 0, stop = 0, step = 1;
    if (args.size() == 1) {
        if (!args[0].isInt()) fail("range() stop argument must be an integer");
        stop = args[0].asInt();
    } else {
        for (const Value& a : args)
            if (!a.isInt()) fail("range() arguments must be integers");
        start = args[0].asInt();
        stop = args[1].asInt();
        if (args.size() == 3) step = args[2].asInt();
        if (step == 0) fail("range() step argument must not be zero");
    }
    // The element count is computed first (in 128 bits), so no step overflows and no huge range
    // is built.
    const __int128 span =
        step > 0 ? static_cast<__int128>(stop) - start : static_cast<__int128>(start) - stop;
    // Negating the smallest 64-bit integer would overflow in 64 bits, so the sign is dropped in
    // 128.
    const __int128 magnitude = step > 0 ? static_cast<__int128>(step) : -static_cast<__int128>(step);
    // Divides rounding up. range(0, 10, 3) has span 10 and (10 + 2) / 3 = 4 elements: 0, 3, 6, 9.
    // range(5, 0, -2) has (5 + 1) / 2 = 3: 5, 3, 1. A step pointing away from stop gives an empty
    // array.
    const __int128 count = span <= 0 ? 0 : (span + magnitude - 1) / magnitude;
    Limits::checkCollectionSize(count > static_cast<__int128>(std::numeric_limits<std::size_t>::max())
                                    ? std::numeric_limits<std::size_t>::max()
                                    : static_cast<std::size_t>(count));
    Array out;
    out.reserve(static_cast<std::size_t>(count));
    // Each element lies between start and stop, so narrowing the 128-bit result loses nothing.
    for (__int128 i = 0; i < count; ++i) out.emplace_back(static_cast<std::int64_t>(start + i * step));
    return Value(std::move(out));
}

Value lipsum(const Array& args, const KeywordArguments& kwargs, Environment&) {
    const auto bound = resolveCallArguments(
        args, kwargs, {"n", "html", "min", "max"},
        {{"n", Value(5)}, {"html", Value(true)}, {"min", Value(20)}, {"max", Value(100)}});
    const Value &n = bound.at("n"), &html = bound.at("html"), &lo = bound.at("min"), &hi = bound.at("max");
    if (!n.isInt() || !html.isBoolean() || !lo.isInt() || !hi.isInt()) fail("Invalid arguments for lipsum()");
    // Comes before the range checks, so a count of zero gives "" even with an invalid min or max.
    if (n.asInt() == 0) return Value("");
    // Negative counts and an empty word-count range have no text.
    if (n.asInt() < 0 || lo.asInt() < 0 || hi.asInt() < lo.asInt()) fail("Invalid arguments for lipsum()");
    Limits::checkCollectionSize(static_cast<std::uint64_t>(n.asInt()));
    Limits::checkCollectionSize(static_cast<std::uint64_t>(hi.asInt()));
    const bool wrap = html.asBool();
    std::string out;
    for (std::int64_t p = 0; p < n.asInt(); ++p) {
        if (p) out += wrap ? "\n" : "\n\n";
        // The added 1 makes max inclusive: the defaults 20 and 100 give 81 possible lengths, from
        // 20 to 100 words.
        const auto range = static_cast<std::uint64_t>(hi.asInt() - lo.asInt()) + 1;
        const std::uint64_t words = static_cast<std::uint64_t>(lo.asInt()) + randomBelow(range);
        std::string paragraph;
        for (std::uint64_t w = 0; w < words; ++w) {
            if (w) paragraph += ' ';
            paragraph += lipsumWords[randomBelow(std::size(lipsumWords))];
            // Adds the finished paragraphs to the current one, so the limit also stops a single
            // very long paragraph midway.
            Limits::checkStringSize(out.size() + paragraph.size());
        }
        // The word list is lower-case ASCII, so shifting the letter is enough to capitalise it.
        // With zero words there is no first character, and the paragraph is just ".".
        if (!paragraph.empty()) paragraph[0] = static_cast<char>(paragraph[0] - 'a' + 'A');
        paragraph += '.';
        out += wrap ? "<p>" + paragraph + "</p>" : paragraph;
        Limits::checkStringSize(out.size());
    }
    return Value(std::move(out));
}

// Positional arguments are ignored. Entries follow name order and not call order: dict(b=1, a=2)
// lists a before b.
Value dict(const Array&, const KeywordArguments& kwargs, Environment&) {
    // Keyword arguments arrive sorted by name.
    Object entries;
    for (const auto& [key, value] : kwargs) entries.updateValue(value, Text::key(key));
    return Value(std::move(entries));
}

// Gives the same plain object as dict().
Value namespace_(const Array& args, const KeywordArguments& kwargs, Environment& env) {
    return dict(args, kwargs, env);
}

Value cycler(const Array& args, const KeywordArguments&, Environment&) {
    if (args.empty()) fail("cycler() requires at least one argument");
    // next and reset each hold this pointer, so both act on one position, and the state lives as
    // long as either of them does.
    auto state = std::make_shared<Cycler>();
    state->items = args;
    return Value::object({
        {"current", args.front()},
        {"next", Value::function(
                     [state](const Array&, const KeywordArguments&, Environment&) { return state->next(); })},
        {"reset", Value::function([state](const Array&, const KeywordArguments&, Environment&) {
             // Takes the same lock as next(), so a reset cannot fall between its read and its
             // advance.
             std::lock_guard guard(state->lock);
             state->currentIndex = 0;
             return Value::null();
         })},
    });
}

// The returned function gives "" on its first call and the separator afterwards, so calling it
// before every item of a loop puts separators only between items.
Value joiner(const Array& args, const KeywordArguments& kwargs, Environment&) {
    const auto bound = resolveCallArguments(args, kwargs, {"sep"}, {{"sep", Value(", ")}});
    if (!bound.at("sep").isString()) fail("joiner separator must be a string");
    auto state = std::make_shared<Joiner>();
    state->separator = bound.at("sep").asString();
    return Value::function([state](const Array&, const KeywordArguments&, Environment&) {
        // Covers both the test and the change of first, so only one of several concurrent callers
        // gets the empty text.
        std::lock_guard guard(state->lock);
        if (state->first) {
            state->first = false;
            return Value("");
        }
        return Value(state->separator);
    });
}

Value strftimeNow(const Array& args, const KeywordArguments&, Environment&) {
    if (args.size() != 1) fail("strftime_now takes exactly 1 argument");
    if (!args[0].isString()) fail("strftime_now format argument must be a string");
    const std::string pattern = datePattern(args[0].asString());
    // Opening a date formatter costs about what a thousand evaluations do.
    Work::steps(1000);
    UErrorCode status = U_ZERO_ERROR;
    // A fixed locale keeps month and day names the same whatever the machine's locale is.
    icu::SimpleDateFormat formatter(icu::UnicodeString::fromUTF8(pattern), icu::Locale("en_US_POSIX"),
                                    status);
    // The constructor reports a bad pattern only through status, so this must be tested before the
    // formatter is used.
    if (U_FAILURE(status)) fail("strftime_now cannot use the format '" + args[0].asString() + "'");
    // Loaded once, so the null test and the call see the same pointer even if setClock() runs in
    // between.
    const Clock clock = clockHook.load();
    const UDate now = clock ? clock() : icu::Calendar::getNow();
    icu::UnicodeString formatted;
    formatter.format(now, formatted);
    std::string out;
    formatted.toUTF8String(out);
    return Value(std::move(out));
}

const std::unordered_map<std::string, Value>& builtIn() {
    static const std::unordered_map<std::string, Value> table = [] {
        const std::pair<const char*, Function> rows[] = {
            {"raise_exception", raiseException},
            {"range", range},
            {"lipsum", lipsum},
            {"dict", dict},
            {"cycler", cycler},
            {"joiner", joiner},
            {"namespace", namespace_},
            {"strftime_now", strftimeNow},
        };
        // Wraps each function as a Value, so a global is an ordinary value in the scope.
        return Builtin::buildTable<Value>(rows, [](const Function& f) { return Value::function(f); });
    }();
    return table;
}

} // namespace Jinja::Globals
