/*
 * Checks the text and busy flag of the model states, and that a thrown error hands its message on
 * unaltered. One table drives the state checks and is compared with allModelStates position by
 * position. The error test throws the library's own type but catches it as the platform's base
 * class, the way a general handler would.
 */
#include "ZuvudiDedi/ModelState.h"
#include "ZuvudiDedi/ZuvudiDediError.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ZuvudiDedi {
namespace {

TEST(ModelState, DescriptionAndBusy) {
    struct Case {
        ModelState state;
        std::string description;
        bool busy;
    };
    const std::vector<Case> cases = {
        {ModelState::unloading, "Unloading", true},     {ModelState::unloaded, "Unloaded", false},
        {ModelState::loading, "Loading", true},         {ModelState::loaded, "Loaded", false},
        {ModelState::prewarming, "Specializing", true}, {ModelState::prewarmed, "Specialized", false},
        {ModelState::downloading, "Downloading", true}, {ModelState::downloaded, "Downloaded", false},
    };
    // A fatal check, because the loop uses the table's index on allModelStates and must not run
    // past its end.
    ASSERT_EQ(cases.size(), allModelStates.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(allModelStates[i], cases[i].state); // case order
        EXPECT_EQ(description(cases[i].state), cases[i].description);
        EXPECT_EQ(isBusy(cases[i].state), cases[i].busy) << cases[i].description;
    }
}

TEST(ZuvudiDediError, DescriptionIsTheMessageUnchanged) {
    const std::string message = "Cannot load in state: " + std::string(description(ModelState::loading));
    try {
        throw ZuvudiDediError::invalidConfiguration(message);
    } catch (const Platform::Error& error) {
        EXPECT_EQ(error.localizedDescription(), "Cannot load in state: Loading");
        // A dynamic_cast to a reference throws std::bad_cast on a mismatch, so this also proves
        // the thrown type.
        EXPECT_EQ(dynamic_cast<const ZuvudiDediError&>(error).kind(),
                  ZuvudiDediErrorKind::invalidConfiguration);
    }
}

} // namespace
} // namespace ZuvudiDedi
