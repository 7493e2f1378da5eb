// Random operation sequences applied to the containers and to a plain vector model; contents,
// order and the table's invariants are compared after every step. A colliding hash forces long
// probe runs that wrap from the last bucket to the first.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include "OperationMachine.h"
#include "OrderedCollections/OrderedDictionary/OrderedDictionary.h"
#include "OrderedCollections/OrderedSet/OrderedSet.h"

using namespace OrderedCollectionsTests;

namespace {

// Bounded so that CI (and the sanitizer build) stays fast; RC_PARAMS in the environment wins.
const bool boundedCases = [] {
    setenv("RC_PARAMS", "max_success=200 max_size=150", 0);
    return true;
}();

rc::Gen<Step> stepGen() {
    return rc::gen::construct<Step>(rc::gen::inRange<int>(0, Step::kinds), rc::gen::inRange<int>(0, 1 << 16),
                                    rc::gen::inRange<int>(0, 1 << 16), rc::gen::inRange<int>(0, 1 << 16));
}

template <class Hash> void runSetMachine(const std::vector<Step>& steps) {
    SetMachine<Hash> machine;
    for (const Step& step : steps) {
        machine.apply(step);
        RC_ASSERT(machine.problem == std::string());
        RC_ASSERT(machine.set.elements() == machine.model);
        RC_ASSERT(invariantViolation(machine.set) == std::string());
        RC_ASSERT(machine.copiesUnchanged());
    }
}

template <class Hash> void runDictionaryMachine(const std::vector<Step>& steps) {
    DictionaryMachine<Hash> machine;
    for (const Step& step : steps) {
        machine.apply(step);
        RC_ASSERT(machine.problem == std::string());
        RC_ASSERT(machine.matchesModel());
        RC_ASSERT(dictionaryInvariantViolation(machine.dict) == std::string());
        RC_ASSERT(machine.copiesUnchanged());
    }
}

RC_GTEST_PROP(OrderedSetProperties, MatchesTheModelWithAGoodHash, ()) {
    runSetMachine<GoodHash>(*rc::gen::container<std::vector<Step>>(stepGen()));
}

RC_GTEST_PROP(OrderedSetProperties, MatchesTheModelWithACollidingHash, ()) {
    runSetMachine<CollidingHash>(*rc::gen::container<std::vector<Step>>(stepGen()));
}

RC_GTEST_PROP(OrderedDictionaryProperties, MatchesTheModelWithAGoodHash, ()) {
    runDictionaryMachine<GoodHash>(*rc::gen::container<std::vector<Step>>(stepGen()));
}

RC_GTEST_PROP(OrderedDictionaryProperties, MatchesTheModelWithACollidingHash, ()) {
    runDictionaryMachine<CollidingHash>(*rc::gen::container<std::vector<Step>>(stepGen()));
}

} // namespace
