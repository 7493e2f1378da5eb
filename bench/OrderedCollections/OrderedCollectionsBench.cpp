// The ordered containers beside plain hash tables: OrderedDictionary<std::string, int64_t> and
// OrderedSet<int64_t> against std::unordered_map / std::unordered_set and absl::flat_hash_map /
// flat_hash_set (the speed limit of a plain hash table), and a std::vector of pairs for walking in
// order, at 16, 1 000 and 1 000 000 elements.
//
// Targets: lookup within 1.5x of absl at every size; append within 2x of it; iteration within
// 1.2x of the vector. Each container's memory per element is reported as `bytes_per_element`.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <benchmark/benchmark.h>

#include "OrderedCollections/OrderedDictionary/OrderedDictionary.h"
#include "OrderedCollections/OrderedSet/OrderedSet.h"

// Live heap bytes, for the memory per element.
namespace {
// Sums the sizes callers asked for, not the 16-byte headers or the allocator's own rounding. The
// constant initializer matters: the counter is ready before any static object in the program runs
// a constructor that allocates.
std::atomic<std::int64_t> liveBytes{0};
}

// Replaces the allocator for the whole program, so benchmark and library allocations are counted
// as well; a reading therefore only makes sense as a difference between two moments. The default
// array form of new forwards here, while the overloads for over-aligned types do not and stay
// uncounted.
void* operator new(std::size_t size) {
    // The extra 16 bytes hold the size for operator delete. A full 16 rather than the 8 that a
    // 64-bit size needs keeps the returned pointer on a 16-byte boundary whenever malloc's is. A
    // request for 24 bytes takes 40 from malloc, adds 24 to the counter and returns base + 16.
    void* p = std::malloc(size + 16);
    if (p == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = size;
    // Relaxed order is enough because the counter guards no other data; only the total has to be
    // right.
    liveBytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    return static_cast<char*>(p) + 16;
}
// Undoes the layout of operator new above: step back 16 bytes, read the stored size, free the real
// start of the block. The pointer must come from that operator, or the header read here is not a
// header.
void operator delete(void* p) noexcept {
    // Deleting null is legal in C++, and there is no header in front of null to read.
    if (p == nullptr) return;
    char* base = static_cast<char*>(p) - 16;
    // The size has to be read before the block is freed, since it lives inside that block.
    liveBytes.fetch_sub(static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(base)),
                        std::memory_order_relaxed);
    std::free(base);
}
// Compilers may call this sized form instead of the plain one. It must be replaced too, and it
// forwards so that both forms subtract the size from the header and free the true start.
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

using Dict = OrderedCollections::OrderedDictionary<std::string, std::int64_t>;
using Set = OrderedCollections::OrderedSet<std::int64_t>;
using StdMap = std::unordered_map<std::string, std::int64_t>;
using AbslMap = absl::flat_hash_map<std::string, std::int64_t>;
using StdSet = std::unordered_set<std::int64_t>;
using AbslSet = absl::flat_hash_set<std::int64_t>;
using PairVector = std::vector<std::pair<std::string, std::int64_t>>;

// Distinct i give distinct keys: 2 becomes "key15838". The longest at 1 000 000 elements is
// "key7918992081", 13 characters, which fits the in-object buffer of the common standard
// libraries, so key text adds no heap blocks of its own to the memory figures there.
std::string keyText(std::int64_t i) {
    return "key" + std::to_string(i * 7919);
}

