// Bytes into a sequence of container operations, applied to an ordered set or dictionary and to a
// vector model: after every step the contents and order match the model and the hash table passes
// the brute-force invariant checker. The first byte picks the container and the hash (a good one
// or one that puts every element into one long wrapping probe run).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "OperationMachine.h"

namespace {

using namespace OrderedCollectionsTests;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

int read16(const std::uint8_t* p) {
    return p[0] | (p[1] << 8);
}

template <class Machine, class Check> void run(const std::uint8_t* data, std::size_t size, Check&& check) {
    Machine machine;
    for (std::size_t at = 0; at + 7 <= size; at += 7) {
        const Step step(data[at], read16(data + at + 1), read16(data + at + 3), read16(data + at + 5));
        machine.apply(step);
        if (!machine.problem.empty()) fail(machine.problem);
        check(machine);
        if (!machine.copiesUnchanged()) fail("a copy changed with the original");
    }
}

template <class Hash> void runSet(const std::uint8_t* data, std::size_t size) {
    run<SetMachine<Hash>>(data, size, [](const auto& machine) {
        if (machine.set.elements() != machine.model) fail("set differs from the model");
        const std::string violation = invariantViolation(machine.set);
        if (!violation.empty()) fail(violation);
    });
}

template <class Hash> void runDictionary(const std::uint8_t* data, std::size_t size) {
    run<DictionaryMachine<Hash>>(data, size, [](const auto& machine) {
        if (!machine.matchesModel()) fail("dictionary differs from the model");
        const std::string violation = dictionaryInvariantViolation(machine.dict);
        if (!violation.empty()) fail(violation);
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 7 * 400) return 0;
    switch (data[0] % 4) {
    case 0:
        runSet<GoodHash>(data + 1, size - 1);
        break;
    case 1:
        runSet<CollidingHash>(data + 1, size - 1);
        break;
    case 2:
        runDictionary<GoodHash>(data + 1, size - 1);
        break;
    default:
        runDictionary<CollidingHash>(data + 1, size - 1);
        break;
    }
    return 0;
}
