// The hub client's environment, requests, HEAD metadata and cache records, against the loopback hub
// and temporary folders.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "Hub/HubApi.h"
#include "Hub/HubTestEnvironment.h"
#include "TestSupport/CommaLocale.h"
#include "TestSupport/SkipOrFail.h"

namespace fs = std::filesystem;
using namespace HubTest;
using Hub::HubApi;
using Hub::HubClientError;
using Hub::HubClientErrorKind;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// --- Environment ---------------------------------------------------------------------------

TEST(HubEnvironmentTest, TokenSourcesAreTriedInOrderAndFilesAreTrimmed) {
    struct Case {
        const char* name;
        // Sets variables or writes token files before the lookup; the home folder is passed in
        // because it differs from case to case.
        std::function<void(const fs::path& home)> prepare;
        std::optional<std::string> expected;
    };
    // The sources rank as HUB_TOKEN, MODEL_HUB_TOKEN, the file named by HUB_TOKEN_PATH, the token
    // file under HUB_HOME, then the two files in the home folder. An empty variable, a missing
    // file or a blank one passes the search on to the next source.
    const std::vector<Case> cases = {
        {"nothing anywhere", [](const fs::path&) {}, std::nullopt},
        {"HUB_TOKEN wins",
         [](const fs::path&) {
             ::setenv("HUB_TOKEN", "env-token", 1);
             ::setenv("MODEL_HUB_TOKEN", "second", 1);
         },
         "env-token"},
        {"empty HUB_TOKEN is skipped",
         [](const fs::path&) {
             ::setenv("HUB_TOKEN", "", 1);
             ::setenv("MODEL_HUB_TOKEN", "second", 1);
         },
         "second"},
        {"token file with a line break, tilde expanded",
         [](const fs::path& home) {
             // Blanks and the line break around the token are trimmed; left in place they would
             // end up in the authorization header.
             writeTextFile(home / "tok", "  file-token\r\n");
             ::setenv("HUB_TOKEN_PATH", "~/tok", 1);
         },
         "file-token"},
        {"missing token file falls through to HUB_HOME",
         [](const fs::path& home) {
             ::setenv("HUB_TOKEN_PATH", "~/missing", 1);
             // HUB_TOKEN_PATH names a file that does not exist here, so the search has to go on
             // instead of stopping with no token.
             writeTextFile(home / "hubhome" / "token", "home-token\n");
             ::setenv("HUB_HOME", "~/hubhome", 1);
         },
         "home-token"},
        {"cache token file",
         [](const fs::path& home) { writeTextFile(home / ".cache/modelhub/token", "cached\n"); }, "cached"},
        {"dot folder token file",
         [](const fs::path& home) { writeTextFile(home / ".modelhub/token", "dotted"); }, "dotted"},
        {"blank token file is skipped",
         [](const fs::path& home) {
             // Nothing remains after trimming, which counts as no token, so the dot folder's file
             // is used.
             writeTextFile(home / ".cache/modelhub/token", " \n");
             writeTextFile(home / ".modelhub/token", "dotted");
         },
         "dotted"},
        {"token with an inner line break is refused",
         [](const fs::path& home) { writeTextFile(home / ".cache/modelhub/token", "abc\r\nX-Injected: 1"); },
         std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Earlier cases set HUB_TOKEN and MODEL_HUB_TOKEN while later ones expect a token from a
        // file, so each case needs an environment of its own, created before its preparation runs.
        HubEnvironment env;
        testCase.prepare(env.home());
        EXPECT_EQ(HubApi::hubTokenFromEnv(), testCase.expected);
    }
}

TEST(HubEnvironmentTest, DefaultsEndpointAndConstructionLine) {
    HubEnvironment env;
    {
        // No value means the variable is unset for this block, which brings out the built-in
        // endpoint.
        ScopedEnvironment endpoint("HUB_ENDPOINT", std::nullopt);
        const HubApi api;
        EXPECT_EQ(api.endpoint(), HubApi::defaultEndpoint);
        EXPECT_EQ(api.downloadBase(), env.home() / "Documents" / "modelhub");
        EXPECT_FALSE(api.hubToken());
    }
    {
        // A variable that is set but empty is taken literally for the endpoint, unlike HUB_TOKEN,
        // where empty means skipped.
        ScopedEnvironment endpoint("HUB_ENDPOINT", "");
        EXPECT_EQ(HubApi().endpoint(), "");
    }
    // An explicitly given empty token is used as it is.
    ScopedEnvironment token("HUB_TOKEN", "from-env");
    // HUB_TOKEN holds "from-env" at this point, so getting the empty string back shows that an
    // explicit argument beats the environment.
    EXPECT_EQ(HubApi(std::nullopt, std::string()).hubToken(), std::string());

    struct Case {
        std::optional<std::string> flag;
        std::optional<std::string> token;
        std::string line;
    };
    // The line is printed when the flag is exactly "1"; "true" and "0" print nothing. Without an
    // explicit token the first case picks up "from-env", and an explicit empty token still counts
    // as having one.
    for (const auto& testCase : std::vector<Case>{{"1", std::nullopt, "\u2705 got token\n"},
                                                  {"1", std::string(), "\u2705 got token\n"},
                                                  {"true", std::nullopt, ""},
                                                  {"0", std::nullopt, ""}}) {
        ScopedEnvironment flag("CI_DISABLE_NETWORK_MONITOR", testCase.flag);
        // The constructor itself prints the line, so capturing has to start before the object is
        // built.
        testing::internal::CaptureStdout();
        HubApi api(std::nullopt, testCase.token);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), testCase.line) << testCase.flag.value_or("unset");
    }
    // Hides the "from-env" value set above, leaving no token from any source for the last check.
    ScopedEnvironment noToken("HUB_TOKEN", std::nullopt);
    ScopedEnvironment flag("CI_DISABLE_NETWORK_MONITOR", "1");
    testing::internal::CaptureStdout();
    HubApi api;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\U0001F534 NO TOKEN **\n");
}