// Keys and probe orders per size, made once.
struct Inputs {
    // Key i is stored with value i by the map builders, and its index is also its position in
    // insertion order.
    std::vector<std::string> keys;
    // These start with "miss" where real keys start with "key", so none can be found by accident.
    std::vector<std::string> missing;
    std::vector<std::int64_t> numbers;
    // Each is one above a multiple of 1000003 and so is never a member of numbers: 2000006 is
    // present, 2000007 is not.
    std::vector<std::int64_t> absentNumbers;
    // Indexes into the four arrays above, each below n. Hits and misses share the same order, so
    // both visit the same positions.
    std::vector<std::size_t> probeOrder;
};
// Builds the data for a size on first request and hands out the same object afterwards. The
// unique_ptr keeps its address fixed, so callers may hold the reference for the whole run. The
// cache has no lock, so calls must come from one thread at a time.
const Inputs& inputs(std::size_t n) {
    static std::map<std::size_t, std::unique_ptr<Inputs>> cache;
    auto& slot = cache[n];
    if (!slot) {
        slot = std::make_unique<Inputs>();
        // Seeding with the size gives the same probe order on every run, which keeps results
        // comparable.
        std::mt19937_64 random(n);
        for (std::size_t i = 0; i < n; ++i) {
            slot->keys.push_back(keyText(static_cast<std::int64_t>(i)));
            slot->missing.push_back("miss" + std::to_string(i * 7919));
            slot->numbers.push_back(static_cast<std::int64_t>(i) * 1000003);
            slot->absentNumbers.push_back(static_cast<std::int64_t>(i) * 1000003 + 1);
        }
        // Four probes per element, with n capped at 65536: 64 entries for 16 elements, 4000 for
        // 1000, and 262144 for 1 000 000. At the largest size the lookups therefore touch only a
        // part of the keys.
        slot->probeOrder.resize(std::min<std::size_t>(n, 1 << 16) * 4);
        for (auto& p : slot->probeOrder) p = static_cast<std::size_t>(random() % n);
    }
    return *slot;
}

// Uniform access to the containers under test.
template <class C> struct Ops;
template <> struct Ops<Dict> {
    // The ordered dictionary takes the value first and the key second, the reverse of emplace.
    static void add(Dict& c, const std::string& k, std::int64_t v) { c.updateValue(v, k); }
    static bool has(const Dict& c, const std::string& k) { return c.find(k) != nullptr; }
    static void reserve(Dict& c, std::size_t n) { c.reserveCapacity(static_cast<std::int64_t>(n)); }
};
template <> struct Ops<StdMap> {
    // emplace leaves the value alone when the key is already there, so this adds but never
    // overwrites.
    static void add(StdMap& c, const std::string& k, std::int64_t v) { c.emplace(k, v); }
    static bool has(const StdMap& c, const std::string& k) { return c.find(k) != c.end(); }
    static void reserve(StdMap& c, std::size_t n) { c.reserve(n); }
};
template <> struct Ops<AbslMap> {
    static void add(AbslMap& c, const std::string& k, std::int64_t v) { c.emplace(k, v); }
    static bool has(const AbslMap& c, const std::string& k) { return c.find(k) != c.end(); }
    static void reserve(AbslMap& c, std::size_t n) { c.reserve(n); }
};
// Sets go through the same names without a value, which lets one benchmark template serve all
// three set types.
template <> struct Ops<Set> {
    static void add(Set& c, std::int64_t k) { c.append(k); }
    static bool has(const Set& c, std::int64_t k) { return c.contains(k); }
};
template <> struct Ops<StdSet> {
    static void add(StdSet& c, std::int64_t k) { c.insert(k); }
    static bool has(const StdSet& c, std::int64_t k) { return c.contains(k); }
};
template <> struct Ops<AbslSet> {
    static void add(AbslSet& c, std::int64_t k) { c.insert(k); }
    static bool has(const AbslSet& c, std::int64_t k) { return c.contains(k); }
};

