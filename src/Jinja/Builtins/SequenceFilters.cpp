// Filters that take strings, arrays and objects apart or reshape them, sort and group them,
// select and map their items, and aggregate them.
#include <algorithm>
#include <memory>
#include <unordered_set>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>

#include "Jinja/Builtins/Functions.h"
#include "Jinja/Builtins/Support.h"
#include "Jinja/Environment.h"
#include "Jinja/Interpreter.h"

namespace Jinja::Filters {

using namespace Builtin;

namespace {

// The emptiness test comes first so that front() is never called on an empty array. Filters use
// this as their guard before binding arguments.
bool pipedIsArray(const Array& args) {
    return !args.empty() && args.front().isArray();
}

// A stable merge sort whose comparator may be inconsistent (NaN keys, description fallbacks) or
// throw: every access is bounds-checked, so a comparator that is no strict weak order only gives
// some order of the items, never undefined behaviour.
template <class T, class Less> void mergeSort(std::vector<T>& items, Less less) {
    // Works bottom-up: runs of `width` items are merged in pairs into `buffer`, and the width
    // doubles until one run covers everything. Five items take three passes, with widths 1, 2 and
    // 4.
    const std::size_t n = items.size();
    if (n < 2) return;
    std::vector<T> buffer(n);
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            // Both bounds are cut off at `n`, since the last pair may be short. If its right run
            // is empty, the left one is just copied over.
            const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            // An item of the right run goes first only when it is strictly less, so equal items
            // keep their order.
            std::size_t a = lo, b = mid, out = lo;
            while (a < mid && b < hi) buffer[out++] = less(items[b], items[a]) ? items[b++] : items[a++];
            while (a < mid) buffer[out++] = items[a++];
            while (b < hi) buffer[out++] = items[b++];
        }
        // After each pass `items` holds the merged runs and the old contents become scratch space.
        // Items are copied rather than moved, so if `less` throws, `items` still holds the
        // complete result of the previous pass.
        items.swap(buffer);
    }
}

// Three-way ordering of two items by `compare`, ties broken by their position.
Array stableSorted(const Array& values, const std::function<int(const Value&, const Value&)>& compare) {
    // Each value carries its original index, which the comparison uses when `compare` returns 0.
    std::vector<std::pair<std::size_t, Value>> positioned;
    positioned.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) positioned.emplace_back(i, values[i]);
    mergeSort(positioned, [&](const auto& a, const auto& b) {
        const int c = compare(a.second, b.second);
        return c < 0 || (c == 0 && a.first < b.first);
    });
    Array out;
    out.reserve(positioned.size());
    // The positioned copies are no longer needed, so their values can be moved out.
    for (auto& p : positioned) out.push_back(std::move(p.second));
    return out;
}

// Case is folded only when both sides are strings. Every other pair goes to Value::compare().
int compareMaybeFolded(const Value& a, const Value& b, bool caseSensitive) {
    if (a.isString() && b.isString() && !caseSensitive)
        return compareStrings(Text::toLower(a.asString()), Text::toLower(b.asString()));
    return a.compare(b);
}

Value callFilterByName(const std::string& name, const Value& item, Environment& env) {
    // A call by name looks the name up and binds its arguments: about what 32 evaluations cost.
    Work::steps(32);
    const Array args{item};
    // A function in scope takes precedence over a built-in filter of the same name. A name in
    // scope that holds something else is passed over.
    if (const Value* inScope = env.find(name); inScope && inScope->isFunction())
        return inScope->asFunction()(args, {}, env);
    const auto& table = builtIn();
    // The item is the only argument, so a filter called this way runs with its defaults. A name
    // found in neither place fails the call.
    const auto found = table.find(name);
    if (found == table.end()) fail("Unknown filter: " + name);
    return found->second(args, {}, env);
}

// Follows the rules of dot access, so on an object a method name wins over an entry of the same
// name. Arrays, numbers and other kinds have no members here and give undefined.
Value memberOf(const Value& item, const std::string& name) {
    if (item.isObject()) return PropertyMembers::evaluateObjectProperty(item, name);
    if (item.isString()) return PropertyMembers::evaluateStringProperty(item, name);
    return Value::undefined();
}

} // namespace