// --- Network monitor ------------------------------------------------------------------------

TEST(NetworkMonitorTest, VerdictFollowsThePathUnlessSwitchedOff) {
    ScopedEnvironment flag("CI_DISABLE_NETWORK_MONITOR", std::nullopt);
    Hub::NetworkStateActor fresh;
    EXPECT_FALSE(fresh.shouldUseOfflineMode()) << "online before any path update";

    Hub::NetworkPath path;
    // The callback holds path by reference, so path is declared first and outlives the monitor;
    // the loop changes what the monitor sees by assigning to it.
    Hub::NetworkMonitor monitor([&] { return path; });
    struct Case {
        Hub::NetworkPath path;
        std::optional<std::string> flag;
        bool offline;
    };
    // An unusable path means offline unless the flag is exactly "1", which forces online. The
    // values "0" and "true" do not switch the monitor off, and an expensive path that works is
    // still online.
    const std::vector<Case> cases = {
        {{true, false, false}, std::nullopt, false}, {{false, false, false}, std::nullopt, true},
        {{true, true, true}, std::nullopt, false},   {{false, false, false}, "1", false},
        {{false, false, false}, "0", true},          {{false, false, false}, "true", true},
    };
    for (const auto& testCase : cases) {
        ScopedEnvironment caseFlag("CI_DISABLE_NETWORK_MONITOR", testCase.flag);
        // The path must be set before startMonitoring(), since the state is checked right after
        // that call with no waiting.
        path = testCase.path;
        monitor.startMonitoring();
        EXPECT_EQ(monitor.state().shouldUseOfflineMode(), testCase.offline);
        EXPECT_EQ(monitor.state().isExpensive(), testCase.path.isExpensive);
    }
}

// --- Listing and requests -------------------------------------------------------------------

class HubRequestsTest : public ::testing::Test {
public:
    // Every file contains its own name, so its size is known from the name's length: 6 bytes for
    // a.json and 19 for models/deep/two.bin. Later tests rely on this.
    void SetUp() override {
        for (const auto* name :
             {"a.json", "models/one.bin", "models/deep/two.bin", "models.bin", "README.md"}) {
            writeTextFile(env.served("acme/list") / name, name);
        }
    }
    HubEnvironment env;
};

