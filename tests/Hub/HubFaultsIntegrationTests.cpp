// The hub client against a hub that misbehaves: answers that trickle or never come, server errors
// and redirect loops, listings that cannot be stored, and file names at the file system's limit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "Hub/HubApi.h"
#include "Hub/HubTestEnvironment.h"

namespace fs = std::filesystem;
using namespace HubTest;
using Hub::HubApi;
using Hub::HubClientError;
using Hub::HubClientErrorKind;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using Clock = std::chrono::steady_clock;

// Runs the Hub client against a test server whose faults are switched on through configure().
// Tests arrange a fault, make a client call, then judge it by the error thrown and by the requests
// the server logged. The fault settings and the log last across calls on the same server, so tests
// that loop over cases clear them before each one.
class HubFaultsTest : public ::testing::Test {
public:
    // GoogleTest builds a new fixture for each test, so these two files are the starting content
    // of the served repository every time. The folder sub matters later: tests add a file named
    // "sub" to collide with it.
    void SetUp() override {
        writeTextFile(env.served(tinyRepoId) / "config.json", "{\"model_type\":\"whisper\"}");
        writeTextFile(env.served(tinyRepoId) / "sub/weights.bin", "weights");
    }

    std::string fileUrl(const std::string& name) {
        return HubApi::resolveURL(env.server().endpoint(), Hub::Repo(tinyRepoId, Hub::RepoType::models),
                                  "main", name);
    }
    // Keeps whatever follows the scheme, including a port if the endpoint has one. Error messages
    // are searched for this text.
    std::string host() { return env.server().endpoint().substr(std::string("http://").size()); }

    // Counts over the whole request log, so the result means "since the last clearLog()" and is
    // only as narrow as the caller's last clear.
    int count(const std::function<bool(const LoggedRequest&)>& which) {
        int n = 0;
        for (const auto& request : env.server().requests()) n += which(request) ? 1 : 0;
        return n;
    }
    // With a start position of 0, rfind can match only at index 0, which makes this a prefix test
    // rather than a search.
    static bool isListing(const LoggedRequest& request) { return request.target.rfind("/api/", 0) == 0; }
    static bool isHead(const LoggedRequest& request) { return request.method == "HEAD"; }

    // What `work` threw, or nothing.
    static std::exception_ptr failureOf(const std::function<void()>& work) {
        try {
            work();
        } catch (...) {
            // The returned pointer keeps the exception alive after this handler ends, so a case's
            // check can rethrow it later and pick its type.
            return std::current_exception();
        }
        return nullptr;
    }

    HubEnvironment env;
};

// --- Stops and deadlines ------------------------------------------------------------------------

TEST_F(HubFaultsTest, StopEndsAListingOrMetadataRequestThatNeverCompletes) {
    // Each fault would hold the request for ten seconds; a stop must end it long before.
    struct Case {
        const char* name;
        std::function<void(Faults&)> fault;
        std::function<bool(const LoggedRequest&)> underway;
        std::function<void(const HubApi&, std::stop_token)> work;
    };
    // Each case pairs a fault with the request that shows it has taken hold: a listing request for
    // the trickle, a HEAD request for the silent one. Both direct calls and snapshot() are
    // covered, since the stop token has to reach the request through either path.
    const std::vector<Case> cases = {
        {"trickling listing", [](Faults& f) { f.listingTrickleFor = std::chrono::seconds(10); }, isListing,
         [](const HubApi& api, std::stop_token stop) {
             api.getFilenames(Hub::Repo(tinyRepoId, Hub::RepoType::models), "main", {}, stop);
         }},
        {"trickling listing of a snapshot", [](Faults& f) { f.listingTrickleFor = std::chrono::seconds(10); },
         isListing,
         [](const HubApi& api, std::stop_token stop) {
             api.snapshot(tinyRepoId, "main", {}, HubApi::ProgressHandler{}, stop);
         }},
        {"unanswered metadata request", [](Faults& f) { f.silentHeadFor = std::chrono::seconds(10); }, isHead,
         [this](const HubApi& api, std::stop_token stop) {
             api.getFileMetadata(fileUrl("config.json"), stop);
         }},
        {"unanswered metadata request of a snapshot",
         [](Faults& f) { f.silentHeadFor = std::chrono::seconds(10); }, isHead,
         [](const HubApi& api, std::stop_token stop) {
             api.snapshot(tinyRepoId, "main", "config.json", HubApi::ProgressHandler{}, stop);
         }},
    };
    const HubApi api = env.api();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        env.server().clearFaults();
        // Must come before the work starts: a listing or HEAD left in the log by the previous case
        // would end the wait below at once, and the stop could arrive before this case had sent
        // its request.
        env.server().clearLog();
        env.server().configure(testCase.fault);
        std::stop_source stop;
        // launch::async forces a thread of its own; a deferred task would not start until get(),
        // after the stop. The references it captures stay valid because the future is declared
        // after stop, so it is destroyed first, and its destructor waits for the task.
        auto running = std::async(std::launch::async, [&] { testCase.work(api, stop.get_token()); });
        const auto patience = Clock::now() + std::chrono::seconds(8);
        // Waits until the server has logged the request, for at most 8 seconds. If none shows up,
        // the stop is sent anyway and the checks below decide the outcome.
        while (count(testCase.underway) == 0 && Clock::now() < patience)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // well inside the request
        const auto stoppedAt = Clock::now();
        stop.request_stop();
        try {
            // get() rethrows on this thread whatever the work threw. The NetworkError handler has
            // to stand before the std::exception one to see the cancellation code.
            running.get();
            ADD_FAILURE() << "a stopped request must not succeed";
        } catch (const Hub::NetworkError& error) {
            EXPECT_EQ(error.code(), Hub::NetworkErrorCode::cancelled) << error.what();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "a stop is a cancellation, not: " << error.what();
        }
        // About 0.3 seconds of the 10-second fault have passed when the stop is sent, so roughly
        // 9.7 remain. Finishing within 4 seconds therefore shows that the stop ended the request,
        // not the fault running out.
        EXPECT_LT(Clock::now() - stoppedAt, std::chrono::seconds(4));
    }
}