// A string attribute names a member and an integer one is a key or an index. Every failed lookup
// gives undefined rather than an error, which lets callers put in their own default.
Value attributeValue(const Value& item, const Value& attribute) {
    if (attribute.isString()) return memberOf(item, attribute.asString());
    if (attribute.isInt()) {
        const std::int64_t n = attribute.asInt();
        if (item.isObject()) {
            // Object keys are strings, so the number 3 looks for the entry "3".
            if (const Value* entry = findEntry(item.asObject(), std::to_string(n))) return *entry;
            return Value::undefined();
        }
        if (item.isArray()) {
            const Array& items = item.asArray();
            // The sign is tested before the cast, because a negative index would turn into a huge
            // unsigned one. Negative indexes do not count from the end.
            if (n >= 0 && static_cast<std::uint64_t>(n) < items.size())
                return items[static_cast<std::size_t>(n)];
        }
    }
    return Value::undefined();
}

// ---- Sequences

Value length(const Array& args, const KeywordArguments& kwargs, Environment&) {
    bindAfterPiped(args, kwargs, {});
    if (args.empty()) fail("length filter requires string, array, or object");
    const Value& v = args.front();
    // Strings are measured in grapheme clusters, not bytes, so a letter with a combining accent
    // counts as one.
    if (v.isString()) return Value(static_cast<std::int64_t>(Text::graphemeCount(v.asString())));
    if (v.isArray()) return Value(static_cast<std::int64_t>(v.asArray().size()));
    if (v.isObject()) return Value(static_cast<std::int64_t>(v.asObject().size()));
    // Undefined has length 0, while the kinds not handled here, such as numbers and null, fail.
    if (v.isUndefined()) return Value(0);
    fail("length filter requires string, array, or object");
}

Value join(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (!pipedIsArray(args)) fail("join filter requires array");
    // The separator defaults to the empty string, which runs the items together. A null attribute
    // means that the items themselves are joined.
    const auto bound = bindAfterPiped(args, kwargs, {"separator", "attribute"},
                                      {{"separator", Value("")}, {"attribute", Value::null()}});
    const Value& separator = bound.at("separator");
    if (!separator.isString()) fail("join filter requires string separator");
    const Value& attribute = bound.at("attribute");
    std::string out;
    bool firstItem = true;
    for (const Value& item : args.front().asArray()) {
        // Written before every item but the first, so an empty array gives an empty string and no
        // separator trails.
        if (!firstItem) out += separator.asString();
        firstItem = false;
        if (attribute.isNull())
            item.appendDescription(out);
        else
            attributeValue(item, attribute).appendDescription(out);
        // Checked once per item, so an oversized result is stopped while it grows.
        Limits::checkStringSize(out.size());
    }
    return Value(std::move(out));
}

namespace {
// Holds the logic of both filters. Empty strings and empty arrays give undefined, whereas an
// unsupported kind fails with a message naming the filter.
Value firstOrLast(const Array& args, const KeywordArguments& kwargs, bool first) {
    if (args.empty()) return Value::undefined();
    bindAfterPiped(args, kwargs, {});
    const Value& v = args.front();
    if (v.isString()) {
        const std::string& s = v.asString();
        if (s.empty()) return Value::undefined();
        // The first character needs only its own end found, so the rest of the text is not cut up.
        // The last one is taken from the full list of characters.
        if (first) {
            Text::GraphemeCursor cursor(s);
            return Value(s.substr(0, cursor.next(0)));
        }
        return Value(std::string(characters(s).back()));
    }
    if (v.isArray()) {
        const Array& items = v.asArray();
        if (items.empty()) return Value::undefined();
        return first ? items.front() : items.back();
    }
    fail(first ? "first filter requires array or string" : "last filter requires array or string");
}
} // namespace

Value first(const Array& args, const KeywordArguments& kwargs, Environment&) {
    return firstOrLast(args, kwargs, true);
}

Value last(const Array& args, const KeywordArguments& kwargs, Environment&) {
    return firstOrLast(args, kwargs, false);
}

// Picks one character, element or object key. Empty input is turned away before each draw because
// it has no index to choose, and unsupported kinds give undefined.
Value random(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (args.empty()) return Value::undefined();
    bindAfterPiped(args, kwargs, {});
    const Value& v = args.front();
    if (v.isString()) {
        const auto chars = characters(v.asString());
        if (chars.empty()) return Value::undefined();
        return Value(std::string(chars[randomBelow(chars.size())]));
    }
    if (v.isArray()) {
        const Array& items = v.asArray();
        if (items.empty()) return Value::undefined();
        return items[randomBelow(items.size())];
    }
    if (v.isObject()) {
        const Object& entries = v.asObject();
        if (entries.isEmpty()) return Value::undefined();
        // An object yields one of its keys, not the value stored under it.
        return Value(entries.keys()[randomBelow(entries.size())]);
    }
    return Value::undefined();
}

