/*
 * Holds JSON-like configuration values and converts them from parsed JSON, to plain C++ types, to
 * text and to hashes. Dictionaries and arrays keep their contents behind a shared pointer: a
 * change first gives the changed object storage of its own, so copies are cheap and independent.
 * Large tables can arrive packed as flat bytes, and their Config elements are made once, under a
 * once flag, when iteration or lookup first needs them. The visit functions read packed texts and
 * integers directly and so avoid that step. Lookups by key fall back from camelCase to snake_case.
 */
#include "Hub/Config.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

namespace Hub {

namespace {

// Order-dependent mixing of hash inputs.
struct Hasher {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    // The shifts of the old state make the result depend on the order of the calls; the
    // multiplication and the last shift then spread high and low bits, so small inputs such as
    // kind numbers still change the whole state.
    void combine(std::uint64_t v) {
        state ^= v + 0x9E3779B97F4A7C15ull + (state << 6) + (state >> 2);
        state *= 0xFF51AFD7ED558CCDull;
        state ^= state >> 32;
    }
    // The length goes in as a value of its own beside the hash of the units, so a text adds two
    // steps to the state.
    void combineUnits(std::u16string_view units) {
        combine(units.size());
        combine(hashCodeUnits(units));
    }
};

// The shortest text that reads back as the same float, with ".0" on whole numbers: 1.0, 0.1, 1e-05.
std::string floatDescription(float value) {
    // These must return early: "nan" and "inf" contain neither a dot nor an e, so the suffix test
    // below would turn them into "nan.0" and "inf.0".
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    // Without a precision, to_chars writes the shortest digits that round-trip and ignores the
    // locale, so the decimal separator is a dot everywhere.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // A whole number such as 100 comes out without a dot and becomes "100.0", which keeps it
    // distinguishable from an integer; "1e-05" already has its e and stays.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Title-case letters, single characters such as U+01C5 that join a capital and a small letter,
// count as upper case too.
bool isUpperCaseLetter(UChar32 c) {
    return u_isupper(c) || u_istitle(c);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// ConfigDictionary: entries in insertion order plus an open-addressing index over them (linear
// probing, at most half full). Nothing is ever removed, so there are no tombstones.

namespace {

// Reads one signed integer of 1, 2, 4 or, for other widths, 8 bytes in the machine's byte order.
// The signed types extend the sign: the single byte 0xFF gives -1. memcpy is used because the
// packed bytes need not be aligned for the type.
std::int64_t readPacked(const unsigned char* at, int width) {
    switch (width) {
    case 1: {
        std::int8_t value;
        std::memcpy(&value, at, 1);
        return value;
    }
    case 2: {
        std::int16_t value;
        std::memcpy(&value, at, 2);
        return value;
    }
    case 4: {
        std::int32_t value;
        std::memcpy(&value, at, 4);
        return value;
    }
    default: {
        std::int64_t value;
        std::memcpy(&value, at, 8);
        return value;
    }
    }
}

// Texts side by side; `ends[i]` is where text i ends.
std::string_view packedText(const std::string& texts, const std::vector<std::uint32_t>& ends, std::size_t i) {
    // With ends 3 and 5, text 0 is bytes 0 to 3 and text 1 is bytes 3 to 5. The ends must not
    // decrease; two equal ends in a row give an empty text. The view points into `texts` and lives
    // no longer than it.
    const std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(texts).substr(begin, ends[i] - begin);
}

} // namespace

// Has two states. A packed dictionary has packedCount > 0 and gets entries and slots later,
// through makeEntries; an ordinary one has packedCount 0, and its entries and slots are kept in
// step by insertOrAssign. Entries must stay few enough for index + 1 to fit in 32 bits.
struct ConfigDictionary::Storage {
    std::vector<Entry> entries;
    // Entry index + 1 in the low half (0 = empty), the upper half of the key's hash in the high half,
    // so a probe rarely has to look at an entry that does not match.
    std::vector<std::uint64_t> slots;

    // A packed dictionary of integers. The packed form stays after the entries are made (it is far
    // smaller than they are), so readers of it never race with their making.
    std::string packedKeys;
    // Byte offsets into packedKeys, one per entry, so packedCount equals its length.
    std::vector<std::uint32_t> packedEnds;
    // Integer i starts at byte i * width.
    std::vector<unsigned char> packedValues;
    std::size_t packedCount = 0;
    int width = 0;
    // True when entries and slots may be read. It starts true because ordinary storage has nothing
    // to make; packedIntegers sets it to false.
    std::atomic<bool> made{true};
    std::once_flag making;

    Storage() = default;
    // A copy is never packed.
    Storage(const Storage& other) {
        // The source may still be packed, so its entries are made first. The packed fields are not
        // copied and keep their defaults, which makes the copy an ordinary dictionary that can be
        // changed.
        other.makeEntries();
        entries = other.entries;
        slots = other.slots;
    }
    Storage& operator=(const Storage&) = delete;

    bool packed() const { return packedCount > 0; }
    // Answers from the packed form where there is one, so asking for the size does not make the
    // entries.
    std::size_t size() const { return packed() ? packedCount : entries.size(); }
    std::string_view packedKey(std::size_t i) const { return packedText(packedKeys, packedEnds, i); }
    std::int64_t packedValue(std::size_t i) const {
        return readPacked(packedValues.data() + i * std::size_t(width), width);
    }

    // Callable from several threads at once: one runs the body while the others wait in call_once.
    // It is const because readers trigger it. If the body throws, the once flag stays unset and
    // the next caller starts again.
    void makeEntries() const {
        // The fast path once the entries exist. The acquire pairs with the release store below, so
        // a thread that sees true also sees the finished entries and slots.
        if (made.load(std::memory_order_acquire)) return;
        auto* self = const_cast<Storage*>(this);
        std::call_once(self->making, [self] {
            std::vector<Entry> made_;
            made_.reserve(self->packedCount);
            for (std::size_t i = 0; i < self->packedCount; ++i)
                made_.emplace_back(BinaryDistinctString(self->packedKey(i)), Config(self->packedValue(i)));
            self->entries = std::move(made_);
            // Builds the index from scratch, as a packed dictionary starts without slots. Keys are
            // not compared here, so packed keys have to be distinct; of two equal ones both would
            // remain as entries and find would return the first.
            self->rehash(self->entries.size());
            // Has to come last: from here on other threads skip call_once and read entries and
            // slots directly.
            self->made.store(true, std::memory_order_release);
        });
    }

    // The low half of the hash picks the starting slot and the upper half is kept in the slot, so
    // the tag tells apart keys that meet in the same place.
    static std::uint64_t tag(std::size_t hash) {
        return static_cast<std::uint64_t>(hash) & 0xFFFFFFFF00000000ull;
    }

    // Walks from the key's home slot to the first empty one. The loop ends because at least half
    // of the slots are empty. Entries must have been made before; this does not do it.
    const Entry* find(const BinaryDistinctString& key) const {
        // With no slots the mask would wrap to all ones and the first probe would read outside the
        // table.
        if (slots.empty()) return nullptr;
        // The slot count is a power of two, so the mask replaces a remainder. With 8 slots, a
        // probe that starts at 7 goes on to 0 and 1.
        const std::size_t mask = slots.size() - 1;
        const std::size_t hash = hashCodeUnits(key.value);
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const std::uint64_t slot = slots[i];
            // Nothing is removed, so a key that was stored lies before the first gap in its probe
            // path.
            if (slot == 0) return nullptr;
            if ((slot & 0xFFFFFFFF00000000ull) != tag(hash)) continue;
            const Entry& entry = entries[(slot & 0xFFFFFFFFu) - 1];
            // Different keys can share the upper 32 bits of their hashes, so the units decide.
            if (entry.first.value == key.value) return &entry;
        }
    }

    // Indexes an entry that is already in `entries`, without looking for an equal key. Needs a
    // free slot, or the search for one would not end.
    void place(std::size_t index, std::size_t hash) {
        const std::size_t mask = slots.size() - 1;
        std::size_t i = hash & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        // Adding 1 keeps the slot of entry 0 from being zero, the mark of an empty slot, even when
        // its tag is zero.
        slots[i] = tag(hash) | (index + 1);
    }

    // Makes room for `count` entries at half load: 4 entries fit in 8 slots, 5 need 16. It never
    // shrinks the table.
    void rehash(std::size_t count) {
        std::size_t capacity = 8;
        while (capacity < count * 2) capacity *= 2;
        if (capacity <= slots.size()) return;
        slots.assign(capacity, 0);
        // The index is rebuilt from the keys because a slot keeps just the upper half of the hash,
        // while the new position depends on the low bits.
        for (std::size_t index = 0; index < entries.size(); ++index) {
            place(index, hashCodeUnits(entries[index].first.value));
        }
    }

    void insertOrAssign(BinaryDistinctString&& key, Config&& value) {
        // Grows before inserting so the table stays at most half full: with 4 entries and 8 slots,
        // the fifth insert doubles it to 16. This happens even if the key turns out to exist.
        if ((entries.size() + 1) * 2 > slots.size()) rehash(entries.size() + 1);
        // The key is still intact when it is hashed, whatever the order of evaluation, because
        // std::move here just binds a reference; the move itself happens inside the callee.
        insertOrAssign(std::move(key), std::move(value), hashCodeUnits(key.value));
    }

    // Precondition: the table has room for one more entry.
    void insertOrAssign(BinaryDistinctString&& key, Config&& value, std::size_t hash) {
        // Takes the hash from the caller so that fromMovedRanges can compute it early. `hash` must
        // be hashCodeUnits of this key, or find will miss the entry later.
        const std::size_t mask = slots.size() - 1;
        std::size_t i = hash & mask;
        for (; slots[i] != 0; i = (i + 1) & mask) {
            if ((slots[i] & 0xFFFFFFFF00000000ull) != tag(hash)) continue;
            Entry& entry = entries[(slots[i] & 0xFFFFFFFFu) - 1];
            if (entry.first.value == key.value) {
                // An existing key keeps its place in the order and its stored key object; just the
                // value is replaced.
                entry.second = std::move(value);
                return;
            }
        }
        // entries.size() is the index the new entry is about to get, so the slot has to be
        // computed before emplace_back.
        slots[i] = tag(hash) | (entries.size() + 1);
        entries.emplace_back(std::move(key), std::move(value));
    }
};

// The elements of an initializer list are const, so they are copied into a vector, from which the
// other constructor can move.
ConfigDictionary::ConfigDictionary(std::initializer_list<Entry> entries)
    : ConfigDictionary(std::vector<Entry>(entries)) {}

// When a key occurs twice, the last value wins but stays at the position of the first. An empty
// list leaves the dictionary without storage.
ConfigDictionary::ConfigDictionary(std::vector<Entry> entries) {
    if (entries.empty()) return;
    storage_ = std::make_shared<Storage>();
    storage_->entries.reserve(entries.size());
    storage_->rehash(entries.size());
    for (auto& [key, value] : entries) storage_->insertOrAssign(std::move(key), std::move(value));
}

// Moves `count` keys and values out of two parallel arrays, which stay owned by the caller with
// their elements left in a moved-from state. Duplicate keys behave as in the vector constructor.
ConfigDictionary ConfigDictionary::fromMovedRanges(BinaryDistinctString* keys, Config* values,
                                                   std::size_t count) {
    ConfigDictionary dictionary;
    if (count == 0) return dictionary;
    dictionary.storage_ = std::make_shared<Storage>();
    Storage& storage = *dictionary.storage_;
    storage.entries.reserve(count);
    // Sizing the table for all entries now is what lets the loop use the insert that does not
    // grow; it also keeps `mask` and the prefetched addresses valid throughout.
    storage.rehash(count);
    // Hashes run `ahead` keys in front of the inserts, so each key's slot is prefetched in time.
    constexpr std::size_t ahead = 8;
    // A ring: position i % 8 holds the hash of key i until that key is inserted, and then the hash
    // of key i + 8.
    std::size_t hashes[ahead];
    const std::size_t mask = storage.slots.size() - 1;
    for (std::size_t i = 0; i < ahead && i < count; ++i) {
        hashes[i] = hashCodeUnits(keys[i].value);
        __builtin_prefetch(&storage.slots[hashes[i] & mask], 1);
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Read before the ring position is overwritten. With 10 keys, step 0 takes the hash of key
        // 0 and then stores that of key 8 in its place.
        const std::size_t hash = hashes[i % ahead];
        if (i + ahead < count) {
            // Key i + ahead has not been moved from yet, since the inserts have reached just key
            // i.
            hashes[i % ahead] = hashCodeUnits(keys[i + ahead].value);
            __builtin_prefetch(&storage.slots[hashes[i % ahead] & mask], 1);
        }
        storage.insertOrAssign(std::move(keys[i]), std::move(values[i]), hash);
    }
    return dictionary;
}

// `ends` holds one end offset per key and sets the number of entries; `values` must hold that many
// integers of `width` bytes. Nothing is decoded or checked here.
ConfigDictionary ConfigDictionary::packedIntegers(std::string keys, std::vector<std::uint32_t> ends,
                                                  std::vector<unsigned char> values, int width) {
    ConfigDictionary dictionary;
    if (ends.empty()) return dictionary;
    auto storage = std::make_shared<Storage>();
    storage->packedKeys = std::move(keys);
    storage->packedEnds = std::move(ends);
    storage->packedValues = std::move(values);
    storage->packedCount = storage->packedEnds.size();
    storage->width = width;
    // Relaxed is enough because no other thread can reach the storage yet.
    storage->made.store(false, std::memory_order_relaxed);
    dictionary.storage_ = std::move(storage);
    return dictionary;
}

// Every change goes through here, and on return the storage is unshared and not packed. The
// reference is good until this dictionary is copied or assigned.
ConfigDictionary::Storage& ConfigDictionary::mutableStorage() {
    if (!storage_) {
        storage_ = std::make_shared<Storage>();
    } else if (storage_.use_count() > 1 || storage_->packed()) {
        // A changed dictionary leaves its packed form behind, which would no longer match it.
        storage_ = std::make_shared<Storage>(*storage_);
    }
    return *storage_;
}

std::size_t ConfigDictionary::size() const noexcept {
    return storage_ ? storage_->size() : 0;
}

// Makes the entries of a packed dictionary on first use. The pointers go stale when the dictionary
// is changed. Without storage both begin and end are null, which is an empty range.
ConfigDictionary::const_iterator ConfigDictionary::begin() const {
    if (!storage_) return nullptr;
    storage_->makeEntries();
    return storage_->entries.data();
}

ConfigDictionary::const_iterator ConfigDictionary::end() const {
    if (!storage_) return nullptr;
    storage_->makeEntries();
    return storage_->entries.data() + storage_->entries.size();
}

// The result points into the storage: it is null for a missing key and must not be kept across a
// change to the dictionary.
const Config* ConfigDictionary::find(const BinaryDistinctString& key) const {
    if (!storage_) return nullptr;
    storage_->makeEntries();
    const Entry* entry = storage_->find(key);
    return entry ? &entry->second : nullptr;
}

// Calls `visit` in entry order. The text and, for packed storage, the value are temporaries or
// views, so the visitor has to copy what it wants to keep.
void ConfigDictionary::visitEntries(void (*visit)(void*, std::string_view, const Config&), void* context) const {
    if (!storage_) return;
    // Packed keys are handed over as the UTF-8 they arrived in, and each value is built on the
    // stack, so a large table can be read without making its entries.
    if (storage_->packed()) {
        for (std::size_t i = 0; i < storage_->packedCount; ++i) {
            const Config value(storage_->packedValue(i));
            visit(context, storage_->packedKey(i), value);
        }
        return;
    }
    for (const auto& [key, value] : storage_->entries) {
        const std::string text = key.string();
        visit(context, text, value);
    }
}

void ConfigDictionary::insertOrAssign(BinaryDistinctString key, Config value) {
    mutableStorage().insertOrAssign(std::move(key), std::move(value));
}

// Also detaches the dictionary from other copies and unpacks it, as any change would.
void ConfigDictionary::reserve(std::size_t count) {
    Storage& storage = mutableStorage();
    storage.entries.reserve(count);
    storage.rehash(count);
}

// Insertion order does not count. Keys are unique on both sides, so with equal sizes it is enough
// that each key of `a` is found in `b` with an equal value.
bool operator==(const ConfigDictionary& a, const ConfigDictionary& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
        const Config* other = b.find(key);
        if (other == nullptr || !(value == *other)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// ConfigArray

struct ConfigArray::Storage {
    // The elements proper; with `made` false they are still empty and one of the packed forms
    // below describes them.
    std::vector<Config> elements;
    // Packed numbers, until the elements are first reached.
    std::vector<unsigned char> packed;
    // Keeps its first value even after the elements are made and changed, so size() consults it
    // just while `made` is false.
    std::size_t packedCount = 0;
    int width = 0;
    bool floats = false;
    // Packed strings, or arrays of strings (element i holds the strings from groups[i - 1] to
    // groups[i]). They stay after the elements are made (they take far less room than those), so
    // readers of them never race with their making.
    std::string texts;
    // End offsets into `texts` in bytes, whereas `groups` counts strings. Ends 1, 2, 3 with groups
    // 2, 3 describe two arrays: strings 0 and 1, then string 2.
    std::vector<std::uint32_t> ends;
    std::vector<std::uint32_t> groups;
    // Pairs [string, real]: element i is the string i and numbers[i].
    std::vector<float> numbers;
    // At most one of these three flags is set, by the matching factory; with none set, packed
    // storage holds numbers.
    bool strings = false;
    bool stringArrays = false;
    bool pairs = false;
    std::atomic<bool> made{true};
    std::once_flag making;

    Storage() = default;
    explicit Storage(std::vector<Config> elements) : elements(std::move(elements)) {}

    // An array of `count` packed elements, made when first reached; `fill` stores their packed
    // form. No elements give the empty array, which has no storage.
    template <class Fill> static ConfigArray unmade(std::size_t count, Fill&& fill) {
        ConfigArray array;
        if (count == 0) return array;
        auto storage = std::make_shared<Storage>();
        storage->packedCount = count;
        fill(*storage);
        storage->made.store(false, std::memory_order_relaxed);
        array.storage_ = std::move(storage);
        return array;
    }

    // Once made, the elements are the truth, because packed numbers are unpacked in place and may
    // grow afterwards by push_back.
    std::size_t size() const { return made.load(std::memory_order_acquire) ? elements.size() : packedCount; }
    bool packedTexts() const { return strings || stringArrays || pairs; }
    std::size_t groupBegin(std::size_t i) const { return i == 0 ? 0 : groups[i - 1]; }

    // The elements, made on first use by one thread while others wait. Unlike the texts, packed
    // numbers are given up afterwards.
    std::vector<Config>& view() {
        if (!made.load(std::memory_order_acquire)) {
            std::call_once(making, [this] {
                std::vector<Config> made_;
                made_.reserve(packedCount);
                for (std::size_t i = 0; i < packedCount; ++i) made_.push_back(packedElement(i));
                elements = std::move(made_);
                // Swapping with an empty vector frees the memory, which clear() would not do. This
                // is allowed because the number bytes are read nowhere but in packedElement, which
                // runs inside this once block.
                std::vector<unsigned char>().swap(packed);
                made.store(true, std::memory_order_release);
            });
        }
        return elements;
    }

    // Builds element i from whichever packed form is present. Valid just before the elements are
    // made, as the number bytes are gone afterwards.
    Config packedElement(std::size_t i) const {
        if (strings) return Config(BinaryDistinctString(packedText(texts, ends, i)));
        if (pairs)
            return Config(
                ConfigArray{Config(BinaryDistinctString(packedText(texts, ends, i))), Config(numbers[i])});
        if (stringArrays) {
            std::vector<Config> group;
            group.reserve(groups[i] - groupBegin(i));
            for (std::size_t k = groupBegin(i); k < groups[i]; ++k)
                group.emplace_back(BinaryDistinctString(packedText(texts, ends, k)));
            return Config(ConfigArray(std::move(group)));
        }
        // The stride is `width` for floats as well, and a float takes 4 bytes, so float arrays
        // need width 4.
        const unsigned char* at = packed.data() + i * std::size_t(width);
        if (floats) {
            float value;
            std::memcpy(&value, at, sizeof value);
            return Config(value);
        }
        return Config(readPacked(at, width));
    }
};

// An empty list still gets storage here, unlike in the vector constructor; both read as an empty
// array.
ConfigArray::ConfigArray(std::initializer_list<Config> elements)
    : storage_(std::make_shared<Storage>(std::vector<Config>(elements))) {}

ConfigArray::ConfigArray(std::vector<Config> elements)
    : storage_(elements.empty() ? nullptr : std::make_shared<Storage>(std::move(elements))) {}

// `bytes` must hold `count` numbers of `width` bytes, in the machine's byte order. With `floats`
// false they are read as signed integers.
ConfigArray ConfigArray::packed(std::vector<unsigned char> bytes, std::size_t count, int width, bool floats) {
    return Storage::unmade(count, [&](Storage& storage) {
        storage.packed = std::move(bytes);
        storage.width = width;
        storage.floats = floats;
    });
}

ConfigArray ConfigArray::packedStrings(std::string texts, std::vector<std::uint32_t> ends) {
    return Storage::unmade(ends.size(), [&](Storage& storage) {
        storage.texts = std::move(texts);
        storage.ends = std::move(ends);
        storage.strings = true;
    });
}

// `groups` gives the number of elements and holds, for each, the index of the string after its
// last one; two equal values in a row make an empty inner array.
ConfigArray ConfigArray::packedStringArrays(std::string texts, std::vector<std::uint32_t> ends,
                                            std::vector<std::uint32_t> groups) {
    return Storage::unmade(groups.size(), [&](Storage& storage) {
        storage.texts = std::move(texts);
        storage.ends = std::move(ends);
        storage.groups = std::move(groups);
        storage.stringArrays = true;
    });
}

// Needs one number per text, as the count comes from `ends` alone.
ConfigArray ConfigArray::packedPairs(std::string texts, std::vector<std::uint32_t> ends,
                                     std::vector<float> numbers) {
    return Storage::unmade(ends.size(), [&](Storage& storage) {
        storage.texts = std::move(texts);
        storage.ends = std::move(ends);
        storage.numbers = std::move(numbers);
        storage.pairs = true;
    });
}

// Returns false, without having called `visit`, when some element is not a [string, float] pair.
// An empty array gives true. The text passed to `visit` is valid during the call alone.
bool ConfigArray::visitPairs(void (*visit)(void*, std::string_view, float), void* context) const {
    if (!storage_) return true;
    // The packed form answers even after the elements were made, since it is kept and a change
    // moves the array to new storage.
    if (storage_->pairs) {
        for (std::size_t i = 0; i < storage_->ends.size(); ++i)
            visit(context, packedText(storage_->texts, storage_->ends, i), storage_->numbers[i]);
        return true;
    }
    // Storage packed in another form cannot hold pairs, so the answer is known without making its
    // elements.
    if (storage_->packedTexts() || !storage_->made.load(std::memory_order_acquire))
        return storage_->packedCount == 0;
    const std::vector<Config>& elements = storage_->elements;
    // The second part has to be a float by kind; the pair ["a", 1] with an integer is refused
    // although floating() would convert it.
    const auto isPair = [](const Config& element) {
        if (element.kind() != Config::Data::Kind::array) return false;
        const ConfigArray& inner = std::get<ConfigArray>(element.value.storage);
        return inner.size() == 2 && inner[0].kind() == Config::Data::Kind::string &&
               inner[1].kind() == Config::Data::Kind::floating;
    };
    // All elements are checked before the first visit, so a caller that gets false has not
    // received part of the array.
    if (!std::all_of(elements.begin(), elements.end(), isPair)) return false;
    for (const Config& element : elements) {
        const ConfigArray& inner = std::get<ConfigArray>(element.value.storage);
        const std::string text = std::get<BinaryDistinctString>(inner[0].value.storage).string();
        // The optional holds a value here, because isPair has accepted the element as a float.
        visit(context, text, *inner[1].floating());
    }
    return true;
}

// Follows the same contract as visitPairs: all strings or no call at all, and true for an empty
// array.
bool ConfigArray::visitStrings(void (*visit)(void*, std::string_view), void* context) const {
    if (!storage_) return true;
    if (storage_->strings) {
        for (std::size_t i = 0; i < storage_->ends.size(); ++i)
            visit(context, packedText(storage_->texts, storage_->ends, i));
        return true;
    }
    // Packed numbers or arrays are no strings; no need to make them.
    if (storage_->stringArrays || storage_->pairs || !storage_->made.load(std::memory_order_acquire))
        return storage_->packedCount == 0;
    const std::vector<Config>& elements = storage_->elements;
    // A separate pass, so that a non-string at the end is found before any text was handed out.
    for (const Config& element : elements) {
        if (element.kind() != Config::Data::Kind::string) return false;
    }
    for (const Config& element : elements) {
        const std::string text = std::get<BinaryDistinctString>(element.value.storage).string();
        visit(context, text);
    }
    return true;
}

// Passes one span per inner array. The span and its views refer to buffers reused for the next
// element, so they end with the call. An empty inner array counts as an array of strings and is
// passed as an empty span.
bool ConfigArray::visitStringArrays(void (*visit)(void*, std::span<const std::string_view>), void* context) const {
    if (!storage_) return true;
    std::vector<std::string_view> group;
    if (storage_->stringArrays) {
        for (std::size_t i = 0; i < storage_->groups.size(); ++i) {
            group.clear();
            for (std::size_t k = storage_->groupBegin(i); k < storage_->groups[i]; ++k)
                group.push_back(packedText(storage_->texts, storage_->ends, k));
            visit(context, group);
        }
        return true;
    }
    // Packed strings, pairs and numbers are refused without unpacking them.
    if (storage_->strings || storage_->pairs || !storage_->made.load(std::memory_order_acquire))
        return storage_->packedCount == 0;
    const std::vector<Config>& elements = storage_->elements;
    for (const Config& element : elements) {
        if (element.kind() != Config::Data::Kind::array) return false;
        const ConfigArray& inner = std::get<ConfigArray>(element.value.storage);
        const bool strings = std::all_of(inner.begin(), inner.end(), [](const Config& part) {
            return part.kind() == Config::Data::Kind::string;
        });
        if (!strings) return false;
    }
    // Owns the UTF-8 texts that the views in `group` point to; inner elements are stored as UTF-16
    // and have to be converted.
    std::vector<std::string> texts;
    for (const Config& element : elements) {
        texts.clear();
        std::get<ConfigArray>(element.value.storage).forEachString([&](std::string_view text) {
            texts.emplace_back(text);
        });
        // The views are taken after the last text was added: a growing vector moves its strings,
        // and views of short ones, which live inside the string object, would dangle.
        group.assign(texts.begin(), texts.end());
        visit(context, group);
    }
    return true;
}

// Returns elements that no other array shares. Packed numbers with a single owner are unpacked in
// place; shared storage or packed texts lead to new storage with a copy of the elements and no
// packed form.
std::vector<Config>& ConfigArray::mutableStorage() {
    if (!storage_) {
        storage_ = std::make_shared<Storage>();
    } else if (storage_.use_count() > 1 || storage_->packedTexts()) {
        // A changed array leaves its packed strings behind, which would no longer match it.
        storage_ = std::make_shared<Storage>(storage_->view());
    }
    return storage_->view();
}

std::size_t ConfigArray::size() const noexcept {
    return storage_ ? storage_->size() : 0;
}
ConfigArray::const_iterator ConfigArray::begin() const {
    return storage_ ? storage_->view().data() : nullptr;
}
ConfigArray::const_iterator ConfigArray::end() const {
    if (!storage_) return nullptr;
    const std::vector<Config>& elements = storage_->view();
    return elements.data() + elements.size();
}
// The index has to be below size(). An empty array may have no storage at all, so even index 0 is
// not allowed there.
const Config& ConfigArray::operator[](std::size_t index) const {
    return storage_->view()[index];
}
void ConfigArray::push_back(Config element) {
    mutableStorage().push_back(std::move(element));
}
void ConfigArray::reserve(std::size_t count) {
    mutableStorage().reserve(count);
}

// Order counts here, unlike for dictionaries. Comparing makes the elements of both sides if they
// are packed and equally long.
bool operator==(const ConfigArray& a, const ConfigArray& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i])) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Config::Data

std::optional<std::string> Config::Data::string() const {
    // Numbers and booleans are not turned into text; description() does that.
    if (const auto* text = std::get_if<BinaryDistinctString>(&storage)) return text->string();
    return std::nullopt;
}

std::optional<bool> Config::Data::boolean() const {
    switch (kind()) {
    case Kind::boolean:
        return std::get<bool>(storage);
    case Kind::integer:
        // Any integer other than 1 reads as false: 0 and 2 alike. There is no empty result for
        // integers.
        return std::get<std::int64_t>(storage) == 1;
    case Kind::string: {
        // Lower-casing first accepts "True" and "T" too. Other words, such as "yes", give nothing
        // rather than false.
        const BinaryDistinctString lowered = std::get<BinaryDistinctString>(storage).lowercased();
        const std::u16string_view lower = lowered.value;
        if (lower == u"true" || lower == u"t" || lower == u"1") return true;
        if (lower == u"false" || lower == u"f" || lower == u"0") return false;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// Strict: neither floats nor booleans convert, so 2.0 held as a float gives nothing.
std::optional<std::int64_t> Config::Data::integer() const {
    if (const auto* integer = std::get_if<std::int64_t>(&storage)) return *integer;
    return std::nullopt;
}

std::optional<float> Config::Data::floating() const {
    if (const auto* floating = std::get_if<float>(&storage)) return *floating;
    // Integers beyond 24 bits may be rounded: 16777217 becomes 16777216.0.
    if (const auto* integer = std::get_if<std::int64_t>(&storage)) return static_cast<float>(*integer);
    return std::nullopt;
}

std::string Config::Data::description() const {
    switch (kind()) {
    case Kind::string:
        // Quotes inside the text are not escaped, so the output is meant for messages and not for
        // parsing back.
        return fmt::format("\"{}\"", std::get<BinaryDistinctString>(storage).string());
    case Kind::integer:
        return fmt::format("{}", std::get<std::int64_t>(storage));
    case Kind::boolean:
        return std::get<bool>(storage) ? "true" : "false";
    case Kind::floating:
        return floatDescription(std::get<float>(storage));
    case Kind::dictionary: {
        const auto& dictionary = std::get<Dictionary>(storage);
        // An empty dictionary needs its own form, because the loop would leave "{[]}". An empty
        // array has no such case and prints as "[[]]".
        if (dictionary.empty()) return "{[:]}";
        std::string text = "{[";
        bool first = true;
        for (const auto& [key, value] : dictionary) {
            if (!first) text += ", ";
            first = false;
            text += key.string();
            text += ": ";
            text += value.description();
        }
        return text + "]}";
    }
    case Kind::array: {
        std::string text = "[[";
        bool first = true;
        for (const auto& element : std::get<Array>(storage)) {
            if (!first) text += ", ";
            first = false;
            text += element.description();
        }
        return text + "]]";
    }
    case Kind::token: {
        const auto& token = std::get<Token>(storage);
        return fmt::format("({}, {})", token.id, token.text.string());
    }
    case Kind::null:
        break;
    }
    return "null";
}

// A number for the kind goes in first, so the empty string, integer 0, false and null start from
// different states.
std::size_t Config::Data::hashValue() const {
    Hasher hasher;
    switch (kind()) {
    case Kind::null:
        hasher.combine(0);
        break;
    case Kind::string:
        hasher.combine(1);
        hasher.combineUnits(std::get<BinaryDistinctString>(storage).value);
        break;
    case Kind::integer:
        hasher.combine(2);
        hasher.combine(static_cast<std::uint64_t>(std::get<std::int64_t>(storage)));
        break;
    case Kind::boolean:
        hasher.combine(3);
        hasher.combine(std::get<bool>(storage) ? 1 : 0);
        break;
    case Kind::floating: {
        hasher.combine(4);
        const float value = std::get<float>(storage);
        // -0.0 equals 0.0 but has other bits, so both are hashed as 0.0.
        hasher.combine(std::bit_cast<std::uint32_t>(value == 0.0f ? 0.0f : value));
        break;
    }
    case Kind::dictionary: {
        hasher.combine(5);
        std::uint64_t entries = 0;
        // Each entry is hashed on its own and the results are joined by XOR, which ignores order;
        // equal dictionaries may have been filled in different orders.
        for (const auto& [key, value] : std::get<Dictionary>(storage)) {
            Hasher entry;
            entry.combineUnits(key.value);
            entry.combine(value.hashValue());
            entries ^= entry.state;
        }
        hasher.combine(entries);
        break;
    }
    case Kind::array:
        hasher.combine(6);
        for (const auto& element : std::get<Array>(storage)) hasher.combine(element.hashValue());
        break;
    case Kind::token: {
        hasher.combine(7);
        const auto& token = std::get<Token>(storage);
        hasher.combine(token.id);
        hasher.combineUnits(token.text.value);
        break;
    }
    }
    return static_cast<std::size_t>(hasher.state);
}

bool operator==(const Config::Data& a, const Config::Data& b) {
    using Kind = Config::Data::Kind;
    const Kind ka = a.kind();
    const Kind kb = b.kind();
    // Booleans come first because they compare with other kinds through boolean(): true equals 1,
    // "true" and "T", and false equals 7. Where the other side has no boolean reading, such as 1.5
    // or an array, the two are unequal.
    if (ka == Kind::boolean) {
        const auto other = b.boolean();
        return other && *other == std::get<bool>(a.storage);
    }
    // The mirrored case, so a == b and b == a agree.
    if (kb == Kind::boolean) {
        const auto other = a.boolean();
        return other && *other == std::get<bool>(b.storage);
    }
    switch (ka) {
    case Kind::string:
        return kb == Kind::string &&
               std::get<BinaryDistinctString>(a.storage) == std::get<BinaryDistinctString>(b.storage);
    case Kind::integer:
        // An integer and a float are compared as floats, so 16777217 equals 16777216.0 although
        // two integers are compared exactly.
        if (kb == Kind::integer)
            return std::get<std::int64_t>(a.storage) == std::get<std::int64_t>(b.storage);
        return kb == Kind::floating &&
               static_cast<float>(std::get<std::int64_t>(a.storage)) == std::get<float>(b.storage);
    case Kind::floating:
        if (kb == Kind::floating) return std::get<float>(a.storage) == std::get<float>(b.storage);
        return kb == Kind::integer &&
               static_cast<float>(std::get<std::int64_t>(b.storage)) == std::get<float>(a.storage);
    case Kind::dictionary:
        return kb == Kind::dictionary &&
               std::get<Config::Dictionary>(a.storage) == std::get<Config::Dictionary>(b.storage);
    case Kind::array:
        return kb == Kind::array && std::get<Config::Array>(a.storage) == std::get<Config::Array>(b.storage);
    case Kind::token:
        return kb == Kind::token && std::get<Config::Token>(a.storage) == std::get<Config::Token>(b.storage);
    case Kind::null:
        return kb == Kind::null;
    // Cannot be reached, as a boolean on the left has returned above; it completes the switch.
    case Kind::boolean:
        break;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------
// Config

Config::Config(const std::unordered_map<std::string, Config>& dictionary) {
    // The entries take over the map's iteration order, which is unspecified here. Keys that differ
    // just in ill-formed UTF-8 can become equal through U+FFFD; the later one then replaces the
    // value.
    Dictionary converted;
    converted.reserve(dictionary.size());
    for (const auto& [key, entry] : dictionary) converted.insertOrAssign(BinaryDistinctString(key), entry);
    *this = Config(std::move(converted));
}

// As above, but the entries come out sorted by the bytes of their keys, since std::map iterates in
// that order.
Config::Config(const std::map<std::string, Config>& dictionary) {
    Dictionary converted;
    converted.reserve(dictionary.size());
    for (const auto& [key, entry] : dictionary) converted.insertOrAssign(BinaryDistinctString(key), entry);
    *this = Config(std::move(converted));
}

namespace {

// `depth` is the number of containers around this value, 0 for the outermost. The recursion is
// bounded by maximumNestingDepth so that deeply nested input ends in an error instead of
// exhausting the stack. Scalars at the limit are still accepted.
Config fromJsonValueAt(const Json::Value& json, std::size_t depth) {
    if (json.IsObject() || json.IsArray()) {
        if (depth >= Config::maximumNestingDepth) {
            throw ConfigError::typeConversionFailed(
                fmt::format("a value nested deeper than {} levels", Config::maximumNestingDepth), "Config");
        }
    }
    if (json.IsObject()) {
        Config::Dictionary dictionary;
        dictionary.reserve(json.MemberCount());
        // A member name that occurs twice keeps its first position and takes the last value.
        // Passing the length keeps names with embedded zero characters whole.
        for (const auto& member : json.GetObject()) {
            dictionary.insertOrAssign(BinaryDistinctString(std::string_view(member.name.GetString(),
                                                                            member.name.GetStringLength())),
                                      fromJsonValueAt(member.value, depth + 1));
        }
        return Config(std::move(dictionary));
    }
    if (json.IsArray()) {
        std::vector<Config> elements;
        elements.reserve(json.Size());
        for (const auto& element : json.GetArray()) elements.push_back(fromJsonValueAt(element, depth + 1));
        return Config(std::move(elements));
    }
    if (json.IsString()) return Config(std::string_view(json.GetString(), json.GetStringLength()));
    if (json.IsInt64()) return Config(json.GetInt64());
    if (json.IsUint64()) return Config(static_cast<float>(json.GetUint64())); // above the signed range
    if (json.IsDouble()) {
        // The bounds below are -2^63, which fits in an int64, and 2^63, which does not, hence >=
        // and <. Casting a double outside them to an integer would be undefined behavior.
        const double d = json.GetDouble();
        // Integers first, then floats: 2.0 is the integer 2, 2.5 a float.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
            d < 9223372036854775808.0) {
            return Config(static_cast<std::int64_t>(d));
        }
        return Config(static_cast<float>(d));
    }
    if (json.IsBool()) return Config(json.GetBool());
    return Config();
}

// Differs from fromJsonValueAt in three ways: 2.0 stays a float, a pair of id and text becomes a
// token, and a container at the depth limit becomes null instead of raising an error.
Config decodeAt(const Json::Value& json, std::size_t depth) {
    if (json.IsNull()) return Config();
    // Numbers written without a fraction that fit in 64 signed bits stay integers; everything else
    // numeric, including larger unsigned values, goes to the float line below.
    if (json.IsInt64()) return Config(json.GetInt64());
    if (json.IsNumber()) return Config(static_cast<float>(json.GetDouble()));
    if (json.IsBool()) return Config(json.GetBool());
    if (json.IsString()) return Config(std::string_view(json.GetString(), json.GetStringLength()));
    // Placed after the scalars, so those are still decoded at the limit, and before the token
    // check, so a pair there becomes null as well.
    if (depth >= Config::maximumNestingDepth) return Config();
    if (json.IsArray()) {
        // [5, "a"] becomes the token with id 5 and text "a". A negative id fails IsUint64, so [-5,
        // "a"] stays an ordinary array.
        if (json.Size() == 2 && json[0].IsUint64() && json[1].IsString()) {
            return Config(Config::Token{
                json[0].GetUint64(),
                BinaryDistinctString(std::string_view(json[1].GetString(), json[1].GetStringLength()))});
        }
        std::vector<Config> elements;
        elements.reserve(json.Size());
        for (const auto& element : json.GetArray()) elements.push_back(decodeAt(element, depth + 1));
        return Config(std::move(elements));
    }
    if (json.IsObject()) {
        Config::Dictionary dictionary;
        dictionary.reserve(json.MemberCount());
        for (const auto& member : json.GetObject()) {
            dictionary.insertOrAssign(BinaryDistinctString(std::string_view(member.name.GetString(),
                                                                            member.name.GetStringLength())),
                                      decodeAt(member.value, depth + 1));
        }
        return Config(std::move(dictionary));
    }
    return Config();
}

} // namespace

Config Config::fromJsonValue(const Json::Value& json) {
    return fromJsonValueAt(json, 0);
}

Config Config::decode(const Json::Value& json) {
    return decodeAt(json, 0);
}

// The fallback is used whenever the value is not a string, a number included.
std::string Config::string(const std::string& fallback) const {
    return value.string().value_or(fallback);
}

// Gives the stored code units unchanged, whereas string() goes through UTF-8 and replaces lone
// surrogates with U+FFFD.
std::optional<BinaryDistinctString> Config::binaryDistinctString() const {
    if (const auto* text = std::get_if<BinaryDistinctString>(&value.storage)) return *text;
    return std::nullopt;
}

BinaryDistinctString Config::binaryDistinctString(const BinaryDistinctString& fallback) const {
    return binaryDistinctString().value_or(fallback);
}

// The returned dictionary shares its storage with this value until one of them is changed, so the
// copy does not duplicate the entries.
std::optional<Config::Dictionary> Config::dictionary() const {
    if (const auto* dictionary = std::get_if<Dictionary>(&value.storage)) return *dictionary;
    return std::nullopt;
}

Config::Dictionary Config::dictionary(const Dictionary& fallback) const {
    return dictionary().value_or(fallback);
}

std::optional<Config::Array> Config::array() const {
    if (const auto* array = std::get_if<Array>(&value.storage)) return *array;
    return std::nullopt;
}

Config::Array Config::array(const Array& fallback) const {
    return array().value_or(fallback);
}

// Accepts a token or an array of text and id, in that order: ["a", 5] gives 5 and "a". The reverse
// order is recognised by decode, not here.
std::optional<std::pair<std::uint64_t, std::string>> Config::token() const {
    if (const auto* token = std::get_if<Token>(&value.storage))
        return std::pair{token->id, token->text.string()};
    if (const auto* array = std::get_if<Array>(&value.storage); array && array->size() == 2) {
        const auto* text = std::get_if<BinaryDistinctString>(&(*array)[0].value.storage);
        const auto* id = std::get_if<std::int64_t>(&(*array)[1].value.storage);
        // The id is unsigned, so a negative integer is refused instead of wrapping to a huge
        // number.
        if (text && id && *id >= 0) return std::pair{static_cast<std::uint64_t>(*id), text->string()};
    }
    return std::nullopt;
}

std::pair<std::uint64_t, std::string>
Config::token(const std::pair<std::uint64_t, std::string>& fallback) const {
    return token().value_or(fallback);
}

// The specializations of get forward to the accessor of the same type where there is one, and so
// share its conversions and its empty results.
template <> std::optional<std::string> Config::get<std::string>() const {
    return string();
}
template <> std::optional<BinaryDistinctString> Config::get<BinaryDistinctString>() const {
    return binaryDistinctString();
}
template <> std::optional<bool> Config::get<bool>() const {
    return boolean();
}
template <> std::optional<std::int64_t> Config::get<std::int64_t>() const {
    return integer();
}
template <> std::optional<float> Config::get<float>() const {
    return floating();
}
template <> std::optional<Config::Dictionary> Config::get<Config::Dictionary>() const {
    return dictionary();
}
template <>
std::optional<std::unordered_map<BinaryDistinctString, std::int64_t>>
Config::get<std::unordered_map<BinaryDistinctString, std::int64_t>>() const {
    // Entries that are not integers are left out without an error, so the map can be smaller than
    // the dictionary. The result is empty just when this value is no dictionary.
    const auto* dictionary = std::get_if<Dictionary>(&value.storage);
    if (!dictionary) return std::nullopt;
    std::unordered_map<BinaryDistinctString, std::int64_t> integers;
    integers.reserve(dictionary->size());
    for (const auto& [key, entry] : *dictionary) {
        if (const auto* integer = std::get_if<std::int64_t>(&entry.value.storage))
            integers.emplace(key, *integer);
    }
    return integers;
}
template <> std::optional<Config::Array> Config::get<Config::Array>() const {
    return array();
}
// Elements that are not strings are skipped, so positions can shift: ["a", 1, "b"] gives "a" and
// "b".
template <> std::optional<std::vector<std::string>> Config::get<std::vector<std::string>>() const {
    const auto* array = std::get_if<Array>(&value.storage);
    if (!array) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& element : *array) {
        if (const auto* text = std::get_if<BinaryDistinctString>(&element.value.storage)) {
            texts.push_back(text->string());
        }
    }
    return texts;
}
template <>
std::optional<std::vector<BinaryDistinctString>> Config::get<std::vector<BinaryDistinctString>>() const {
    const auto* array = std::get_if<Array>(&value.storage);
    if (!array) return std::nullopt;
    std::vector<BinaryDistinctString> texts;
    for (const auto& element : *array) {
        if (const auto* text = std::get_if<BinaryDistinctString>(&element.value.storage))
            texts.push_back(*text);
    }
    return texts;
}
template <>
std::optional<std::pair<std::uint64_t, std::string>>
Config::get<std::pair<std::uint64_t, std::string>>() const {
    return token();
}

// Tries the key as written, then its snake_case form, so "modelType" also finds "model_type" but
// an exact match wins. A missing key and a value that is no dictionary both give null, which lets
// lookups be chained.
Config Config::operator[](const BinaryDistinctString& key) const {
    const auto* dictionary = std::get_if<Dictionary>(&value.storage);
    if (!dictionary) return Config();
    if (const Config* found = dictionary->find(key)) return *found;
    const BinaryDistinctString snakeCase = uncamelCase(key);
    // When the key has no capitals the conversion changes nothing, and a second lookup would
    // repeat the first.
    if (snakeCase != key) {
        if (const Config* found = dictionary->find(snakeCase)) return *found;
    }
    return Config();
}

Config Config::element(std::int64_t index) const {
    const auto* array = std::get_if<Array>(&value.storage);
    // The sign is tested before the cast, since a negative index would turn into a very large
    // unsigned one.
    if (!array || index < 0 || static_cast<std::uint64_t>(index) >= array->size()) return Config();
    return (*array)[static_cast<std::size_t>(index)];
}

// Nothing means that this value is not a dictionary; a key missing from a dictionary gives a null
// Config instead.
std::optional<Config> Config::member(const BinaryDistinctString& key) const {
    if (kind() != Data::Kind::dictionary) return std::nullopt;
    return (*this)[key];
}

// Lower-cases capitals and puts an underscore before a capital that follows a character that is
// not one: "modelMaxLength" becomes "model_max_length". A run of capitals gets a single
// underscore, so "numHTTP" becomes "num_http" and "HTTPServer" becomes "httpserver".
BinaryDistinctString Config::uncamelCase(const BinaryDistinctString& key) {
    const std::u16string_view units = key.value;
    bool anyUpper = false;
    for (std::size_t i = 0; i < units.size() && !anyUpper;) {
        UChar32 c;
        // Advances i past one code point, which is one unit or a surrogate pair. A lone surrogate
        // is returned as it is and counts as no capital.
        U16_NEXT(units.data(), i, units.size(), c);
        anyUpper = isUpperCaseLetter(c);
    }
    if (!anyUpper) return key;

    std::u16string result;
    result.reserve(units.size() + 4);
    // Starts as false so that a capital at the very beginning gets no underscore.
    bool previousWasNotUpper = false;
    for (std::size_t i = 0; i < units.size();) {
        const std::size_t start = i;
        UChar32 c;
        U16_NEXT(units.data(), i, units.size(), c);
        const bool upper = isUpperCaseLetter(c);
        if (upper) {
            if (previousWasNotUpper) result.push_back(u'_');
            icu::UnicodeString character(c);
            character.toLower(icu::Locale::getRoot());
            // Lower-casing can lengthen a character: U+0130 becomes an i and a combining dot, so
            // the whole buffer is appended.
            result.append(character.getBuffer(), static_cast<std::size_t>(character.length()));
        } else {
            // Copies the original units, which keeps surrogate pairs and lone surrogates exactly
            // as they were.
            result.append(units, start, i - start);
        }
        previousWasNotUpper = !upper;
    }
    return BinaryDistinctString(result);
}

// The message shows the descriptions of both values and not the names of their kinds: for integer
// 1 and the string a it reads: expected 1, found "a".
ConfigError ConfigError::typeMismatch(const Config::Data& expected, const Config::Data& actual) {
    return ConfigError(
        ConfigErrorKind::typeMismatch,
        fmt::format("Type mismatch: expected {}, found {}", expected.description(), actual.description()));
}

// `value` is free text placed before the target type; the depth check in fromJsonValueAt passes a
// phrase there instead of a value.
ConfigError ConfigError::typeConversionFailed(const std::string& value, const std::string& targetType) {
    return ConfigError(ConfigErrorKind::typeConversionFailed,
                       fmt::format("Type conversion failed: {} to {}", value, targetType));
}

} // namespace Hub
