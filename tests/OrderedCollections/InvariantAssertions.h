/*
 * Turns an empty violation text into a success and other text into the failure message, so a test
 * that expects the result to be true prints which rule was broken.
 */
#pragma once

// The invariant checker as GoogleTest assertions.

#include <string>

#include <gtest/gtest.h>

#include "InvariantChecker.h"

namespace OrderedCollectionsTests {
template <class Set>::testing::AssertionResult checkInvariants(const Set& set) {
    const std::string violation = invariantViolation(set);
    if (violation.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << violation;
}
// Also covers the match between key and value counts.
template <class Dictionary>::testing::AssertionResult checkDictionaryInvariants(const Dictionary& dict) {
    const std::string violation = dictionaryInvariantViolation(dict);
    if (violation.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << violation;
}
} // namespace OrderedCollectionsTests