// Nothing is reserved up front, so the result carries whatever spare capacity growth left behind,
// and the memory figures include it. Keys go in by rising index, which puts key i at position i of
// an ordered container.
template <class C> C buildMap(std::size_t n) {
    C c;
    const auto& in = inputs(n);
    for (std::size_t i = 0; i < n; ++i) Ops<C>::add(c, in.keys[i], static_cast<std::int64_t>(i));
    return c;
}
template <class C> C buildSet(std::size_t n) {
    C c;
    for (const auto k : inputs(n).numbers) Ops<C>::add(c, k);
    return c;
}
// One container per type and size, built on first use and kept until the program ends. It is
// shared by several benchmarks, so those that change it must take a copy first. Building happens
// in a benchmark's setup, outside its timed loop.
template <class C> const C& cachedMap(std::size_t n) {
    static std::map<std::size_t, std::unique_ptr<C>> cache;
    auto& slot = cache[n];
    if (!slot) slot = std::make_unique<C>(buildMap<C>(n));
    return *slot;
}
template <class C> const C& cachedSet(std::size_t n) {
    static std::map<std::size_t, std::unique_ptr<C>> cache;
    auto& slot = cache[n];
    if (!slot) slot = std::make_unique<C>(buildSet<C>(n));
    return *slot;
}

// Call inputs(n) before this, as MapAppend does. Otherwise the key arrays would be created between
// the two readings and be charged to the container.
template <class C> void reportMapMemory(benchmark::State& state, std::size_t n) {
    const std::int64_t before = liveBytes.load();
    {
        const C c = buildMap<C>(n);
        // Read while the container is still alive; its own object on the stack is not counted. A
        // growth of 64 000 bytes over 1000 elements reports 64. The right side of the assignment
        // is evaluated first, so creating the counter entry does not enter the figure.
        state.counters["bytes_per_element"] =
            static_cast<double>(liveBytes.load() - before) / static_cast<double>(n);
    }
}
// Works like reportMapMemory and has the same need for inputs(n) to exist beforehand.
template <class C> void reportSetMemory(benchmark::State& state, std::size_t n) {
    const std::int64_t before = liveBytes.load();
    const C c = buildSet<C>(n);
    state.counters["bytes_per_element"] =
        static_cast<double>(liveBytes.load() - before) / static_cast<double>(n);
}

// --- Dictionaries with string keys