TEST_F(HubFaultsTest, TotalDeadlineEndsAnAnswerThatKeepsTrickling) {
    // One byte every 200 ms never trips the idle timer; the deadline ends the request anyway.
    env.server().configure([](Faults& f) { f.listingTrickleFor = std::chrono::seconds(10); });
    Hub::HttpRequest request;
    request.url = env.server().endpoint() + "/api/models/" + tinyRepoId + "/revision/main";
    // An idle limit of 60 seconds cannot fire within this test, which leaves the total limit of 1
    // second as the only timeout that can.
    request.idleTimeout = 60;
    request.totalTimeout = 1;
    const auto startedAt = Clock::now();
    try {
        Hub::performHttpGet(request);
        FAIL() << "a trickling answer must not outlast the deadline";
    } catch (const Hub::NetworkError& error) {
        EXPECT_EQ(error.code(), Hub::NetworkErrorCode::timedOut);
        EXPECT_THAT(error.what(), HasSubstr("within 1 s"));
    }
    // The bound sits between the 1-second deadline and the 10-second trickle, leaving slack for a
    // slow machine while still ruling out that the answer simply finished.
    EXPECT_LT(Clock::now() - startedAt, std::chrono::seconds(5));
}

// --- Errors that say what failed ----------------------------------------------------------------

