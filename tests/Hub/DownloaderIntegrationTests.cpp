// The resumable downloader on its own, against the loopback hub: states, retries, partial files
// and where the token goes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "Hub/Downloader.h"
#include "Hub/HubTestEnvironment.h"

namespace fs = std::filesystem;
using namespace HubTest;
using Hub::Downloader;
using State = Downloader::DownloadState;

namespace {

class DownloaderTest : public ::testing::Test {
public:
    void SetUp() override {
        writePatternFile(env.served("acme/files") / "three.bin", 3 * MiB, 11);
        writePatternFile(env.served("acme/files") / "exact.bin", 10 * MiB, 12);
        env.server().setLfsThreshold(1ull << 40); // everything straight from the hub host
        destination = work.path() / "out" / "file.bin";
        partial = work.path() / "file.bin.incomplete";
        writeTextFile(partial, "");
    }

    std::string url(const std::string& name) {
        return env.server().endpoint() + "/acme/files/resolve/main/" + name;
    }
    std::string served(const std::string& name) { return readFile(env.served("acme/files") / name); }

    // Reads states until completed or failed.
    std::vector<State> run(Downloader& downloader, const std::string& name,
                           std::optional<std::int64_t> expected, int retries = 5, double timeout = 10,
                           std::optional<std::string> token = std::nullopt,
                           std::optional<std::string> digest = std::nullopt) {
        auto stream =
            downloader.startDownload(url(name), token, std::nullopt, expected, timeout, retries, digest);
        std::vector<State> states;
        for (;;) {
            auto state = stream->next();
            states.push_back(*state);
            if (state->kind == State::Kind::completed || state->kind == State::Kind::failed) return states;
        }
    }

    std::vector<LoggedRequest> gets() {
        std::vector<LoggedRequest> result;
        for (const auto& request : env.server().requests()) {
            if (request.method == "GET") result.push_back(request);
        }
        return result;
    }

