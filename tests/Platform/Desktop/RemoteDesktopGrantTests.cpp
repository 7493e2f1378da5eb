// What the portal's answers make of the grant of its keyboard, and of the restore token kept for
// the next start.
#include "Platform/Desktop/Wayland/RemoteDesktopGrant.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using Platform::Desktop::RemoteDesktopGrant;
using State = RemoteDesktopGrant::State;

namespace {

struct Case {
    const char* name;
    std::string keptToken;  // from the settings, before the start
    std::string startToken; // passed to the start (empty: the user is asked)
    // Plays the portal's reply on a grant that has already been put into the asking state.
    std::function<void(RemoteDesktopGrant&)> answer;
    State state;
    std::string tokenAfter;
};

TEST(RemoteDesktopGrant, AnswersToAStart) {
    // In these rows a refusal empties the kept token, while a failure leaves it for another try.
    // The first argument of started is the portal's response: 0 granted, 1 cancelled, 2 ended
    // otherwise. The second is the granted devices, where 1 includes the keyboard and 2 does not,
    // so a grant of 2 is refused and even its new token is dropped.
    const std::vector<Case> cases = {
        {"granted, the new token replaces the used one", "old", "old",
         [](auto& g) { g.started(0, 1u, std::string("new")); }, State::active, "new"},
        {"granted by a portal that remembers nothing: no token to offer again", "old", "old",
         [](auto& g) { g.started(0, 1u, std::nullopt); }, State::active, ""},
        {"granted without the keyboard counts as refused", "old", "",
         [](auto& g) { g.started(0, 2u, std::string("new")); }, State::refused, ""},
        {"granted without a device list counts as refused", "", "",
         [](auto& g) { g.started(0, std::nullopt, std::nullopt); }, State::refused, ""},
        {"the user cancels the dialog", "old", "old",
         [](auto& g) { g.started(1, std::nullopt, std::nullopt); }, State::refused, ""},
        {"a request before the start is cancelled", "old", "old", [](auto& g) { g.requestAnswered(1); },
         State::refused, ""},
        {"the portal ends the request otherwise: the token stays for a later try", "old", "old",
         [](auto& g) { g.started(2, std::nullopt, std::nullopt); }, State::failed, "old"},
        {"a D-Bus failure keeps the token", "old", "old", [](auto& g) { g.failedWith("no portal"); },
         State::failed, "old"},
        {"the desktop ends a running session: the token stays", "", "",
         [](auto& g) {
             // The start has to come first: it makes the session active and stores t2, which the
             // end must then leave alone.
             g.started(0, 1u, std::string("t2"));
             g.ended();
         },
         State::ended, "t2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteDesktopGrant grant;
        // Set before the start, as if loaded from the settings.
        grant.restoreToken = c.keptToken;
        grant.starting(c.startToken);
        EXPECT_EQ(grant.state, State::asking);
        // Follows the token passed to the start, not the kept one: the row that keeps "old" but
        // starts with an empty token is not restoring.
        EXPECT_EQ(grant.restoring, !c.startToken.empty());
        c.answer(grant);
        EXPECT_EQ(grant.state, c.state);
        EXPECT_EQ(grant.restoreToken, c.tokenAfter);
    }
}

// An end that arrives with no session running must not overwrite why there is none, for example
// turning refused into ended.
TEST(RemoteDesktopGrant, AnEndWithoutASessionChangesNothing) {
    for (State before : {State::notAsked, State::refused, State::failed}) {
        RemoteDesktopGrant grant;
        // Set directly, without a start, so that ended alone is under test.
        grant.state = before;
        grant.ended();
        EXPECT_EQ(grant.state, before);
    }
}

} // namespace