TEST_F(HubFaultsTest, ErrorsNameTheOperationTheFileAndTheCause) {
    struct Case {
        const char* name;
        std::function<void(Faults&)> fault;
        std::function<void(const HubApi&)> work;
        std::function<void(std::exception_ptr)> check;
    };
    // Builds a check for a status 500 failure. The words are copied into the returned lambda
    // because it runs long after this call's parameter is gone. An exception of another type is
    // not caught here; it leaves the test body, which GoogleTest reports as a failure.
    auto statusError = [this](std::vector<std::string> words) {
        return [this, words](std::exception_ptr failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const HubClientError& error) {
                EXPECT_EQ(error.kind(), HubClientErrorKind::httpStatusCode);
                EXPECT_EQ(error.statusCode(), 500);
                EXPECT_THAT(error.what(), HasSubstr("HTTP error with status code: 500"));
                EXPECT_THAT(error.what(), HasSubstr(host()));
                for (const auto& word : words) EXPECT_THAT(error.what(), HasSubstr(word));
            }
        };
    };
    const std::vector<Case> cases = {
        {"server error on the listing", [](Faults& f) { f.statusFor["listing"] = 500; },
         [](const HubApi& api) { api.getFilenames(tinyRepoId, Hub::Globs()); },
         statusError({"listing", "models/acme/tiny", "main"})},
        {"server error on a metadata request", [](Faults& f) { f.statusFor["head"] = 500; },
         [this](const HubApi& api) { api.getFileMetadata(fileUrl("sub/weights.bin")); },
         statusError({"metadata", "sub/weights.bin"})},
        {"server error on a download", [](Faults& f) { f.statusFor["content"] = 500; },
         [](const HubApi& api) { api.snapshot(tinyRepoId, "main", "config.json"); },
         [this](std::exception_ptr failure) {
             try {
                 std::rethrow_exception(failure);
             } catch (const Hub::DownloadError& error) {
                 EXPECT_THAT(error.what(), StartsWith("The download failed: HTTP status 500 from 127.0.0.1"));
                 EXPECT_THAT(error.what(), HasSubstr("config.json"));
             }
             // Exactly one content request: a 500 answer to a download is expected to be reported
             // without a retry.
             EXPECT_EQ(count([](const LoggedRequest& r) { return r.isContentGet(); }), 1);
         }},
        {"redirect loop on the listing", [](Faults& f) { f.redirectLoops = {"listing"}; },
         [](const HubApi& api) { api.getFilenames(tinyRepoId, Hub::Globs()); },
         [this](std::exception_ptr failure) {
             try {
                 std::rethrow_exception(failure);
             } catch (const HubClientError& error) {
                 EXPECT_EQ(error.kind(), HubClientErrorKind::downloadError);
                 EXPECT_THAT(error.what(), HasSubstr("redirect loop"));
                 EXPECT_THAT(error.what(), HasSubstr("listing of models/acme/tiny"));
             }
             EXPECT_EQ(count(isListing), 11) << "the first request and ten redirects";
         }},
        {"redirect loop on a metadata request", [](Faults& f) { f.redirectLoops = {"head"}; },
         [](const HubApi& api) { api.snapshot(tinyRepoId, "main", "config.json"); },
         [](std::exception_ptr failure) {
             try {
                 std::rethrow_exception(failure);
             } catch (const Hub::NetworkError& error) {
                 // The same kind of loop surfaces as a different type depending on the step:
                 // HubClientError for the listing, NetworkError here for metadata, DownloadError
                 // for the content. Callers that tell them apart depend on this.
                 EXPECT_EQ(error.code(), Hub::NetworkErrorCode::tooManyRedirects);
                 EXPECT_THAT(error.what(), HasSubstr("redirect loop"));
                 EXPECT_THAT(error.what(), HasSubstr("config.json"));
             }
         }},
        {"redirect loop on a download", [](Faults& f) { f.redirectLoops = {"content"}; },
         [](const HubApi& api) { api.snapshot(tinyRepoId, "main", "config.json"); },
         [this](std::exception_ptr failure) {
             try {
                 std::rethrow_exception(failure);
             } catch (const Hub::DownloadError& error) {
                 EXPECT_THAT(error.what(), HasSubstr("redirect loop"));
                 EXPECT_THAT(error.what(), HasSubstr("config.json"));
             }
             EXPECT_EQ(count([](const LoggedRequest& r) { return r.isContentGet(); }), 11)
                 << "a loop is not retried like a cut connection";
         }},
    };
    const HubApi api = env.api();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        env.server().clearFaults();
        env.server().clearLog();
        env.server().configure(testCase.fault);
        const auto failure = failureOf([&] { testCase.work(api); });
        // Has to be an ASSERT, which leaves the test: the checks rethrow this pointer, and
        // rethrowing a null one is undefined behaviour.
        ASSERT_TRUE(failure) << "no error";
        testCase.check(failure);
    }
}

// --- What the cache can hold --------------------------------------------------------------------

TEST_F(HubFaultsTest, ListingWithAFileAndAFolderOfOneNameIsRefusedBeforeAnythingIsWritten) {
    // Stored one after the other, the file "sub" would replace the folder holding "sub/weights.bin"
    // (or the other way round), and the snapshot would report a cache it does not have.
    const HubApi api = env.api();
    env.server().configure([](Faults& f) { f.virtualFiles["sub"] = "a file named like the folder"; });
    // Runs once with no globs and once with globs that select both names, so the conflict must be
    // found in the unfiltered and in the filtered listing.
    for (const Hub::Globs& globs : {Hub::Globs(), Hub::Globs({"sub", "sub/*"})}) {
        env.server().clearLog();
        try {
            api.snapshot(tinyRepoId, "main", globs);
            ADD_FAILURE() << "a listing that cannot be stored must fail";
        } catch (const HubClientError& error) {
            EXPECT_EQ(error.kind(), HubClientErrorKind::downloadError);
            EXPECT_THAT(error.what(),
                        HasSubstr("\"sub\" both as a file and as the folder of \"sub/weights.bin\""));
        }
        // No HEAD request and no cache folder mean the refusal rests on the listing alone, before
        // any file is looked up or stored.
        EXPECT_EQ(count(isHead), 0);
        EXPECT_FALSE(fs::exists(env.cached(tinyRepoId)));
    }
    // Either one alone is stored.
    api.snapshot(tinyRepoId, "main", "sub/*");
    EXPECT_EQ(readFile(env.cached(tinyRepoId) / "sub/weights.bin"), "weights");
}