Value reverse(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (args.empty()) return Value::undefined();
    bindAfterPiped(args, kwargs, {});
    const Value& v = args.front();
    if (v.isString()) {
        // Reversing whole characters keeps multi-byte sequences and combined characters intact,
        // which reversing bytes would break. The result has as many bytes as the input.
        const auto chars = characters(v.asString());
        Work::built(v.asString().size());
        std::string out;
        out.reserve(v.asString().size());
        for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
        return Value(std::move(out));
    }
    if (v.isArray()) return Value(Array(v.asArray().rbegin(), v.asArray().rend()));
    fail("reverse filter requires array or string");
}

Value list(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (args.empty()) return Value(Array{});
    bindAfterPiped(args, kwargs, {});
    const Value& v = args.front();
    // An array comes back as it is, a string becomes its characters and an object its values. Any
    // other kind gives an empty array.
    if (v.isArray()) return v;
    Array out;
    if (v.isString()) {
        for (const std::string_view c : characters(v.asString())) out.emplace_back(std::string(c));
        return array(std::move(out));
    }
    if (v.isObject()) return Value(v.asObject().values());
    return Value(Array{});
}

// Produces the same key and value pairs as the items() method of objects, but returns an empty
// array for a value that is not an object.
Value items(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (args.empty()) return Value(Array{});
    bindAfterPiped(args, kwargs, {});
    const Value& v = args.front();
    Array out;
    if (v.isObject()) {
        out.reserve(v.asObject().size());
        for (const auto& [key, entry] : v.asObject()) out.emplace_back(Array{Value(key), entry});
    }
    return Value(std::move(out));
}

// Collects items until a batch is full. [1,2,3,4,5] in batches of 2 gives [1,2], [3,4] and
// [5,null], as the filler is null unless another is given.
Value batch(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (!pipedIsArray(args)) return Value(Array{});
    const auto bound = bindAfterPiped(args, kwargs, {"batchSize", "fillWith"}, {{"fillWith", Value::null()}});
    const Value& size = bound.at("batchSize");
    // Rejecting zero and negative sizes also makes the unsigned casts below exact.
    if (!size.isInt() || size.asInt() <= 0)
        fail("batch filter requires positive integer batchSize parameter");
    const Array& input = args.front().asArray();
    if (input.empty()) return Value(Array{});
    // The last batch is filled up to the full size.
    Limits::checkCollectionSize(static_cast<std::uint64_t>(size.asInt()));
    const auto perBatch = static_cast<std::size_t>(size.asInt());
    Array result;
    Array current;
    for (const Value& item : input) {
        current.push_back(item);
        if (current.size() == perBatch) {
            result.emplace_back(std::move(current));
            // A moved-from array has no promised contents, so a fresh one is assigned before the
            // next item is added.
            current = Array{};
        }
    }
    // Empty when the input divides evenly, in which case no batch made only of fillers is added.
    if (!current.empty()) {
        current.resize(perBatch, bound.at("fillWith"));
        result.emplace_back(std::move(current));
    }
    return Value(std::move(result));
}

// Deals the items out in turn, so item p lands in slice p modulo k. [1,2,3,4,5] in 3 slices gives
// [1,4], [2,5] and [3,null].
Value slice(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (!pipedIsArray(args)) return Value(Array{});
    const auto bound = bindAfterPiped(args, kwargs, {"numSlices", "fillWith"}, {{"fillWith", Value::null()}});
    const Value& count = bound.at("numSlices");
    if (!count.isInt() || count.asInt() <= 0)
        fail("slice filter requires positive integer numSlices parameter");
    // The slices are all created at once, so their number is checked before any are allocated,
    // however short the input is.
    Limits::checkCollectionSize(static_cast<std::uint64_t>(count.asInt()));
    const Array& input = args.front().asArray();
    const std::size_t n = input.size();
    const auto k = static_cast<std::size_t>(count.asInt());
    // Rounds up to the length shared by all slices: 5 items in 3 slices give (5 + 2) / 3 = 2. An
    // empty input gives 0, and so k empty slices.
    const std::size_t per = (n + k - 1) / k; // k is bounded, so this cannot overflow
    std::vector<Array> slices(k);
    for (std::size_t i = 0; i < per; ++i)
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t p = i * k + j;
            // Positions past the input fall in the last round, which brings every slice to the
            // same length.
            slices[j].push_back(p < n ? input[p] : bound.at("fillWith"));
        }
    Array result;
    result.reserve(k);
    for (auto& s : slices) result.emplace_back(std::move(s));
    return Value(std::move(result));
}