template <class C> void MapLookupHit(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    // Everything before the loop over state is untimed, so the first benchmark for a size does not
    // pay for building the container or the keys.
    const C& c = cachedMap<C>(n);
    const auto& in = inputs(n);
    std::size_t i = 0;
    for (auto _ : state) {
        // Without DoNotOptimize the compiler could see that the result is unused and drop the
        // lookup.
        benchmark::DoNotOptimize(Ops<C>::has(c, in.keys[in.probeOrder[i]]));
        // Wrapping by comparison keeps a division out of the timed loop.
        if (++i == in.probeOrder.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
template <class C> void MapLookupMiss(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const C& c = cachedMap<C>(n);
    const auto& in = inputs(n);
    std::size_t i = 0;
    for (auto _ : state) {
        // Same probing as MapLookupHit, but with keys that are absent, so the search has to prove
        // there is no match.
        benchmark::DoNotOptimize(Ops<C>::has(c, in.missing[in.probeOrder[i]]));
        if (++i == in.probeOrder.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
// Appending n new keys to an empty container, growth included.
template <class C> void MapAppend(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto& in = inputs(n);
    for (auto _ : state) {
        // The container is created and destroyed inside the loop, so the time includes freeing it
        // as well as growing it.
        C c;
        for (std::size_t i = 0; i < n; ++i) Ops<C>::add(c, in.keys[i], static_cast<std::int64_t>(i));
        benchmark::DoNotOptimize(c);
    }
    // One iteration handles n elements, so the rate is per element and can be compared across
    // sizes.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
    // Runs after the timed loop, so this extra build does not affect the timing.
    reportMapMemory<C>(state, n);
}
template <class C> void MapIterate(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const C& c = cachedMap<C>(n);
    for (auto _ : state) {
        std::int64_t sum = 0;
        // Using both the value and the key's length forces the walk to read both halves of each
        // entry.
        for (const auto& [key, value] : c) sum += value + static_cast<std::int64_t>(key.size());
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
void VectorIterate(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    PairVector v;
    // Same keys and values in the same order as the maps, so only the storage differs.
    for (std::size_t i = 0; i < n; ++i) v.emplace_back(inputs(n).keys[i], static_cast<std::int64_t>(i));
    for (auto _ : state) {
        std::int64_t sum = 0;
        for (const auto& [key, value] : v) sum += value + static_cast<std::int64_t>(key.size());
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
// Removing one key at the front or in the middle and putting it back where it was; the plain
// hash tables have no order, so they erase and re-add the same key.
void DictRemoveFront(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    // A private copy, because the cached dictionary is const and shared with the other benchmarks.
    Dict c = cachedMap<Dict>(n);
    for (auto _ : state) {
        auto [key, value] = c.removeAt(0);
        // Putting the entry back at index 0 restores the order, so each round removes the same key
        // and the size stays n.
        c.updateValueInsertingAt(value, key, 0);
    }
    state.SetItemsProcessed(state.iterations());
}
void DictRemoveMiddle(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    Dict c = cachedMap<Dict>(n);
    for (auto _ : state) {
        // Position 8, 500 or 500 000 for the three sizes. The same index serves for the
        // reinsertion, which restores the order.
        auto [key, value] = c.removeAt(n / 2);
        c.updateValueInsertingAt(value, key, n / 2);
    }
    state.SetItemsProcessed(state.iterations());
}
template <class C> void MapEraseAndReadd(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    C c = cachedMap<C>(n);
    // Refers to the string in the shared inputs, not the one inside the container, so it stays
    // valid after the erase.
    const auto& key = inputs(n).keys[n / 2];
    for (auto _ : state) {
        c.erase(key);
        Ops<C>::add(c, key, 1);
    }
    state.SetItemsProcessed(state.iterations());
}
// A copy that is then changed once: the copy-on-write pays for the value array only here.
template <class C> void MapCopyThenMutate(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const C& c = cachedMap<C>(n);
    const auto& key = inputs(n).keys[n / 2];
    for (auto _ : state) {
        C copy = c;
        // Both branches write to a key that already exists, so the size does not change. Ops::add
        // would not do here, because emplace leaves an existing value untouched for the hash
        // tables.
        if constexpr (std::is_same_v<C, Dict>)
            copy.updateValue(-1, key);
        else
            copy[key] = -1;
        benchmark::DoNotOptimize(copy);
    }
    state.SetItemsProcessed(state.iterations());
}
// Only the copy: O(1) for the ordered dictionary, a deep copy for the others.
template <class C> void MapCopy(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const C& c = cachedMap<C>(n);
    for (auto _ : state) {
        // The copy is destroyed at the end of each round, so its release is timed too.
        C copy = c;
        benchmark::DoNotOptimize(copy);
    }
    state.SetItemsProcessed(state.iterations());
}

// --- Sets of integers

template <class C> void SetLookupHit(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const C& c = cachedSet<C>(n);
    const auto& in = inputs(n);
    std::size_t i = 0;
    for (auto _ : state) {
        // Probes by index as the map lookups do, but with integer keys, so no strings are hashed
        // or compared.
        benchmark::DoNotOptimize(Ops<C>::has(c, in.numbers[in.probeOrder[i]]));
        if (++i == in.probeOrder.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
template <class C> void SetLookupMiss(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const C& c = cachedSet<C>(n);
    const auto& in = inputs(n);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Ops<C>::has(c, in.absentNumbers[in.probeOrder[i]]));
        if (++i == in.probeOrder.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
template <class C> void SetAppend(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    // Taking this reference first also fills the inputs cache, which the memory report at the end
    // depends on.
    const auto& numbers = inputs(n).numbers;
    for (auto _ : state) {
        C c;
        for (const auto k : numbers) Ops<C>::add(c, k);
        benchmark::DoNotOptimize(c);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
    reportSetMemory<C>(state, n);
}
template <class C> void SetIterate(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const C& c = cachedSet<C>(n);
    for (auto _ : state) {
        std::int64_t sum = 0;
        // The sum at 1 000 000 elements is about 5.0e17, well inside the signed 64-bit range.
        for (const auto k : c) sum += k;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
void IntVectorIterate(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    // The plain array baseline for SetIterate, holding the same numbers in the same order as they
    // were inserted.
    const std::vector<std::int64_t> v = inputs(n).numbers;
    for (auto _ : state) {
        std::int64_t sum = 0;
        for (const auto k : v) sum += k;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
void SetRemoveFront(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    Set c = cachedSet<Set>(n);
    // removeAt finishes before insert begins, as its result is an argument. The element returns to
    // index 0, so every round starts from the same order.
    for (auto _ : state) c.insert(c.removeAt(0), 0);
    state.SetItemsProcessed(state.iterations());
}
void SetRemoveMiddle(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    Set c = cachedSet<Set>(n);
    for (auto _ : state) c.insert(c.removeAt(n / 2), n / 2);
    state.SetItemsProcessed(state.iterations());
}
template <class C> void SetEraseAndReadd(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    C c = cachedSet<C>(n);
    const auto k = inputs(n).numbers[n / 2];
    for (auto _ : state) {
        // One number is removed and put back, so the size is n again after each round.
        c.erase(k);
        c.insert(k);
    }
    state.SetItemsProcessed(state.iterations());
}
template <class C> void SetCopyThenMutate(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const C& c = cachedSet<C>(n);
    for (auto _ : state) {
        C copy = c;
        // All stored numbers are zero or more, so -1 is always new and the copy ends with n + 1
        // elements. The map version differs: it overwrites an existing entry.
        Ops<C>::add(copy, -1);
        benchmark::DoNotOptimize(copy);
    }
    state.SetItemsProcessed(state.iterations());
}

// The single argument set here is what each benchmark reads back as state.range(0). Keep sizes
// above zero: the lookups index into probeOrder, which is empty for zero, and the memory reports
// divide by n.
void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(16)->Arg(1000)->Arg(1000000);
}

} // namespace

// Names follow group/operation/container, and the library appends the size, as in
// "Dict/LookupHit/OrderedDictionary/16". A name filter can thus pick out one operation across all
// containers.
BENCHMARK(MapLookupHit<Dict>)->Name("Dict/LookupHit/OrderedDictionary")->Apply(sizes);
BENCHMARK(MapLookupHit<StdMap>)->Name("Dict/LookupHit/std_unordered_map")->Apply(sizes);
BENCHMARK(MapLookupHit<AbslMap>)->Name("Dict/LookupHit/absl_flat_hash_map")->Apply(sizes);
BENCHMARK(MapLookupMiss<Dict>)->Name("Dict/LookupMiss/OrderedDictionary")->Apply(sizes);
BENCHMARK(MapLookupMiss<StdMap>)->Name("Dict/LookupMiss/std_unordered_map")->Apply(sizes);
BENCHMARK(MapLookupMiss<AbslMap>)->Name("Dict/LookupMiss/absl_flat_hash_map")->Apply(sizes);
BENCHMARK(MapAppend<Dict>)->Name("Dict/Append/OrderedDictionary")->Apply(sizes);
BENCHMARK(MapAppend<StdMap>)->Name("Dict/Append/std_unordered_map")->Apply(sizes);
BENCHMARK(MapAppend<AbslMap>)->Name("Dict/Append/absl_flat_hash_map")->Apply(sizes);
BENCHMARK(MapIterate<Dict>)->Name("Dict/Iterate/OrderedDictionary")->Apply(sizes);
// The vector is the yardstick for the iteration target, so it is listed under the same operation
// as the maps.
BENCHMARK(VectorIterate)->Name("Dict/Iterate/std_vector_of_pairs")->Apply(sizes);
BENCHMARK(MapIterate<StdMap>)->Name("Dict/Iterate/std_unordered_map")->Apply(sizes);
BENCHMARK(MapIterate<AbslMap>)->Name("Dict/Iterate/absl_flat_hash_map")->Apply(sizes);
BENCHMARK(DictRemoveFront)->Name("Dict/RemoveFrontAndReinsert/OrderedDictionary")->Apply(sizes);
BENCHMARK(DictRemoveMiddle)->Name("Dict/RemoveMiddleAndReinsert/OrderedDictionary")->Apply(sizes);
// Named apart from the RemoveAndReinsert entries because no position is restored here; the times
// compare related work, not identical work.
BENCHMARK(MapEraseAndReadd<StdMap>)->Name("Dict/EraseAndReadd/std_unordered_map")->Apply(sizes);
BENCHMARK(MapEraseAndReadd<AbslMap>)->Name("Dict/EraseAndReadd/absl_flat_hash_map")->Apply(sizes);
BENCHMARK(MapCopy<Dict>)->Name("Dict/Copy/OrderedDictionary")->Apply(sizes);
BENCHMARK(MapCopy<AbslMap>)->Name("Dict/Copy/absl_flat_hash_map")->Apply(sizes);
BENCHMARK(MapCopyThenMutate<Dict>)->Name("Dict/CopyThenMutate/OrderedDictionary")->Apply(sizes);
BENCHMARK(MapCopyThenMutate<StdMap>)->Name("Dict/CopyThenMutate/std_unordered_map")->Apply(sizes);
BENCHMARK(MapCopyThenMutate<AbslMap>)->Name("Dict/CopyThenMutate/absl_flat_hash_map")->Apply(sizes);

BENCHMARK(SetLookupHit<Set>)->Name("Set/LookupHit/OrderedSet")->Apply(sizes);
BENCHMARK(SetLookupHit<StdSet>)->Name("Set/LookupHit/std_unordered_set")->Apply(sizes);
BENCHMARK(SetLookupHit<AbslSet>)->Name("Set/LookupHit/absl_flat_hash_set")->Apply(sizes);
BENCHMARK(SetLookupMiss<Set>)->Name("Set/LookupMiss/OrderedSet")->Apply(sizes);
BENCHMARK(SetLookupMiss<StdSet>)->Name("Set/LookupMiss/std_unordered_set")->Apply(sizes);
BENCHMARK(SetLookupMiss<AbslSet>)->Name("Set/LookupMiss/absl_flat_hash_set")->Apply(sizes);
BENCHMARK(SetAppend<Set>)->Name("Set/Append/OrderedSet")->Apply(sizes);
BENCHMARK(SetAppend<StdSet>)->Name("Set/Append/std_unordered_set")->Apply(sizes);
BENCHMARK(SetAppend<AbslSet>)->Name("Set/Append/absl_flat_hash_set")->Apply(sizes);
BENCHMARK(SetIterate<Set>)->Name("Set/Iterate/OrderedSet")->Apply(sizes);
// Gives the set iteration its own vector baseline, with bare integers instead of string pairs.
BENCHMARK(IntVectorIterate)->Name("Set/Iterate/std_vector")->Apply(sizes);
BENCHMARK(SetIterate<AbslSet>)->Name("Set/Iterate/absl_flat_hash_set")->Apply(sizes);
BENCHMARK(SetRemoveFront)->Name("Set/RemoveFrontAndReinsert/OrderedSet")->Apply(sizes);
BENCHMARK(SetRemoveMiddle)->Name("Set/RemoveMiddleAndReinsert/OrderedSet")->Apply(sizes);
BENCHMARK(SetEraseAndReadd<StdSet>)->Name("Set/EraseAndReadd/std_unordered_set")->Apply(sizes);
BENCHMARK(SetEraseAndReadd<AbslSet>)->Name("Set/EraseAndReadd/absl_flat_hash_set")->Apply(sizes);
BENCHMARK(SetCopyThenMutate<Set>)->Name("Set/CopyThenMutate/OrderedSet")->Apply(sizes);
BENCHMARK(SetCopyThenMutate<StdSet>)->Name("Set/CopyThenMutate/std_unordered_set")->Apply(sizes);
BENCHMARK(SetCopyThenMutate<AbslSet>)->Name("Set/CopyThenMutate/absl_flat_hash_set")->Apply(sizes);

// Supplies main, which reads the benchmark flags and runs the entries registered above during
// static initialization.
BENCHMARK_MAIN();