TEST_F(HubFaultsTest, FileSystemFailuresBecomeHubErrorsNamingTheFile) {
    const HubApi api = env.api();
    // The last path component is 256 + 4 = 260 characters, over the 255 that common file systems
    // allow. The "dir/" part is a separate component and does not count towards it.
    const std::string tooLong = "dir/" + std::string(256, 'n') + ".bin";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string glob;
        std::string file;
    };
    const std::vector<Case> cases = {
        {"a name longer than the file system allows",
         [&] { env.server().configure([&](Faults& f) { f.virtualFiles[tooLong] = "x"; }); }, "dir/*",
         tooLong},
        {"a cached file where the listing now needs a folder",
         [&] {
             // The order builds the clash: "sub" is served as a file and cached as one, then the
             // fault is cleared so that the next listing has only "sub/weights.bin", whose folder
             // cannot be created where the cached file stands.
             env.server().configure([](Faults& f) { f.virtualFiles["sub"] = "now a file"; });
             fs::remove_all(env.cached(tinyRepoId));
             api.snapshot(tinyRepoId, "main", "sub");
             env.server().clearFaults();
         },
         "sub/*", "sub/weights.bin"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        env.server().clearFaults();
        // Runs after clearFaults(), since the first case's arrange step sets the very fault its
        // snapshot needs.
        testCase.arrange();
        try {
            api.snapshot(tinyRepoId, "main", testCase.glob);
            ADD_FAILURE() << "no error";
        } catch (const HubClientError& error) {
            EXPECT_EQ(error.kind(), HubClientErrorKind::fileSystemError);
            // A raw std::filesystem error would land in the handler below instead, so this also
            // proves that the failure was translated and names the repository path.
            EXPECT_THAT(error.what(), HasSubstr("could not store " + testCase.file + ":"));
        } catch (const std::exception& error) {
            ADD_FAILURE() << "not a hub error: " << error.what();
        }
    }
}

TEST_F(HubFaultsTest, NamesUpToTheFileSystemLimitDownloadResumeAndVerifyOffline) {
    // The partial, lock and record files beside such names must fit as well.
    env.server().setLfsThreshold(4096);
    std::vector<std::string> names;
    for (const std::size_t length : {205u, 247u, 255u}) {
        // The length covers the name with its ".bin" but not "long/". The letter varies with it:
        // 205 % 26 = 23 gives 'x', 247 gives 'n' and 255 gives 'v'.
        names.push_back("long/" + std::string(length - 4, 'a' + static_cast<char>(length % 26)) + ".bin");
        writeTextFile(env.served(tinyRepoId) / names.back(), "small " + std::to_string(length));
    }
    // 201 + 4 = 205 characters, the same length as the first small file; the letter 'z' keeps the
    // two names apart.
    names.push_back("long/" + std::string(201, 'z') + ".bin"); // large: a 64-digit etag
    writePatternFile(env.served(tinyRepoId) / names.back(), 8192, 3);

    const HubApi api = env.api();
    api.snapshot(tinyRepoId, "main", "long/*");
    for (const auto& name : names) {
        EXPECT_EQ(readFile(env.cached(tinyRepoId) / name), readFile(env.served(tinyRepoId) / name))
            << name.size();
    }
    // Drops the requests of the first download, so the count below covers only the repeated
    // snapshot.
    env.server().clearLog();
    api.snapshot(tinyRepoId, "main", "long/*");
    EXPECT_EQ(count([](const LoggedRequest& r) { return r.isContentGet(); }), 0) << "every file recorded";
    // No globs are given, although config.json and sub/weights.bin were never downloaded in this
    // test. The call is still expected to pass, so the offline check must not demand files that
    // were never cached.
    EXPECT_NO_THROW(env.api(true).snapshot(tinyRepoId, "main")) << "the offline check finds every record";
}

} // namespace
