#include "App/InstanceChannel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Parlandio;

// Requests arrive in pieces as the socket hands them over: only whole lines are taken, the rest
// waits for its end.
TEST(InstanceChannelTest, WholeRequestsAreTakenAsTheirBytesArrive) {
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> requests;
        std::string left;
    };
    const std::vector<Case> cases = {
        {{InstanceChannel::frame("toggle")}, {"toggle"}, ""},
        {{"tog", "gle\ncorr", "ect\n"}, {"toggle", "correct"}, ""},
        {{"toggle\r\n\n  \nsettings\n"}, {"toggle", "settings"}, ""},
        {{"setup"}, {}, "setup"},
        {{" toggle \ncorrect"}, {"toggle"}, "correct"},
    };
    for (const auto& c : cases) {
        std::string received;
        std::vector<std::string> taken;
        for (const auto& piece : c.pieces) {
            received += piece;
            for (auto& request : InstanceChannel::takeRequests(received)) taken.push_back(request);
        }
        EXPECT_EQ(taken, c.requests);
        EXPECT_EQ(received, c.left);
    }
}

TEST(InstanceChannelTest, ThePathsTellDisplaysApartAndKeepToTheFolder) {
    const auto first = InstanceChannel::paths("/run/user/1000", ":0");
    EXPECT_EQ(first.lock, "/run/user/1000/parlandio-_0.lock");
    EXPECT_EQ(first.socket, "/run/user/1000/parlandio-_0.socket");
    // A display name never leads out of the folder.
    EXPECT_EQ(InstanceChannel::paths("/f", "../x:1.0").socket, "/f/parlandio-.._x_1.0.socket");
}