// ---- Sorting and grouping

Value sort(const Array& args, const KeywordArguments& kwargs, Environment&) {
    // Input that is not an array gives an empty array instead of an error.
    if (!pipedIsArray(args)) return Value(Array{});
    const auto bound = bindAfterPiped(
        args, kwargs, {"reverse", "case_sensitive", "attribute"},
        {{"reverse", Value(false)}, {"case_sensitive", Value(false)}, {"attribute", Value::null()}});
    const bool reversed = bound.at("reverse").isTruthy();
    const bool caseSensitive = bound.at("case_sensitive").isTruthy();
    // Sort keys come from a comma-separated list: "city, age" gives "city" and "age". Blank pieces
    // are dropped, and if no name is left the items themselves are compared.
    std::vector<std::string> names;
    if (bound.at("attribute").isString()) {
        const std::string& spec = bound.at("attribute").asString();
        std::size_t start = 0;
        // A missing comma is read as the end of the text. `start` then becomes size + 1, which
        // ends the loop.
        while (start <= spec.size()) {
            const std::size_t comma = std::min(spec.find(',', start), spec.size());
            const std::string_view piece =
                trimScalars(std::string_view(spec).substr(start, comma - start), true, true);
            if (!piece.empty()) names.emplace_back(piece);
            start = comma + 1;
        }
    }
    Array result = args.front().asArray();
    if (names.empty()) {
        result = stableSorted(
            result, [&](const Value& a, const Value& b) { return compareMaybeFolded(a, b, caseSensitive); });
    } else {
        // Sorts by the last name first and the first name last. As each pass is stable, the first
        // name decides and the later ones only settle its ties, so "city, age" orders by city and
        // by age within a city.
        for (auto name = names.rbegin(); name != names.rend(); ++name)
            result = stableSorted(result, [&](const Value& a, const Value& b) {
                return compareMaybeFolded(memberOf(a, *name), memberOf(b, *name), caseSensitive);
            });
    }
    // The finished order is turned round as a whole, so items that compare equal come out in the
    // reverse of their input order.
    if (reversed) std::reverse(result.begin(), result.end());
    return Value(std::move(result));
}

Value dictsort(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (args.empty() || !args.front().isObject()) return Value(Array{});
    const auto bound =
        bindAfterPiped(args, kwargs, {"case_sensitive", "by", "reverse"},
                       {{"case_sensitive", Value(false)}, {"by", Value("key")}, {"reverse", Value(false)}});
    const bool caseSensitive = bound.at("case_sensitive").isTruthy();
    const bool reversed = bound.at("reverse").isTruthy();
    // Any `by` other than the string "value" sorts by key.
    const bool byValue = bound.at("by").isString() && bound.at("by").asString() == "value";

    std::vector<std::pair<std::string, Value>> entries;
    for (const auto& [key, entry] : args.front().asObject()) entries.emplace_back(key, entry);
    // Only the sort text and an index are moved about during sorting. The index leads back to the
    // entry, which stays in place in `entries`.
    std::vector<std::pair<std::string, std::size_t>> texts;
    texts.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        texts.emplace_back(byValue ? entries[i].second.description() : entries[i].first, i);

    // Case-insensitive order is the root collation at secondary strength, the same on every
    // machine whatever the user's locale.
    std::unique_ptr<icu::Collator> collator;
    // Opened only for case-insensitive order. `compare` below tests the same flag before it
    // touches the collator, so the two conditions must stay in step.
    if (!caseSensitive) {
        Work::steps(1000); // opening a collator
        UErrorCode status = U_ZERO_ERROR;
        collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) fail("Cannot open the collator for dictsort");
        // Secondary strength ignores differences of case but still tells accented letters from
        // plain ones.
        collator->setStrength(icu::Collator::SECONDARY);
    }
    const auto compare = [&](const std::string& x, const std::string& y) {
        if (caseSensitive) return compareStrings(x, y);
        Work::transformed(std::min(x.size(), y.size()) + 1);
        UErrorCode status = U_ZERO_ERROR;
        const UCollationResult r = collator->compareUTF8(icu::StringPiece(x), icu::StringPiece(y), status);
        return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
    };
    // Descending order reverses the comparison, not the finished list, so entries with equal texts
    // keep their original order in both directions.
    mergeSort(texts, [&](const auto& a, const auto& b) {
        const int c = compare(a.first, b.first);
        return reversed ? c > 0 : c < 0;
    });
    Array result;
    result.reserve(texts.size());
    for (const auto& [textOfEntry, index] : texts)
        result.emplace_back(Array{Value(entries[index].first), entries[index].second});
    return Value(std::move(result));
}