TEST_F(HubRequestsTest, ListingAppliesGlobs) {
    const HubApi api = env.api();
    // With no globs everything is listed, in byte order: capitals come before small letters, and
    // "models.bin" before "models/..." because the dot sorts before the slash.
    EXPECT_THAT(api.getFilenames("acme/list", Hub::Globs()),
                ElementsAre("README.md", "a.json", "models.bin", "models/deep/two.bin", "models/one.bin"));
    EXPECT_THAT(api.getFilenames("acme/list", "*models/*"),
                UnorderedElementsAre("models/deep/two.bin", "models/one.bin"));
    // a.json matches two of the patterns but must appear once.
    EXPECT_THAT(api.getFilenames("acme/list", {"*.json", "a.*", "README.md"}),
                UnorderedElementsAre("a.json", "README.md"));
    EXPECT_EQ(env.server().requests().front().target, "/api/models/acme/list/revision/main");
}

TEST_F(HubRequestsTest, RepositoryTypeAndRevisionShapeTheAddresses) {
    writeTextFile(env.served("acme/data", "datasets") / "rows.csv", "1,2\n");
    // The server has to know this revision before it is asked for; the slashes in its name are the
    // point of the test.
    env.server().addRevision("refs/pr/1");
    const HubApi api = env.api();
    const Hub::Repo dataset("acme/data", Hub::RepoType::datasets);
    EXPECT_THAT(api.getFilenames(dataset, "refs/pr/1", Hub::Globs()), ElementsAre("rows.csv"));
    api.snapshot(dataset, "refs/pr/1");
    EXPECT_EQ(readFile(env.cached("acme/data", "datasets") / "rows.csv"), "1,2\n");
    const auto requests = env.server().requests();
    // The revision's slashes are escaped as %2F so that it stays one segment of the path. Datasets
    // carry their type in the download address, whereas models are resolved without any such
    // prefix.
    EXPECT_EQ(requests[0].target, "/api/datasets/acme/data/revision/refs%2Fpr%2F1");
    EXPECT_EQ(requests.back().target, "/datasets/acme/data/resolve/refs%2Fpr%2F1/rows.csv");
}

TEST_F(HubRequestsTest, StatusesAndBodiesMapToErrors) {
    struct Case {
        const char* name;
        std::function<void(Faults&)> fault;
        // No kind marks a case where the answer arrives but cannot be decoded; it is expected to
        // throw a DecodingError instead.
        std::optional<HubClientErrorKind> kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"401", [](Faults& f) { f.statusFor["listing"] = 401; }, HubClientErrorKind::authorizationRequired,
         "Authentication required. Please provide a valid hub token."},
        {"403", [](Faults& f) { f.statusFor["listing"] = 403; }, HubClientErrorKind::authorizationRequired,
         "Authentication required. Please provide a valid hub token."},
        {"404", [](Faults& f) { f.statusFor["listing"] = 404; }, HubClientErrorKind::fileNotFound,
         "File not found: main"},
        {"500", [](Faults& f) { f.statusFor["listing"] = 500; }, HubClientErrorKind::httpStatusCode,
         "HTTP error with status code: 500 (the listing of models/acme/list at main from " +
             env.server().endpoint().substr(7) + ")"},
        {"no siblings", [](Faults& f) { f.listingBody = "{\"id\":\"x\"}"; }, std::nullopt, ""},
        {"sibling without name", [](Faults& f) { f.listingBody = "{\"siblings\":[{\"size\":1}]}"; },
         std::nullopt, ""},
        {"not JSON", [](Faults& f) { f.listingBody = "<html>"; }, std::nullopt, ""},
    };
    const HubApi api = env.api();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Faults add up across configure() calls; without this, the status set by an earlier case
        // would hide the bodies tested later.
        env.server().clearFaults();
        env.server().configure(testCase.fault);
        if (testCase.kind) {
            try {
                api.getFilenames("acme/list", Hub::Globs());
                // Reached when nothing was thrown; without it a missing error would pass
                // unnoticed.
                ADD_FAILURE() << "no error";
            } catch (const HubClientError& error) {
                EXPECT_EQ(error.kind(), *testCase.kind);
                EXPECT_EQ(std::string(error.what()), testCase.text);
            }
        } else {
            EXPECT_THROW(api.getFilenames("acme/list", Hub::Globs()), Hub::DecodingError);
        }
    }
    // No server at all: a transport failure.
    const HubApi dead(std::nullopt, std::nullopt, "http://127.0.0.1:1", false, false);
    // A refused connection must surface as the client's own error type, with the transport's
    // message after a fixed prefix.
    try {
        dead.getFilenames("acme/list", Hub::Globs());
        ADD_FAILURE() << "no error";
    } catch (const HubClientError& error) {
        EXPECT_EQ(error.kind(), HubClientErrorKind::downloadError);
        EXPECT_THAT(error.what(), ::testing::StartsWith("Download failed: "));
    }
}