    HubEnvironment env;
    TemporaryFolder work;
    fs::path destination;
    fs::path partial;
};

// The fractions of the `downloading` states, in order.
std::vector<double> fractionsOf(const std::vector<State>& states) {
    std::vector<double> fractions;
    for (const auto& state : states)
        if (state.kind == State::Kind::downloading) fractions.push_back(state.fraction);
    return fractions;
}

// From the first report to the whole file, the fraction never stands still for more than a
// hundredth of the file and never goes back; the whole file is reported once.
void expectSteadyProgress(const std::vector<double>& fractions, double first) {
    ASSERT_GE(fractions.size(), 2u);
    EXPECT_NEAR(fractions.front(), first, 1e-9);
    EXPECT_EQ(fractions.back(), 1.0);
    for (std::size_t i = 1; i < fractions.size(); ++i) {
        EXPECT_GT(fractions[i], fractions[i - 1]) << i;
        EXPECT_LE(fractions[i] - fractions[i - 1], 0.01 + 1e-9) << i << ": " << fractions[i - 1];
    }
}

TEST_F(DownloaderTest, ProgressMovesAtLeastEveryHundredth) {
    struct Case {
        const char* name;
        const char* file;
        std::uint64_t size;
        std::uint64_t present; // bytes of the partial file before the transfer
    };
    const Case cases[] = {
        {"less than a block", "three.bin", 3 * MiB, 0},
        {"exactly one block", "exact.bin", 10 * MiB, 0},
        {"resumed at a third", "three.bin", 3 * MiB, 1 * MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(destination);
        writeTextFile(partial, served(c.file).substr(0, c.present));
        Downloader downloader(destination, partial);
        const auto states = run(downloader, c.file, std::int64_t(c.size));
        ASSERT_EQ(states.back().kind, State::Kind::completed);
        EXPECT_EQ(readFile(destination), served(c.file));
        const auto fractions = fractionsOf(states);
        expectSteadyProgress(fractions, double(c.present) / double(c.size));
        // The first report comes as the transfer starts, before any speed is known.
        const auto first = std::find_if(states.begin(), states.end(),
                                        [](const State& s) { return s.kind == State::Kind::downloading; });
        EXPECT_FALSE(first->speed);
    }
}

TEST_F(DownloaderTest, FolderAtTheDestinationIsLeftAlone) {
    // What a folder holds is not the downloader's to remove: the download fails and names it.
    writeTextFile(destination / "inside" / "file.txt", "in the way");
    Downloader downloader(destination, partial);
    const auto states = run(downloader, "three.bin", 3 * MiB);
    ASSERT_EQ(states.back().kind, State::Kind::failed);
    try {
        std::rethrow_exception(states.back().error);
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.path1(), destination);
    }
    EXPECT_EQ(readFile(destination / "inside" / "file.txt"), "in the way");
}

TEST_F(DownloaderTest, ResumeAsksForTheRemainingBytesOnly) {
    writeTextFile(partial, served("three.bin").substr(0, 1 * MiB));
    Downloader downloader(destination, partial);
    const auto states = run(downloader, "three.bin", 3 * MiB);
    ASSERT_EQ(states.back().kind, State::Kind::completed);
    ASSERT_EQ(gets().size(), 1u);
    EXPECT_EQ(gets()[0].header("range"), "bytes=1048576-");
    EXPECT_EQ(readFile(destination), served("three.bin"));
}

TEST_F(DownloaderTest, RangeBeyondTheEndRestartsWhenTheSizeIsUnknown) {
    // The partial file claims every byte, but without an expected size the downloader cannot know:
    // the server refuses the range, and the transfer starts over instead of failing forever.
    writeTextFile(partial, std::string(3 * MiB, 'z'));
    Downloader downloader(destination, partial);
    const auto states = run(downloader, "three.bin", std::nullopt);
    ASSERT_EQ(states.back().kind, State::Kind::completed);
    ASSERT_EQ(gets().size(), 2u);
    EXPECT_EQ(gets()[0].header("range"), "bytes=3145728-");
    EXPECT_FALSE(gets()[1].header("range"));
    EXPECT_EQ(readFile(destination), served("three.bin"));
}

TEST_F(DownloaderTest, RetryBudgetCountsCutsWithoutProgress) {
    // Every byte received before a cut is kept, so a link that drops every MiB still brings a
    // 3 MiB file home, one MiB per try; a link that drops before any byte uses up the budget.
    struct Case {
        const char* name;
        std::size_t dropAfter;
        bool completes;
        std::vector<std::optional<std::string>> ranges;
    };
    const std::vector<Case> cases = {
        {"cut before any byte", 0, false, {std::nullopt, std::nullopt}},
        {"cut after every MiB", 1 * MiB, true, {std::nullopt, "bytes=1048576-", "bytes=2097152-"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        env.server().clearLog();
        env.server().configure([&](Faults& faults) {
            faults.dropAfterBytes = testCase.dropAfter;
            faults.dropCount = 100;
        });
        fs::remove(destination);
        writeTextFile(partial, "");
        Downloader downloader(destination, partial);
        const auto states = run(downloader, "three.bin", 3 * MiB, 1);
        std::vector<std::optional<std::string>> ranges;
        for (const auto& request : gets()) ranges.push_back(request.header("range"));
        EXPECT_EQ(ranges, testCase.ranges);
        if (testCase.completes) {
            ASSERT_EQ(states.back().kind, State::Kind::completed);
            EXPECT_EQ(readFile(destination), served("three.bin"));
            continue;
        }
        ASSERT_EQ(states.back().kind, State::Kind::failed);
        try {
            std::rethrow_exception(states.back().error);
        } catch (const Hub::NetworkError& error) {
            EXPECT_EQ(error.code(), Hub::NetworkErrorCode::networkConnectionLost);
        }
        EXPECT_FALSE(fs::exists(destination));
        EXPECT_TRUE(fs::exists(partial));
    }
}

TEST_F(DownloaderTest, StalledAnswerTimesOut) {
    env.server().configure([](Faults& faults) {
        faults.stallAfterBytes = 1000;
        faults.stallFor = std::chrono::milliseconds(10000);
    });
    Downloader downloader(destination, partial);
    const auto started = std::chrono::steady_clock::now();
    const auto states = run(downloader, "three.bin", 3 * MiB, 0, 1);
    ASSERT_EQ(states.back().kind, State::Kind::failed);
    // Over before the stall ended (the answer would then have completed); the margin is for a
    // loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
    try {
        std::rethrow_exception(states.back().error);
    } catch (const Hub::NetworkError& error) {
        EXPECT_EQ(error.code(), Hub::NetworkErrorCode::timedOut);
    }
}

TEST_F(DownloaderTest, FailuresThatAreNotRetried) {
    struct Case {
        const char* name;
        std::function<void(Faults&)> fault;
        std::optional<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"404", [](Faults& f) { f.statusFor["content"] = 404; }, 3 * MiB},
        {"size differs", [](Faults&) {}, 3 * MiB + 1},
        {"zero expected", [](Faults&) {}, 0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        env.server().clearFaults();
        env.server().clearLog();
        env.server().configure(testCase.fault);
        fs::remove(partial);
        writeTextFile(partial, "");
        Downloader downloader(destination, partial);
        const auto states = run(downloader, "three.bin", testCase.expected);
        ASSERT_EQ(states.back().kind, State::Kind::failed);
        EXPECT_THROW(std::rethrow_exception(states.back().error), Hub::DownloadError);
        EXPECT_LE(gets().size(), 1u) << "retried";
        EXPECT_FALSE(fs::exists(destination));
    }
}

TEST_F(DownloaderTest, WrongDigestClearsThePartialFile) {
    Downloader downloader(destination, partial);
    const auto states = run(downloader, "three.bin", 3 * MiB, 5, 10, std::nullopt, std::string(64, '0'));
    ASSERT_EQ(states.back().kind, State::Kind::failed);
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(Downloader::incompleteFileSize(partial), 0);

    Downloader again(destination, partial);
    const auto good = run(again, "three.bin", 3 * MiB, 5, 10, std::nullopt,
                          TestHubServer::sha256Hex(env.served("acme/files") / "three.bin"));
    EXPECT_EQ(good.back().kind, State::Kind::completed);
}

TEST_F(DownloaderTest, ManyBlocksReachTheFileAndTheDigestInOrder) {
    // More blocks than may wait at once; after a cut the digest must cover exactly the bytes on
    // disk, the part of a block received before the cut included, and when the server then sends
    // everything from the start, exactly the new bytes. The progress goes on from where it stood
    // after a cut, and starts over only with the file.
    writePatternFile(env.served("acme/files") / "many.bin", 35 * MiB, 13);
    const std::string digest = TestHubServer::sha256Hex(env.served("acme/files") / "many.bin");
    struct Case {
        const char* name;
        std::optional<std::size_t> cutAfter;
        bool ignoreRange;
        const char* resumedRange;
    };
    const std::vector<Case> cases = {
        {"one answer", std::nullopt, false, nullptr},
        {"cut inside the third block", 25 * MiB, false, "bytes=26214400-"},
        {"cut, then the whole body again", 25 * MiB, true, "bytes=26214400-"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        env.server().clearFaults();
        env.server().clearLog();
        env.server().configure([&](Faults& faults) {
            if (testCase.cutAfter) faults.dropAfterBytes = *testCase.cutAfter;
            faults.dropCount = 1;
            faults.ignoreRange = testCase.ignoreRange;
        });
        fs::remove(destination);
        writeTextFile(partial, "");
        Downloader downloader(destination, partial);
        const auto states = run(downloader, "many.bin", 35 * MiB, 5, 10, std::nullopt, digest);
        ASSERT_EQ(states.back().kind, State::Kind::completed);
        auto fractions = fractionsOf(states);
        if (testCase.ignoreRange) {
            // Once back to the first hundredth, then steadily on from there.
            const auto restart = std::adjacent_find(fractions.begin(), fractions.end(),
                                                    [](double a, double b) { return b < a; });
            ASSERT_NE(restart, fractions.end());
            EXPECT_NEAR(restart[1], 0.01, 1e-3);
            EXPECT_NEAR(restart[0], 25.0 / 35, 0.01);
            fractions.erase(fractions.begin() + 1, restart + 1);
        }
        expectSteadyProgress(fractions, 0.0);
        ASSERT_EQ(gets().size(), testCase.resumedRange ? 2u : 1u);
        if (testCase.resumedRange) {
            EXPECT_EQ(gets()[1].header("range"), testCase.resumedRange);
        }
        EXPECT_EQ(readFile(destination), served("many.bin"));
    }
}

TEST_F(DownloaderTest, TokenGoesOnlyToItsOwnOrigin) {
    // An empty token still makes a header; after an absolute redirect to another host it is dropped.
    env.server().setLfsThreshold(1 * MiB);
    Downloader downloader(destination, partial);
    const auto states = run(downloader, "three.bin", 3 * MiB, 5, 10, std::string());
    ASSERT_EQ(states.back().kind, State::Kind::completed);
    const auto requests = gets();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].host, "hub");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer ");
    EXPECT_EQ(requests[1].host, "content");
    EXPECT_FALSE(requests[1].header("authorization"));
    EXPECT_EQ(readFile(destination), served("three.bin"));
}

TEST_F(DownloaderTest, CancelReportsFailureAndKeepsThePartialFile) {
    env.server().configure([](Faults& faults) {
        faults.stallAfterBytes = 1 * MiB;
        faults.stallFor = std::chrono::milliseconds(10000);
    });
    Downloader downloader(destination, partial);
    auto stream = downloader.startDownload(url("three.bin"), std::nullopt, std::nullopt, 3 * MiB, 10, 5);
    EXPECT_EQ(stream->next()->kind, State::Kind::notStarted);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    downloader.cancel();
    std::optional<State> state;
    do {
        state = stream->next();
    } while (state->kind == State::Kind::downloading);
    ASSERT_EQ(state->kind, State::Kind::failed);
    try {
        std::rethrow_exception(state->error);
    } catch (const Hub::NetworkError& error) {
        EXPECT_EQ(error.code(), Hub::NetworkErrorCode::cancelled);
    }
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_EQ(Downloader::incompleteFileSize(work.path() / "missing"), 0);
}

} // namespace