// Reads a key for each item, sorts the items by key and then gathers equal neighbours. Each result
// is an object with the key under "grouper" and the items under "list".
Value groupby(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (!pipedIsArray(args)) return Value(Array{});
    const auto bound = bindAfterPiped(args, kwargs, {"attribute", "default", "case_sensitive"},
                                      {{"default", Value::null()}, {"case_sensitive", Value(false)}});
    if (!bound.at("attribute").isString()) fail("groupby filter requires attribute parameter");
    const std::string& name = bound.at("attribute").asString();
    const bool caseSensitive = bound.at("case_sensitive").isTruthy();

    // `displayKey` is the key as it was read, for output, and `normalized` is the form used for
    // comparing. `offset` is the input position, which settles ties.
    struct Record {
        std::size_t offset;
        Value item, displayKey, normalized;
    };
    std::vector<Record> records;
    const Array& input = args.front().asArray();
    records.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        Value key = memberOf(input[i], name);
        // The default replaces an undefined member only. Without one given, such items are grouped
        // under null.
        if (key.isUndefined()) key = bound.at("default");
        Value normalized = key.isString() && !caseSensitive ? Value(Text::toLower(key.asString())) : key;
        records.push_back({i, input[i], std::move(key), std::move(normalized)});
    }
    // Keys of kinds that cannot be compared are ordered by their descriptions, so mixed keys do
    // not fail the filter. Mixing two ways of comparing may give an inconsistent order, which
    // mergeSort() tolerates.
    const auto compareKeys = [&](const Value& a, const Value& b) {
        if (a.isString() && b.isString()) return compareStrings(a.asString(), b.asString());
        try {
            return a.compare(b);
        } catch (const JinjaError&) {
            return compareStrings(a.description(), b.description());
        }
    };
    mergeSort(records, [&](const Record& a, const Record& b) {
        const int c = compareKeys(a.normalized, b.normalized);
        // Breaking ties by input position keeps the items of a group in the order they arrived.
        return c < 0 || (c == 0 && a.offset < b.offset);
    });
    struct Group {
        Value displayKey, normalized;
        Array items;
    };
    std::vector<Group> groups;
    for (Record& r : records) {
        // Only the latest group is examined, so equal keys must already be next to each other. The
        // group shows the key of its first item: with "NY" before "ny" and case ignored, both fall
        // under "NY".
        if (!groups.empty() && groups.back().normalized.isEquivalent(r.normalized))
            groups.back().items.push_back(std::move(r.item));
        else
            groups.push_back({r.displayKey, r.normalized, Array{std::move(r.item)}});
    }
    Array result;
    result.reserve(groups.size());
    for (auto& g : groups)
        result.push_back(
            Value::object({{"grouper", std::move(g.displayKey)}, {"list", Value(std::move(g.items))}}));
    return Value(std::move(result));
}

// ---- Selection and mapping

Value map(const Array& args, const KeywordArguments& kwargs, Environment& env) {
    // Runs in one of two modes: a filter name applies that filter to each item, otherwise an
    // attribute is read from each. If both are given, the filter name wins.
    if (!pipedIsArray(args)) return Value(Array{});
    const auto bound = bindAfterPiped(
        args, kwargs, {"filterName", "attribute", "default"},
        {{"filterName", Value::null()}, {"attribute", Value::null()}, {"default", Value::null()}});
    const Array& input = args.front().asArray();
    Array result;
    result.reserve(input.size());
    if (bound.at("filterName").isString()) {
        const std::string& name = bound.at("filterName").asString();
        for (const Value& item : input) result.push_back(callFilterByName(name, item, env));
        return Value(std::move(result));
    }
    const Value& attribute = bound.at("attribute");
    // With neither a filter nor an attribute there is nothing to map to, and the result is empty
    // rather than the input.
    if (attribute.isNull()) return Value(Array{});
    for (const Value& item : input) {
        Value member = attributeValue(item, attribute);
        // The default fills in for undefined members only, so the result has one element for each
        // input item.
        result.push_back(member.isUndefined() ? bound.at("default") : std::move(member));
    }
    return Value(std::move(result));
}