TEST_F(HubRequestsTest, AuthorizationHeaderRules) {
    // From here on the server answers for this repository just to the token "right".
    env.server().setPrivate("acme/list", "right");
    // The empty token is kept as given but sends no header, so the private repository refuses the
    // request; the log confirms that the request did go out.
    EXPECT_THROW(env.api(false, std::string()).getFilenames("acme/list", Hub::Globs()), HubClientError);
    EXPECT_FALSE(env.server().requests().back().header("authorization")) << "an empty token sends no header";
    EXPECT_EQ(env.api(false, "right").getFilenames("acme/list", "a.json").size(), 1u);
    EXPECT_EQ(env.server().requests().back().header("authorization"), "Bearer right");
}

TEST_F(HubRequestsTest, WhoamiNeedsAToken) {
    env.server().setAccountToken("me");
    // The counts below start from an empty log, so they cover the whoami calls alone.
    env.server().clearLog();
    try {
        env.api(false, std::nullopt).whoami();
        ADD_FAILURE() << "no error";
    } catch (const HubClientError& error) {
        EXPECT_EQ(error.kind(), HubClientErrorKind::authorizationRequired);
    }
    EXPECT_TRUE(env.server().requests().empty()) << "no token, no request";
    // No token fails before anything is sent, but an empty one is left for the server to refuse.
    // The log therefore holds exactly one request after both calls.
    EXPECT_THROW(env.api(false, std::string()).whoami(), HubClientError);
    EXPECT_EQ(env.server().requests().size(), 1u) << "an empty token still asks";
    EXPECT_EQ(env.api(false, "me").whoami()["name"].string(), "tester");
}

// --- HEAD metadata --------------------------------------------------------------------------

TEST_F(HubRequestsTest, HeadMetadataOfSmallAndLargeFiles) {
    // With the limit at 1024 bytes, the 6-byte a.json is answered directly while the 4096-byte
    // big.bin is redirected to the content host.
    env.server().setLfsThreshold(1024);
    writePatternFile(env.served("acme/list") / "big.bin", 4096, 3);
    const HubApi api = env.api(false, "tok");
    const std::string base = env.server().endpoint() + "/acme/list/resolve/main/";

    const auto small = api.getFileMetadata(base + "a.json");
    // A small file's metadata comes straight from the hub: its location is the address asked for
    // and its etag has 40 characters, against the 64 of a large file's SHA-256.
    EXPECT_EQ(small.commitHash, env.server().commit("acme/list"));
    EXPECT_EQ(small.size, 6);
    EXPECT_EQ(small.location, base + "a.json");
    ASSERT_TRUE(small.etag);
    EXPECT_EQ(small.etag->size(), 40u);

    const auto big = api.getFileMetadata(base + "big.bin");
    const std::string digest = TestHubServer::sha256Hex(env.served("acme/list") / "big.bin");
    EXPECT_EQ(big.etag, digest);
    EXPECT_EQ(big.size, 4096) << "the linked size, not the redirect's own length";
    // The redirect's target is reported as the location but not requested, as the loop below
    // confirms by finding the hub as the host of every request.
    EXPECT_EQ(big.location, env.server().contentOrigin() + "/content/" + digest);
    for (const auto& request : env.server().requests()) {
        EXPECT_EQ(request.method, "HEAD");
        EXPECT_EQ(request.host, "hub") << "an absolute redirect is not followed";
        // Asking for the identity encoding keeps the reported length that of the file itself, not
        // of a compressed body.
        EXPECT_EQ(request.header("accept-encoding"), "identity");
        EXPECT_EQ(request.header("authorization"), "Bearer tok");
    }

    // This overload lists the repository, applies the glob and asks for each match. Results follow
    // the listing's order, so the first is models/deep/two.bin with its 19 bytes.
    const auto all = api.getFileMetadata("acme/list", "models/*");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].size, 19);
}

TEST_F(HubRequestsTest, RelativeRedirectIsFollowedAsHeadOnTheSameHost) {
    // The content is 5 bytes long, so the size below shows that the metadata describes the renamed
    // repository's file.
    writeTextFile(env.served("acme/renamed") / "a.json", "moved");
    env.server().configure([](Faults& f) { f.movedRepos["acme/old"] = "acme/renamed"; });
    const HubApi api = env.api(false, "tok");
    const std::string requested = env.server().endpoint() + "/acme/old/resolve/main/a.json";
    const std::string resolved = env.server().endpoint() + "/acme/renamed/resolve/main/a.json";
    const auto metadata = api.getFileMetadata(requested);
    EXPECT_EQ(metadata.size, 5);
    EXPECT_EQ(metadata.location, resolved);
    // Two requests are expected, the original and its follow-up. The follow-up must remain a HEAD,
    // since a GET would fetch the body, and it may keep the token because the host is the same.
    const auto requests = env.server().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "HEAD");
    // The follow-up names the resolved address in a location header of its own.
    EXPECT_EQ(requests[1].header("location"), resolved);
    EXPECT_EQ(requests[1].header("authorization"), "Bearer tok");
}

TEST_F(HubRequestsTest, HeadStatusesMapToErrors) {
    const HubApi api = env.api();
    const std::string url = env.server().endpoint() + "/acme/list/resolve/main/missing.bin";
    // The message carries the file's name alone, taken from the end of the address.
    try {
        api.getFileMetadata(url);
        ADD_FAILURE() << "no error";
    } catch (const HubClientError& error) {
        EXPECT_EQ(std::string(error.what()), "File not found: missing.bin");
    }
    for (int status : {401, 403, 500}) {
        // Each round overwrites the status under the same key, so no faults need clearing in
        // between.
        env.server().configure([&](Faults& f) { f.statusFor["head"] = status; });
        try {
            api.getFileMetadata(env.server().endpoint() + "/acme/list/resolve/main/a.json");
            ADD_FAILURE() << status;
        } catch (const HubClientError& error) {
            EXPECT_EQ(error.kind(), status == 500 ? HubClientErrorKind::httpStatusCode
                                                  : HubClientErrorKind::authorizationRequired);
        }
    }
}

TEST(HubHeaderParsingTest, EtagLinkAndStorageBackendHeaders) {
    // The weak marker and the quotes are stripped, doubled quotes included, so etags can be
    // compared as plain hashes. A missing etag stays missing.
    EXPECT_EQ(HubApi::normalizeEtag(std::string("W/\"abc\"")), "abc");
    EXPECT_EQ(HubApi::normalizeEtag(std::string("\"\"abc\"\"")), "abc");
    EXPECT_EQ(HubApi::normalizeEtag(std::string("abc")), "abc");
    EXPECT_EQ(HubApi::normalizeEtag(std::nullopt), std::nullopt);

    Hub::HttpResponse response;
    // The first entry has another relation and the second has the right one but no well-formed
    // address, so both are passed over. The third is found although its relation is written
    // without quotes.
    response.headers.add("Link", "<https://a.example/x>; rel=\"other\", >bad<; rel=\"cas-auth\", "
                                 "<https://b.example/auth>; rel=cas-auth");
    EXPECT_EQ(HubApi::getLinkURL(response, "cas-auth"), "https://b.example/auth");
    EXPECT_EQ(HubApi::getLinkURL(response, "missing"), std::nullopt);

    // Both the hash and the refresh route are needed; either one missing gives no result, not an
    // error.
    EXPECT_FALSE(HubApi::parseCasFileDataFromResponse(&response, std::nullopt)) << "no x-cas-hash";
    Hub::HttpResponse cas;
    cas.headers.add("x-cas-hash", "h1");
    EXPECT_FALSE(HubApi::parseCasFileDataFromResponse(&cas, std::nullopt)) << "no route";
    // The route starts with the default endpoint, which is replaced by the endpoint passed in.
    // That one ends in a slash and the rest begins with one, yet the result has a single slash.
    cas.headers.add("X-Cas-Refresh-Route", HubApi::defaultEndpoint + "/api/refresh");
    const auto data = HubApi::parseCasFileDataFromResponse(&cas, std::string("http://127.0.0.1:9/"));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->fileHash, "h1");
    EXPECT_EQ(data->refreshRoute, "http://127.0.0.1:9/api/refresh");
}