namespace {

// Keeps the items whose subject (the item, or its member under `memberName`) passes the named
// test, or is truthy without a test; `keepPassing` false keeps the others.
Array selectItems(const Array& items, const std::string* memberName, const Value& testName,
                  const Array& testArguments, Environment& env, bool keepPassing) {
    Array result;
    for (const Value& item : items) {
        // The member is what gets tested, but the whole item is what gets kept: selecting on "a"
        // from [{a: 1}, {a: 0}] returns the object {a: 1}, not 1.
        const Value subject = memberName ? memberOf(item, *memberName) : item;
        bool passes;
        if (testName.isString()) {
            // The test receives the subject as its first argument, followed by any extra arguments
            // from the call.
            Array testArgs{subject};
            testArgs.insert(testArgs.end(), testArguments.begin(), testArguments.end());
            passes = Interpreter::evaluateTest(testName.asString(), testArgs, env);
        } else {
            passes = subject.isTruthy();
        }
        if (passes == keepPassing) result.push_back(item);
    }
    return result;
}

// The positional arguments after the test name (none when the name came as a keyword).
Array testArgumentsFrom(const Array& args, const KeywordArguments& kwargs, std::size_t first) {
    // `first` is the index just after the test name when that is given by position, counting the
    // piped value as index 0. With the name as a keyword that slot does not hold it, so no
    // positional arguments are passed on.
    if (kwargs.contains("testname") || args.size() <= first) return {};
    return Array(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
}

// The piped array is argument 0 and the test name argument 1, so the test's own arguments start at
// 2. Without a test name, truthiness decides.
Value selectOrReject(const Array& args, const KeywordArguments& kwargs, Environment& env, bool keepPassing) {
    if (!pipedIsArray(args)) return Value(Array{});
    const auto bound = bindAfterPiped(args, kwargs, {"testname"}, {{"testname", Value::null()}});
    return Value(selectItems(args.front().asArray(), nullptr, bound.at("testname"),
                             testArgumentsFrom(args, kwargs, 2), env, keepPassing));
}

// The attribute takes argument 1 and moves the test name to 2, so the test's arguments start at 3.
Value selectOrRejectAttr(const Array& args, const KeywordArguments& kwargs, Environment& env,
                         bool keepPassing) {
    if (!pipedIsArray(args)) return Value(Array{});
    const auto bound = bindAfterPiped(args, kwargs, {"attribute", "testname"}, {{"testname", Value::null()}});
    if (!bound.at("attribute").isString())
        fail(keepPassing ? "selectattr filter requires attribute parameter"
                         : "rejectattr filter requires attribute parameter");
    // Passes a pointer to the name held in `bound`, which remains valid because `bound` lives
    // until the call returns.
    return Value(selectItems(args.front().asArray(), &bound.at("attribute").asString(), bound.at("testname"),
                             testArgumentsFrom(args, kwargs, 3), env, keepPassing));
}

} // namespace

Value select(const Array& args, const KeywordArguments& kwargs, Environment& env) {
    return selectOrReject(args, kwargs, env, true);
}

// Keeps exactly the items that select would drop for the same arguments, in input order.
Value reject(const Array& args, const KeywordArguments& kwargs, Environment& env) {
    return selectOrReject(args, kwargs, env, false);
}

Value selectattr(const Array& args, const KeywordArguments& kwargs, Environment& env) {
    return selectOrRejectAttr(args, kwargs, env, true);
}

Value rejectattr(const Array& args, const KeywordArguments& kwargs, Environment& env) {
    return selectOrRejectAttr(args, kwargs, env, false);
}

// Accepts string names only and resolves them as dot access does, so naming a method yields a
// function value.
Value attr(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (args.empty()) return Value::undefined();
    const auto bound = bindAfterPiped(args, kwargs, {"attribute"});
    if (!bound.at("attribute").isString()) fail("attr filter requires attribute parameter");
    return memberOf(args.front(), bound.at("attribute").asString());
}

// ---- Aggregates

Value unique(const Array& args, const KeywordArguments& kwargs, Environment&) {
    // Keeps the first item for each distinct key, in input order and in its original form.
    // ["A","a","B"] gives ["A","B"] when case is ignored.
    if (!pipedIsArray(args)) return Value(Array{});
    const auto bound = bindAfterPiped(args, kwargs, {"case_sensitive", "attribute"},
                                      {{"case_sensitive", Value(false)}, {"attribute", Value::null()}});
    const bool caseSensitive = bound.at("case_sensitive").isTruthy();
    const Value& attribute = bound.at("attribute");
    std::unordered_set<Value> seen;
    Array kept;
    for (const Value& item : args.front().asArray()) {
        Value key = attribute.isNull() ? item : attributeValue(item, attribute);
        if (key.isString() && !caseSensitive) key = Value(Text::toLower(key.asString()));
        // insert() reports true only for a key not seen before. The key is a separate copy, so
        // moving it leaves the item untouched.
        if (seen.insert(std::move(key)).second) kept.push_back(item);
    }
    return Value(std::move(kept));
}

Value sum(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (!pipedIsArray(args)) return Value(0);
    const auto bound = bindAfterPiped(args, kwargs, {"attribute", "start"},
                                      {{"attribute", Value::null()}, {"start", Value(0)}});
    const Value& attribute = bound.at("attribute");
    // The total begins at `start`, which is therefore the result for an empty array. Value::add()
    // decides how each item combines with what has been added so far.
    Value total = bound.at("start");
    for (const Value& item : args.front().asArray())
        total = total.add(attribute.isString() ? attributeValue(item, attribute) : item);
    return total;
}

namespace {

// Whether a comes before b; nullopt when the two cannot be compared.
bool comesBefore(const Value& a, const Value& b, bool caseSensitive) {
    // Two strings are compared directly, lower-cased unless case matters. Other pairs use
    // Value::compare(), whose errors are left for extreme() to deal with.
    if (a.isString() && b.isString()) {
        if (caseSensitive) return compareStrings(a.asString(), b.asString()) < 0;
        return compareStrings(Text::toLower(a.asString()), Text::toLower(b.asString())) < 0;
    }
    return a.compare(b) == -1;
}

// Does the work of max and min in a single pass. An array without items and a piped value that is
// not an array both give undefined.
Value extreme(const Array& args, const KeywordArguments& kwargs, bool greatest) {
    if (!pipedIsArray(args)) return Value::undefined();
    const auto bound = bindAfterPiped(args, kwargs, {"case_sensitive", "attribute"},
                                      {{"case_sensitive", Value(false)}, {"attribute", Value::null()}});
    const Array& input = args.front().asArray();
    if (input.empty()) return Value::undefined();
    const bool caseSensitive = bound.at("case_sensitive").isTruthy();
    const Value& attribute = bound.at("attribute");
    const bool byMember = attribute.isString();
    // Keeps the whole item, not its member, so the result with an attribute is the item that holds
    // the extreme member.
    Value current = input.front();
    for (std::size_t i = 1; i < input.size(); ++i) {
        const Value& candidate = input[i];
        const Value currentKey = byMember ? attributeValue(current, attribute) : current;
        const Value candidateKey = byMember ? attributeValue(candidate, attribute) : candidate;
        bool replace;
        try {
            // For the greatest, the current item must come before the candidate; for the least,
            // the reverse. Equal keys replace nothing, so the earliest item wins: max of ["b","B"]
            // with case ignored gives "b".
            replace = greatest ? comesBefore(currentKey, candidateKey, caseSensitive)
                               : comesBefore(candidateKey, currentKey, caseSensitive);
        } catch (const JinjaError&) {
            // A failed comparison of members is passed on to the caller. Between plain items it
            // only means that the candidate is skipped and the current item stays.
            if (byMember) throw;
            replace = false;
        }
        if (replace) current = candidate;
    }
    return current;
}

} // namespace

Value max(const Array& args, const KeywordArguments& kwargs, Environment&) {
    return extreme(args, kwargs, true);
}

Value min(const Array& args, const KeywordArguments& kwargs, Environment&) {
    return extreme(args, kwargs, false);
}

} // namespace Jinja::Filters