// --- Cache records --------------------------------------------------------------------------

TEST(HubCacheTest, RecordsRoundTripAndCorruptOnesAreRemoved) {
    TemporaryFolder folder;
    ScopedEnvironment home("HOME", folder.path().string());
    const HubApi api(folder.path(), std::string(), "http://127.0.0.1:1", false, true);
    const fs::path record = folder.path() / "meta" / "sub" / "model.bin.metadata";
    // A record that was never written is an ordinary answer with no value.
    EXPECT_FALSE(api.readDownloadMetadata(record));

    // The folders meta and sub do not exist yet, so writing has to create them.
    api.writeDownloadMetadata(std::string(40, 'a'), std::string(64, 'b'), record);
    const auto read = api.readDownloadMetadata(record);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->commitHash, std::string(40, 'a'));
    EXPECT_EQ(read->etag, std::string(64, 'b'));
    // The file name is not stored in the record's three lines; it is the record's own name without
    // ".metadata".
    EXPECT_EQ(read->filename, "model.bin");
    // The time is taken while writing, in seconds since 1970; five seconds of leeway allow for a
    // slow machine.
    EXPECT_NEAR(read->timestamp, static_cast<double>(std::time(nullptr)), 5.0);
    const std::string text = readFile(record);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    // The search starts before the final line break, so it finds the one in front of the last
    // line. That line is the timestamp and must contain a decimal point.
    EXPECT_NE(text.substr(text.rfind('\n', text.size() - 2)).find('.'), std::string::npos);

    // Blanks around a line are trimmed and lines after the third are ignored, so this record is
    // still valid.
    writeTextFile(record, "  c  \n e \n12.5\nextra\n");
    EXPECT_EQ(api.readDownloadMetadata(record)->commitHash, "c");

    struct Case {
        const char* name;
        std::string text;
    };
    // Each text breaks one rule: too few lines, a time that does not parse, line ends with
    // carriage returns, and a byte that is not valid UTF-8.
    for (const auto& testCase : std::vector<Case>{{"two lines", "c\ne\n"},
                                                  {"time not a number", "c\ne\nsoon\n"},
                                                  {"carriage returns", "c\r\ne\r\n12.5\r\n"},
                                                  {"not UTF-8", "c\ne\n1\xff\n"}}) {
        SCOPED_TRACE(testCase.name);
        writeTextFile(record, testCase.text);
        // The warning goes to standard error, so capturing begins before the read.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(api.readDownloadMetadata(record));
        EXPECT_THAT(testing::internal::GetCapturedStderr(),
                    ::testing::HasSubstr("Removing it from disk and continuing."));
        // Removing the record means that the next read finds none and does not warn again.
        EXPECT_FALSE(fs::exists(record));
    }
}

TEST(HubCacheTest, RecordsReadTheSameUnderACommaDecimalLocale) {
    // Held for the whole test, so that both writing and reading the record happen under the comma
    // locale.
    const ParlandioTest::ScopedCommaLocale german;
    if (!german.active()) PARLANDIO_SKIP_OR_FAIL("no German locale installed");
    TemporaryFolder folder;
    const HubApi api(folder.path(), std::string(), "http://127.0.0.1:1", false, true);
    const fs::path record = folder.path() / "a.metadata";
    api.writeDownloadMetadata("c", "e", record);
    const auto read = api.readDownloadMetadata(record);
    ASSERT_TRUE(read);
    // Any present time in seconds is above 1.0e9, which was reached in 2001, so a timestamp
    // misread as zero or as a small number fails.
    EXPECT_GT(read->timestamp, 1.0e9);
}

TEST(HubCacheTest, HashesPatternsAndLocalListing) {
    TemporaryFolder folder;
    const HubApi api(folder.path(), std::string(), "http://127.0.0.1:1", false, true);
    writeTextFile(folder.path() / "empty", "");
    // This is the SHA-256 of no bytes at all; an empty file has a hash and is not an error.
    EXPECT_EQ(api.computeFileHash(folder.path() / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The five bytes beyond 3 MiB make the size uneven, so a hash that read in blocks and dropped
    // a short last one would differ.
    writePatternFile(folder.path() / "big", 3 * MiB + 5, 1);
    EXPECT_EQ(api.computeFileHash(folder.path() / "big"), TestHubServer::sha256Hex(folder.path() / "big"));
    EXPECT_THROW(api.computeFileHash(folder.path() / "missing"), HubClientError);

    struct Case {
        std::string hash;
        bool sha256;
        bool commit;
    };
    // A SHA-256 is exactly 64 hexadecimal digits in small letters and a commit hash exactly 40, so
    // the length alone keeps the two apart. One digit short, capitals, or a letter past f are
    // refused by both patterns.
    for (const auto& testCase : std::vector<Case>{{std::string(64, 'a'), true, false},
                                                  {std::string(40, '0'), false, true},
                                                  {std::string(63, 'a'), false, false},
                                                  {std::string(64, 'A'), false, false},
                                                  {std::string(40, 'g'), false, false},
                                                  {"", false, false}}) {
        EXPECT_EQ(HubApi::isValidHash(testCase.hash, api.sha256Pattern()), testCase.sha256) << testCase.hash;
        EXPECT_EQ(HubApi::isValidHash(testCase.hash, api.commitHashPattern()), testCase.commit)
            << testCase.hash;
    }

    // Two ordinary files, one of them in a subfolder, beside a hidden file and a record inside a
    // hidden folder; the listing must return the first two and skip the rest.
    const fs::path repo = folder.path() / "repo";
    writeTextFile(repo / "a.txt", "a");
    writeTextFile(repo / "sub" / "b.txt", "b");
    writeTextFile(repo / ".hidden", "h");
    writeTextFile(repo / ".cache" / "modelhub" / "download" / "a.txt.metadata", "m");
    auto files = HubApi::getFileUrls(repo);
    // Sorted first so that the comparison does not depend on the order in which the folder is
    // read.
    std::sort(files.begin(), files.end());
    EXPECT_THAT(files, ElementsAre(repo / "a.txt", repo / "sub" / "b.txt"));
    // A folder that does not exist lists as empty instead of throwing.
    EXPECT_TRUE(HubApi::getFileUrls(folder.path() / "nowhere").empty());
}

TEST(HubCacheTest, OnlyPlainRelativeNamesAreSafe) {
    // Leading dots and double dots inside a name are fine. A .cache folder is accepted below
    // another folder, in contrast to the client's own record folder at the top, which is refused
    // further down.
    for (const auto* name : {"a.bin", "sub/dir/model.bin", ".gitattributes", "dir/.cache/x", "a..b"}) {
        EXPECT_TRUE(Hub::isSafeRelativePath(name)) << name;
    }
    // Refused are the empty name, absolute paths, any "..", "." or empty component, a trailing
    // slash and control characters. "a/../../x" shows why the parts matter: it starts inside the
    // folder and ends above it.
    for (const auto* name : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "./a", "a/",
                             ".cache/modelhub/download/x", "a\nb"}) {
        EXPECT_FALSE(Hub::isSafeRelativePath(name)) << name;
    }
}

} // namespace
