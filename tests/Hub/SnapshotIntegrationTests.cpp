// Repository snapshots against the loopback hub: what is transferred, what is only re-validated,
// what survives a cut or a cancel, and what the offline mode accepts.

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

namespace {

// Gives each test its own hub and cache, with a repository of three files: two small ones that the
// hub host serves itself and one large one that it redirects to the content host. Expected request
// counts and sizes in the tests depend on this set. The helpers fall into two groups: some read
// the server's log to tell what was transferred, others name the record and the partial file that
// a snapshot keeps for the large file.
class SnapshotTest : public ::testing::Test {
public:
    void SetUp() override {
        writeTextFile(env.served(tinyRepoId) / "config.json", "{\"model_type\":\"whisper\"}");
        // An empty file takes part in each full snapshot, so that a size of zero is covered as
        // well.
        writeTextFile(env.served(tinyRepoId) / "empty.txt", "");
        writePatternFile(env.served(tinyRepoId) / "sub/dir/model.bin", 12 * MiB, 7); // a large file
        // At 12 MiB the model lies above this threshold and gets its SHA-256 as etag; the two
        // small files get a 40-digit one. Contents that tests put in its place keep to 9 MiB or
        // more where they are to stay large.
        env.server().setLfsThreshold(8 * MiB);
    }

    // Content requests that reached the content host (the large file's bytes come only from there).
    std::vector<LoggedRequest> contentGets() {
        std::vector<LoggedRequest> gets;
        for (const auto& request : env.server().requests()) {
            // isContentGet() also matches /resolve/ requests on the hub host. The test of the host
            // leaves those out, so the count is that of requests for a large file's bytes.
            if (request.isContentGet() && request.host == "content") gets.push_back(request);
        }
        return gets;
    }
    // Looks at both hosts, unlike contentGets(), and so notices a transfer of the small files too.
    bool anyContentGet() {
        for (const auto& request : env.server().requests()) {
            if (request.isContentGet()) return true;
        }
        return false;
    }

    // The record mirrors the file's relative path below the metadata folder, with ".metadata"
    // appended.
    fs::path modelRecord() const { return env.metadataFolder(tinyRepoId) / "sub/dir/model.bin.metadata"; }
    // Hashes the served file at each call, so after a test has changed that file the result is the
    // new digest.
    std::string modelDigest() {
        return TestHubServer::sha256Hex(env.served(tinyRepoId) / "sub/dir/model.bin");
    }
    // The digest is part of the name, so bytes kept for one content are not taken for the
    // beginning of another. Tests write to this path to plant a part from an earlier run; it
    // follows the served file, as modelDigest() does.
    fs::path modelPartial() {
        return env.metadataFolder(tinyRepoId) / ("sub/dir/model.bin." + modelDigest() + ".incomplete");
    }

    // Compares whole contents, not sizes or dates. It fits only after a snapshot of the full
    // repository, since it expects the three fixture files.
    void expectCacheMatchesServer() {
        for (const auto* name : {"config.json", "empty.txt", "sub/dir/model.bin"}) {
            EXPECT_EQ(readFile(env.cached(tinyRepoId) / name), readFile(env.served(tinyRepoId) / name))
                << name;
        }
    }

    HubEnvironment env;
};

TEST_F(SnapshotTest, FreshSnapshotFetchesEveryFileAndRecordsIt) {
    // In place before the client is made and until the test ends, so that the requests can carry
    // it.
    ScopedEnvironment token("HUB_TOKEN", "secret");
    const HubApi api = env.api();
    std::vector<double> fractions;
    std::optional<double> lastSpeed;
    const fs::path folder = api.snapshot(
        tinyRepoId, "main", {}, [&](const Platform::Progress& progress, std::optional<double> speed) {
            fractions.push_back(progress.fractionCompleted());
            // The speed is optional in each call; a later call without one must not erase what was
            // reported.
            if (speed) lastSpeed = speed;
        });

    EXPECT_EQ(folder, env.cached(tinyRepoId));
    expectCacheMatchesServer();
    const auto record = api.readDownloadMetadata(modelRecord());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->commitHash, env.server().commit(tinyRepoId));
    // A large file's etag is the SHA-256 of its content, which lets the record be checked against
    // the served file itself.
    EXPECT_EQ(record->etag, modelDigest());
    EXPECT_TRUE(api.readDownloadMetadata(env.metadataFolder(tinyRepoId) / "empty.txt.metadata"));
    EXPECT_FALSE(fs::exists(modelPartial()));

    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    // Progress may stand still but must not go back, also when the transfer moves from one file to
    // the next.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_TRUE(lastSpeed.has_value()) << "a written 10 MiB block reports its speed";

    // The large file came from the content host, which never sees the token.
    int contentHostRequests = 0;
    // The log holds the requests of both hosts. The token belongs to the hub and must stop there,
    // although the large file's address comes from a redirect of that hub.
    for (const auto& request : env.server().requests()) {
        if (request.host == "content") {
            ++contentHostRequests;
            EXPECT_FALSE(request.header("authorization")) << request.target;
        } else {
            EXPECT_EQ(request.header("authorization"), "Bearer secret") << request.target;
        }
    }
    // One answer brought the whole file: no second try and no resumed part.
    EXPECT_EQ(contentHostRequests, 1);
}

TEST_F(SnapshotTest, UnchangedRepositoryCostsNoContentRequest) {
    const HubApi api = env.api();
    api.snapshot(tinyRepoId, "main");
    // The first snapshot fills the cache; with the log emptied, what follows counts the second one
    // alone.
    env.server().clearLog();

    api.snapshot(tinyRepoId, "main");
    EXPECT_FALSE(anyContentGet());
    int heads = 0;
    for (const auto& request : env.server().requests()) heads += request.method == "HEAD";
    // One HEAD for each of the three files. The log covers both hosts, so a HEAD that followed the
    // large file's redirect to the content host would raise the count.
    EXPECT_EQ(heads, 3);
}

// Two ways for a record to be out of date while the file is still right. The file must stay and
// the record must be written anew.
TEST_F(SnapshotTest, RevalidationWithoutTransferRewritesRecords) {
    struct Case {
        const char* name;
        std::function<void(SnapshotTest&)> change;
    };
    // In the first row the etag in the record still equals the server's, which is enough to keep
    // the file. In the second there is no record to compare, so the local file is hashed and found
    // equal to the 64-digit etag.
    const std::vector<Case> cases = {
        {"commit moved, same etag",
         [](SnapshotTest& t) { t.env.server().setCommit(tinyRepoId, std::string(40, 'b')); }},
        {"record lost, digest etag matches the file", [](SnapshotTest& t) { fs::remove(t.modelRecord()); }},
    };
    // The rows share one cache. The snapshot at the start of each row brings it up to date, so the
    // second row does not depend on the commit moved by the first.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const HubApi api = env.api();
        api.snapshot(tinyRepoId, "main");
        testCase.change(*this);
        env.server().clearLog();

        api.snapshot(tinyRepoId, "main");
        EXPECT_FALSE(anyContentGet());
        const auto record = api.readDownloadMetadata(modelRecord());
        ASSERT_TRUE(record);
        // Asks the server for its current commit, so in the first row the old value left in the
        // record would fail.
        EXPECT_EQ(record->commitHash, env.server().commit(tinyRepoId));
        EXPECT_EQ(record->etag, modelDigest());
    }
}

TEST_F(SnapshotTest, LocalFileWithoutAMatchingRecordIsFetchedAgain) {
    // A 40-digit etag cannot be checked against the file; a 64-digit one is, and it fails here.
    const HubApi api = env.api();
    api.snapshot(tinyRepoId, "main");
    // One name for each kind of etag: config.json is small and has 40 digits, the model is large
    // and has 64.
    for (const std::string name : {"config.json", "sub/dir/model.bin"}) {
        SCOPED_TRACE(name);
        // Both changes are needed: with its record in place the file could pass as known, and with
        // its right content the large one would pass by its digest.
        fs::remove(env.metadataFolder(tinyRepoId) / (name + ".metadata"));
        writeTextFile(env.cached(tinyRepoId) / name, "stale");
        env.server().clearLog();
        // The name serves as the glob, so the requests counted below belong to this one file.
        api.snapshot(tinyRepoId, "main", name);
        int gets = 0;
        for (const auto& request : env.server().requests()) gets += request.isContentGet();
        // A lower bound, because the count covers both hosts and does not fix how many requests a
        // transfer takes.
        EXPECT_GE(gets, 1);
        EXPECT_EQ(readFile(env.cached(tinyRepoId) / name), readFile(env.served(tinyRepoId) / name));
        EXPECT_TRUE(fs::exists(env.metadataFolder(tinyRepoId) / (name + ".metadata")));
    }
}

TEST_F(SnapshotTest, ChangedContentReplacesTheFile) {
    const HubApi api = env.api();
    api.snapshot(tinyRepoId, "main");
    // The new content is shorter, 9 MiB instead of 12, so a tail left from the old file would show
    // in the comparison. It is still above the 8 MiB threshold and keeps a digest as etag.
    writePatternFile(env.served(tinyRepoId) / "sub/dir/model.bin", 9 * MiB, 99);
    env.server().setCommit(tinyRepoId, std::string(40, 'c'));

    api.snapshot(tinyRepoId, "main");
    expectCacheMatchesServer();
    // modelDigest() now hashes the new content, so a record left from the first snapshot would
    // differ.
    EXPECT_EQ(api.readDownloadMetadata(modelRecord())->etag, modelDigest());
}

// A folder in the cache has to give way to a file of the same name. That is allowed while it holds
// nothing but files with a record; one foreign file stops it, and then the whole folder stays.
TEST_F(SnapshotTest, RevisionThatTurnsAFolderIntoAFileRemovesOnlyRecordedFiles) {
    struct Case {
        const char* name;
        const char* userFile; // put into the cached folder by the user before the new revision
        bool replaced;
    };
    // The second and third rows put the foreign file at different depths, and the third one is
    // hidden, which must not make it pass unnoticed.
    const Case cases[] = {
        {"only recorded files", nullptr, true},
        {"a file of the user's", "sub/notes.txt", false},
        {"a hidden file of the user's", "sub/dir/.keep", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The served tree changes its shape in each row, so each row gets a server and a cache of
        // its own instead of the fixture's.
        HubEnvironment caseEnv;
        writeTextFile(caseEnv.served(tinyRepoId) / "config.json", "{}");
        writePatternFile(caseEnv.served(tinyRepoId) / "sub/dir/model.bin", 2 * MiB, 7);
        const HubApi api = caseEnv.api();
        api.snapshot(tinyRepoId, "main");
        const fs::path record = caseEnv.metadataFolder(tinyRepoId) / "sub/dir/model.bin.metadata";
        // Makes the later check of this path meaningful: a record that had never been there would
        // also count as removed.
        ASSERT_TRUE(fs::exists(record));
        if (c.userFile) writeTextFile(caseEnv.cached(tinyRepoId) / c.userFile, "mine");

        // On the server the name "sub" now stands for a file. The new commit makes this a new
        // revision of the same repository.
        fs::remove_all(caseEnv.served(tinyRepoId) / "sub");
        writeTextFile(caseEnv.served(tinyRepoId) / "sub", "now a file");
        caseEnv.server().setCommit(tinyRepoId, std::string(40, 'd'));
        if (c.replaced) {
            api.snapshot(tinyRepoId, "main");
            EXPECT_EQ(readFile(caseEnv.cached(tinyRepoId) / "sub"), "now a file");
            // The record of the removed file goes with it; left behind, it would describe a file
            // that no longer exists.
            EXPECT_FALSE(fs::exists(record));
        } else {
            try {
                api.snapshot(tinyRepoId, "main");
                ADD_FAILURE() << "the snapshot removed a folder holding " << c.userFile;
            } catch (const Hub::HubClientError& error) {
                const std::string text = error.what();
                // The message must carry the full path of the foreign file, so that users can see
                // which of their files is in the way.
                EXPECT_NE(text.find((caseEnv.cached(tinyRepoId) / c.userFile).string()), std::string::npos)
                    << text;
            }
            EXPECT_EQ(readFile(caseEnv.cached(tinyRepoId) / c.userFile), "mine");
            // A refusal must come before the first removal: the recorded file and its record are
            // still there as well.
            EXPECT_TRUE(fs::exists(caseEnv.cached(tinyRepoId) / "sub/dir/model.bin"));
            EXPECT_TRUE(fs::exists(record));
        }
    }
}

TEST_F(SnapshotTest, LinkThatDropsEveryFewMiBStillCompletes) {
    // Each try keeps every byte it received: a cut inside the first block no longer starts over.
    env.server().configure([](Faults& faults) {
        // Of the 12 MiB, the first try brings 5, the second continues at 5242880 and brings 5
        // more, and the third continues at 10485760 with the last 2 MiB, below the cut. A hundred
        // drops are more than this needs, so the fault stays on throughout.
        faults.dropAfterBytes = 5 * MiB;
        faults.dropCount = 100;
    });
    env.api().snapshot(tinyRepoId, "main", "sub/*");

    std::vector<std::optional<std::string>> ranges;
    for (const auto& request : contentGets()) ranges.push_back(request.header("range"));
    // The list pins both the number of tries and their starting points; nullopt is the first
    // request, sent without a Range header.
    EXPECT_EQ(ranges,
              (std::vector<std::optional<std::string>>{std::nullopt, "bytes=5242880-", "bytes=10485760-"}));
    EXPECT_EQ(readFile(env.cached(tinyRepoId) / "sub/dir/model.bin"),
              readFile(env.served(tinyRepoId) / "sub/dir/model.bin"));
}

TEST_F(SnapshotTest, BodyThatNeverEndsStopsAtThePromisedSize) {
    // No Content-Length and filler after the content: the transfer ends at the size the metadata
    // gave, fails, and keeps nothing of the body.
    env.server().configure([](Faults& faults) { faults.endlessBody = true; });
    const HubApi api = env.api();
    // One file of each kind: config.json comes from the hub host, the model from the content host.
    for (const char* glob : {"config.json", "sub/*"}) {
        SCOPED_TRACE(glob);
        const std::uint64_t sentBefore = env.server().contentBytesSent();
        EXPECT_THROW(api.snapshot(tinyRepoId, "main", glob), Hub::DownloadError);
        // At most 76 MiB may go out where the server would send filler up to 1 GiB. The 64 MiB
        // above the model's size leave room for bytes already under way when the client hangs up.
        EXPECT_LT(env.server().contentBytesSent() - sentBefore, 12 * MiB + 64 * MiB);
    }
    EXPECT_FALSE(fs::exists(env.cached(tinyRepoId) / "config.json"));
    EXPECT_FALSE(fs::exists(env.metadataFolder(tinyRepoId) / "config.json.metadata"));
    EXPECT_FALSE(fs::exists(modelRecord()));
    // The body ran past the promised size, so no part of it may serve as the start of a later
    // resume.
    EXPECT_EQ(Hub::Downloader::incompleteFileSize(modelPartial()), 0);

    env.server().clearFaults();
    // Without the fault the same client completes the repository, which shows that nothing from
    // the failed runs stands in the way.
    api.snapshot(tinyRepoId, "main");
    expectCacheMatchesServer();
}

// Plants a partial file under the name the transfer looks for, then checks what is asked of the
// server and that the result is right in each case.
TEST_F(SnapshotTest, PartialFileFromAnEarlierRunIsResumedOrRepaired) {
    const std::string content = readFile(env.served(tinyRepoId) / "sub/dir/model.bin");
    struct Case {
        const char* name;
        std::string partial;
        bool ignoreRange;
        std::optional<std::string> expectedRange; // of the first content request
        std::size_t expectedGets;
    };
    // A part of 3 MiB is continued at byte 3145728. The second row's part is filled with 'x', so
    // any of it that survived the server's full answer would spoil the comparison. A complete part
    // needs no request at all. One of 12 MiB plus 4 bytes cannot belong to the file, so it is
    // dropped and the file is fetched without a Range.
    const std::vector<Case> cases = {
        {"resumes where it stopped", content.substr(0, 3 * MiB), false, "bytes=3145728-", 1},
        {"server ignores the range", std::string(3 * MiB, 'x'), true, "bytes=3145728-", 1},
        {"already complete", content, false, std::nullopt, 0},
        {"longer than the file", content + "tail", false, std::nullopt, 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Without this the finished file of the previous row would satisfy the snapshot and its
        // partial file would go unused.
        fs::remove_all(env.cached(tinyRepoId));
        env.server().clearLog();
        env.server().configure([&](Faults& faults) { faults.ignoreRange = testCase.ignoreRange; });
        writeTextFile(modelPartial(), testCase.partial);

        std::vector<double> fractions;
        env.api().snapshot(tinyRepoId, "main", "sub/*", [&](const Platform::Progress& progress) {
            fractions.push_back(progress.fractionCompleted());
        });

        const auto gets = contentGets();
        // Ends the test on a wrong count, before an element of the list is looked at.
        ASSERT_EQ(gets.size(), testCase.expectedGets);
        if (!gets.empty()) {
            EXPECT_EQ(gets[0].header("range"), testCase.expectedRange);
        }
        EXPECT_EQ(readFile(env.cached(tinyRepoId) / "sub/dir/model.bin"), content);
        // The part has become the file, or was replaced by it; in both cases nothing is left under
        // the temporary name.
        EXPECT_FALSE(fs::exists(modelPartial()));
        EXPECT_TRUE(fs::exists(modelRecord()));
        env.server().clearFaults();
    }
}

TEST_F(SnapshotTest, CorruptKeptPartFailsTheDigestAndIsNotResumedAgain) {
    // The kept bytes are never fetched again, so only the digest of the whole file can tell that
    // they went bad: the snapshot fails, keeps nothing, and the next one fetches the whole file.
    const std::string content = readFile(env.served(tinyRepoId) / "sub/dir/model.bin");
    std::string flipped = content.substr(0, 3 * MiB);
    // Byte 2097169 lies inside the 3 MiB that are kept. One bit changes and the length does not,
    // so a check of sizes would pass this part.
    flipped[2 * MiB + 17] = static_cast<char>(flipped[2 * MiB + 17] ^ 0x01);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"wrong bytes throughout", std::string(3 * MiB, 'x')},
        {"one bit flipped", flipped},
    };
    const HubApi api = env.api();
    for (const auto& [name, kept] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(env.cached(tinyRepoId));
        env.server().clearLog();
        writeTextFile(modelPartial(), kept);

        // The range is fetched and the file reaches its full length; the digest over kept and new
        // bytes together is what fails.
        EXPECT_THROW(api.snapshot(tinyRepoId, "main", "sub/*"), Hub::DownloadError);
        ASSERT_EQ(contentGets().size(), 1u);
        // Shows that the bad part was really used as the start, so the failure comes from its
        // content.
        EXPECT_EQ(contentGets()[0].header("range"), "bytes=3145728-");
        EXPECT_FALSE(fs::exists(env.cached(tinyRepoId) / "sub/dir/model.bin"));
        EXPECT_FALSE(fs::exists(modelRecord()));
        // If the bad bytes stayed, each further run would resume from them and fail in the same
        // way.
        EXPECT_EQ(Hub::Downloader::incompleteFileSize(modelPartial()), 0);

        env.server().clearLog();
        api.snapshot(tinyRepoId, "main", "sub/*");
        ASSERT_EQ(contentGets().size(), 1u);
        // No Range header: the second run starts at the first byte.
        EXPECT_FALSE(contentGets()[0].header("range"));
        EXPECT_EQ(readFile(env.cached(tinyRepoId) / "sub/dir/model.bin"), content);
    }
}

TEST_F(SnapshotTest, CancelStopsTheTransferWithoutARecord) {
    env.server().configure([](Faults& faults) {
        // The answer stops 4096 bytes after a full block of 10 MiB. The block is on disk by then
        // and the rest is still waiting to be written, so the cancel meets both kinds of bytes.
        faults.stallAfterBytes = 10 * MiB + 4096;
        // Longer than the 10 seconds of waiting and the 5 seconds allowed for the cancel, so the
        // stall cannot end by itself and hide a cancel without effect.
        faults.stallFor = std::chrono::milliseconds(20000);
    });
    std::stop_source stop;
    const HubApi api = env.api();
    // snapshot() blocks, so it runs on a thread of its own while this one watches the partial
    // file. The future's destructor waits for that thread; the stop source and the client are
    // declared before it and so outlive the run.
    auto running = std::async(std::launch::async, [&] {
        api.snapshot(tinyRepoId, "main", "sub/*", HubApi::ProgressHandler{}, stop.get_token());
    });

    // Wait until the first block is on disk, then cancel.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Hub::Downloader::incompleteFileSize(modelPartial()) < static_cast<std::int64_t>(10 * MiB) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Exactly one block: the 4096 bytes after it have been sent by the server but are not in the
    // file yet.
    ASSERT_EQ(Hub::Downloader::incompleteFileSize(modelPartial()), static_cast<std::int64_t>(10 * MiB));
    const auto cancelledAt = std::chrono::steady_clock::now();
    stop.request_stop();
    try {
        // get() throws again here what the snapshot threw on its own thread.
        running.get();
        FAIL() << "a cancelled snapshot must not report success";
    } catch (const Hub::NetworkError& error) {
        EXPECT_EQ(error.code(), Hub::NetworkErrorCode::cancelled);
    }
    // The stall had most of its 20 seconds left, so a cancel that waited for the next bytes would
    // take far longer.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, std::chrono::seconds(5));
    EXPECT_FALSE(fs::exists(modelRecord()));
    EXPECT_FALSE(fs::exists(env.cached(tinyRepoId) / "sub/dir/model.bin"));
    // The bytes received after the block are kept too.
    EXPECT_EQ(Hub::Downloader::incompleteFileSize(modelPartial()),
              static_cast<std::int64_t>(10 * MiB + 4096));

    // The next run continues from the kept bytes.
    env.server().clearFaults();
    env.server().clearLog();
    api.snapshot(tinyRepoId, "main", "sub/*");
    const auto gets = contentGets();
    ASSERT_EQ(gets.size(), 1u);
    // 10485760 bytes of the block and the 4096 after it make 10489856, the first byte still
    // missing.
    EXPECT_EQ(gets[0].header("range"), "bytes=10489856-");
    EXPECT_EQ(readFile(env.cached(tinyRepoId) / "sub/dir/model.bin"),
              readFile(env.served(tinyRepoId) / "sub/dir/model.bin"));
}

TEST_F(SnapshotTest, FailedTransferWritesNoRecordAndIsRetriedFromTheStart) {
    // The fault concerns content alone: listing and HEAD still answer, so the run fails at the
    // transfer itself.
    env.server().configure([](Faults& faults) { faults.statusFor["content"] = 404; });
    const HubApi api = env.api();
    EXPECT_THROW(api.snapshot(tinyRepoId, "main", "config.json"), Hub::DownloadError);
    EXPECT_FALSE(fs::exists(env.metadataFolder(tinyRepoId) / "config.json.metadata"));
    EXPECT_FALSE(fs::exists(env.cached(tinyRepoId) / "config.json"));

    env.server().clearFaults();
    env.server().clearLog();
    api.snapshot(tinyRepoId, "main", "config.json");
    // The first request is the listing and the second the HEAD of the file, so the new run asks
    // for the metadata again and does not lean on the failed one.
    const auto requests = env.server().requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "HEAD");
    EXPECT_EQ(readFile(env.cached(tinyRepoId) / "config.json"), "{\"model_type\":\"whisper\"}");
}

TEST_F(SnapshotTest, IncompleteServerMetadataIsRefused) {
    // The server leaves the commit out of its answers. Without it no complete record could be
    // written, so the snapshot has to refuse.
    env.server().configure([](Faults& faults) { faults.omitCommit = true; });
    try {
        env.api().snapshot(tinyRepoId, "main", "config.json");
        FAIL() << "expected invalidMetadataError";
    } catch (const HubApi::EnvironmentError& error) {
        // An exception of another type is not caught here and fails the test as well.
        EXPECT_EQ(error.kind(), HubApi::EnvironmentErrorKind::invalidMetadataError);
        EXPECT_STREQ(error.what(), "Invalid metadata: File metadata must have been retrieved from server");
    }
}

TEST_F(SnapshotTest, ConcurrentSnapshotsOfOneRepositoryLeaveAConsistentCache) {
    // Several snapshots of one repository into one cache at once (two instances of the
    // application, two library users): each file is written by one of them at a time, and every
    // record names exactly the file beside it. A pause in each answer makes the transfers overlap;
    // a server that ignores ranges must not mix two writers' bytes either.
    writePatternFile(env.served(tinyRepoId) / "weights/second.bin", 9 * MiB, 8); // large as well
    // At 3 MiB this file stays below the threshold yet is long enough to be paused, so writers
    // also overlap on a file without a digest as etag.
    writePatternFile(env.served(tinyRepoId) / "small.bin", 3 * MiB, 9);          // from the hub host
    const std::vector<std::string> names = {"config.json", "empty.txt", "small.bin", "sub/dir/model.bin",
                                            "weights/second.bin"};
    for (const bool ignoreRange : {false, true}) {
        SCOPED_TRACE(ignoreRange ? "server ignores ranges" : "server honours ranges");
        fs::remove_all(env.cached(tinyRepoId));
        // Both rows set the same three faults, so nothing needs clearing between them. The pause
        // comes after 1 MiB and therefore leaves the two smallest files alone.
        env.server().configure([&](Faults& faults) {
            faults.ignoreRange = ignoreRange;
            faults.stallAfterBytes = 1 * MiB;
            faults.stallFor = std::chrono::milliseconds(150);
        });
        std::vector<std::future<void>> runs;
        for (int i = 0; i < 3; ++i) {
            // Each run makes a client of its own, so the runs share the cache folder on disk but
            // no client object.
            runs.push_back(std::async(std::launch::async, [&] { env.api().snapshot(tinyRepoId, "main"); }));
        }
        // get() throws a run's error again. EXPECT rather than ASSERT lets the remaining runs be
        // collected and reported too.
        for (auto& run : runs) EXPECT_NO_THROW(run.get());

        const HubApi api = env.api();
        for (const auto& name : names) {
            SCOPED_TRACE(name);
            const fs::path served = env.served(tinyRepoId) / name;
            const fs::path cached = env.cached(tinyRepoId) / name;
            ASSERT_TRUE(fs::exists(cached));
            EXPECT_EQ(fs::file_size(cached), fs::file_size(served));
            EXPECT_EQ(TestHubServer::sha256Hex(cached), TestHubServer::sha256Hex(served));
            const auto record =
                api.readDownloadMetadata(env.metadataFolder(tinyRepoId) / (name + ".metadata"));
            ASSERT_TRUE(record);
            const std::string digest = TestHubServer::sha256Hex(served);
            // At 9 MiB second.bin has the full 64-digit digest as etag; small.bin with 3 MiB has
            // the first 40 digits of its own.
            EXPECT_EQ(record->etag, fs::file_size(served) >= 8 * MiB ? digest : digest.substr(0, 40));
        }
        // With three writers finished, no partial file may be left over under any digest.
        for (const auto& entry : fs::recursive_directory_iterator(env.metadataFolder(tinyRepoId))) {
            EXPECT_NE(entry.path().extension(), ".incomplete") << entry.path();
        }
    }
}

TEST_F(SnapshotTest, MetadataRedirectsReplacePathAndQueryAndLoopsAreNamed) {
    const HubApi api = env.api();
    // The address of the file in its usual form, so that getFileMetadata() can be called directly
    // without a listing before it.
    const std::string url = HubApi::resolveURL(
        env.server().endpoint(), Hub::Repo(tinyRepoId, Hub::RepoType::models), "main", "config.json");

    // A relative Location replaces the path and query of the first address, whatever its form.
    for (const char* location : {"moved/config.json?x=1", "/moved/config.json?x=1"}) {
        SCOPED_TRACE(location);
        env.server().clearLog();
        env.server().configure([&](Faults& faults) { faults.headRedirect["config.json"] = location; });
        EXPECT_THROW(api.getFileMetadata(url), Hub::HubClientError); // the new address is unknown
        const auto requests = env.server().requests();
        // The first request and the redirected one, and no third after the unknown address has
        // failed.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].target, "/moved/config.json?x=1");
        EXPECT_EQ(requests[1].host, "hub");
    }

    // A redirect to itself is reported as a loop, not as incomplete metadata.
    env.server().configure(
        [&](Faults& faults) { faults.headRedirect["config.json"] = "/acme/tiny/resolve/main/config.json"; });
    try {
        // Goes through snapshot() this time, so the error has to keep its kind on the way up from
        // the metadata request.
        api.snapshot(tinyRepoId, "main", "config.json");
        FAIL() << "a redirect loop must fail";
    } catch (const Hub::NetworkError& error) {
        EXPECT_EQ(error.code(), Hub::NetworkErrorCode::tooManyRedirects);
        EXPECT_NE(std::string(error.what()).find("redirect loop"), std::string::npos) << error.what();
    }
}

TEST_F(SnapshotTest, ServerNamesNeverLeaveTheRepositoryFolder) {
    // A listed name that climbs out of the repository stops the snapshot before anything is written.
    env.server().configure([](Faults& faults) { faults.extraSiblings = {"../../escape.txt"}; });
    // The glob matches the climbing name on purpose; otherwise the file would be filtered out and
    // the refusal not be tried.
    EXPECT_THROW(env.api().snapshot(tinyRepoId, "main", "*escape*"), Hub::HubClientError);
    // Two folders above the repository is where "../../escape.txt" would end up if it were simply
    // appended to the cached folder.
    EXPECT_FALSE(fs::exists(env.cached(tinyRepoId).parent_path().parent_path() / "escape.txt"));
    EXPECT_FALSE(fs::exists(env.home() / "Documents" / "modelhub" / "escape.txt"));

    // An etag with path separators still names a partial file inside the metadata folder.
    env.server().clearFaults();
    // The override is sent as it stands, with its quotes. The etag becomes part of the partial
    // file's name, so its "../" pieces could otherwise lead out of the metadata folder.
    env.server().configure(
        [](Faults& faults) { faults.etagOverride["config.json"] = "\"../../../../evil\""; });
    env.api().snapshot(tinyRepoId, "main", "config.json");
    EXPECT_EQ(readFile(env.cached(tinyRepoId) / "config.json"), "{\"model_type\":\"whisper\"}");
    EXPECT_FALSE(fs::exists(env.cached(tinyRepoId) / "evil.incomplete"));
    // Searches the whole home folder, since the place where such a name would land depends on how
    // many levels it climbs.
    for (const auto& entry : fs::recursive_directory_iterator(env.home())) {
        EXPECT_EQ(entry.path().string().find("evil"), std::string::npos) << entry.path();
    }
}

TEST_F(SnapshotTest, GlobsSelectFilesAndEmptyMatchesReturnTheFolder) {
    int calls = 0;
    const fs::path folder =
        env.api().snapshot(tinyRepoId, "main", "nothing-*", [&](const Platform::Progress& progress) {
            ++calls;
            EXPECT_EQ(progress.totalUnitCount(), 0);
        });
    // The handler is called once even when no file matches, with a total of zero, so a caller's
    // display still gets its one report.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(folder, env.cached(tinyRepoId));
    // The path is returned without being created: a snapshot of nothing leaves no empty folder
    // behind.
    EXPECT_FALSE(fs::exists(folder));

    // A file is taken if one of the globs matches it. model.bin matches neither and stays on the
    // server.
    env.api().snapshot(Hub::Repo(tinyRepoId, Hub::RepoType::models), "main", {"*.json", "*.txt"});
    EXPECT_TRUE(fs::exists(folder / "config.json"));
    EXPECT_TRUE(fs::exists(folder / "empty.txt"));
    EXPECT_FALSE(fs::exists(folder / "sub/dir/model.bin"));
}

// The offline calls below ask for config.json alone, while the damage is done to other files. The
// errors show that offline mode checks the cached repository as a whole, not just what the glob
// selects.
TEST_F(SnapshotTest, OfflineModeChecksTheCacheWithoutRequests) {
    struct Case {
        const char* name;
        std::function<void(SnapshotTest&)> change;
        // Empty for the row in which the offline snapshot is to succeed.
        std::optional<HubApi::EnvironmentErrorKind> kind;
        std::string message;
    };
    // The altered model keeps its 12 MiB and gets bytes from seed 8 instead of 7, so its size
    // gives nothing away and only the hash differs. Its message names the file without its folder,
    // while the missing record is reported by relative path.
    const std::vector<Case> cases = {
        {"complete cache", [](SnapshotTest&) {}, std::nullopt, ""},
        {"record missing",
         [](SnapshotTest& t) { fs::remove(t.env.metadataFolder(tinyRepoId) / "empty.txt.metadata"); },
         HubApi::EnvironmentErrorKind::offlineModeError,
         "Offline mode error: Metadata not available for empty.txt"},
        {"content altered",
         [](SnapshotTest& t) {
             writePatternFile(t.env.cached(tinyRepoId) / "sub/dir/model.bin", 12 * MiB, 8);
         },
         HubApi::EnvironmentErrorKind::fileIntegrityError,
         "File integrity check failed: Hash mismatch for model.bin"},
        {"no repository", [](SnapshotTest& t) { fs::remove_all(t.env.cached(tinyRepoId)); },
         HubApi::EnvironmentErrorKind::offlineModeError,
         "Offline mode error: Repository not available locally"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(env.cached(tinyRepoId));
        // An online snapshot rebuilds the full cache for each row; the change then damages one
        // thing in it.
        env.api().snapshot(tinyRepoId, "main");
        testCase.change(*this);
        env.server().clearLog();
        const HubApi offline = env.api(true);
        if (!testCase.kind) {
            EXPECT_EQ(offline.snapshot(tinyRepoId, "main", "config.json"), env.cached(tinyRepoId));
        } else {
            try {
                offline.snapshot(tinyRepoId, "main", "config.json");
                ADD_FAILURE() << "expected " << testCase.message;
            } catch (const HubApi::EnvironmentError& error) {
                EXPECT_EQ(error.kind(), *testCase.kind);
                EXPECT_EQ(std::string(error.what()), testCase.message);
            }
        }
        // Holds for the failing rows too: offline, a damaged cache is reported and not repaired
        // from the hub.
        EXPECT_TRUE(env.server().requests().empty());
    }
}

TEST_F(SnapshotTest, OfflineVerdictComesFromTheMonitorUnlessForced) {
    // Fills the cache first, so that the failure of the online client below cannot come from
    // missing files.
    env.api().snapshot(tinyRepoId, "main");
    {
        // The monitor switched off says online: the listing is attempted and fails on a dead endpoint.
        ScopedEnvironment monitor("CI_DISABLE_NETWORK_MONITOR", "1");
        // The last argument is nullopt, which leaves the verdict to the monitor; the client below
        // passes true and is offline whatever the monitor says.
        const HubApi dead(std::nullopt, std::nullopt, "http://127.0.0.1:1", false, std::nullopt);
        EXPECT_THROW(dead.snapshot(tinyRepoId, "main"), Hub::HubClientError);
    }
    // Forced offline works from the cache whatever the endpoint.
    const HubApi forced(std::nullopt, std::nullopt, "http://127.0.0.1:1", false, true);
    // The same dead endpoint as before, but now the cached folder is returned.
    EXPECT_EQ(forced.snapshot(tinyRepoId, "main"), env.cached(tinyRepoId));
}

} // namespace

namespace {

// A snapshot held to sizes its caller checked: a file the hub gives as larger, or one the caller
// did not name, is refused before any of its content is asked for; the files within their sizes
// arrive as always.
TEST_F(SnapshotTest, FilesBeyondTheirLimitsAreRefusedBeforeTheirContentIsAskedFor) {
    const auto model = std::uint64_t(12 * MiB);
    // The true sizes serve as limits below. A limit equal to the size passes and one byte less is
    // refused, so the rows test the exact border.
    const auto config = fs::file_size(env.served(tinyRepoId) / "config.json");
    struct Case {
        const char* name;
        HubApi::FileSizeLimits limits;
        std::string refused; // the file named by the refusal; empty where the snapshot succeeds
    };
    // For empty.txt a limit of 0 is a real limit that its size meets. Leaving the name out, as in
    // the third row, is different: a file without an entry is refused even though it is empty.
    const Case cases[] = {
        {"a large file over its limit",
         {{"config.json", config}, {"empty.txt", 0}, {"sub/dir/model.bin", model - 1}},
         "sub/dir/model.bin"},
        {"a small file over its limit", {{"config.json", config - 1}, {"empty.txt", 0}}, "config.json"},
        {"a file without a limit", {{"config.json", config}}, "empty.txt"},
        {"every file within its limit",
         {{"config.json", config}, {"empty.txt", 0}, {"sub/dir/model.bin", model}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code error;
        fs::remove_all(env.cached(tinyRepoId), error);
        env.server().clearLog();
        // The refused small files are asked for alone, so the error can only be about them. For
        // the model the glob takes everything, and the two small files have limits that fit.
        const Hub::Globs globs =
            c.refused.empty() || c.refused == "sub/dir/model.bin" ? Hub::Globs("*") : Hub::Globs({c.refused});
        try {
            env.api().snapshot(Hub::Repo(tinyRepoId, Hub::RepoType::models), "main", globs, c.limits);
            // Reached only when nothing was thrown, which is right just for the row without a
            // refused name.
            EXPECT_TRUE(c.refused.empty()) << "fetched " << c.refused;
            expectCacheMatchesServer();
        } catch (const Hub::HubClientError& refusal) {
            const std::string said = refusal.what();
            EXPECT_FALSE(c.refused.empty()) << said;
            EXPECT_NE(said.find(c.refused), std::string::npos) << said;
            EXPECT_FALSE(fs::exists(env.cached(tinyRepoId) / c.refused));
            // Other files may have been fetched before the refusal, so content requests as such
            // are allowed; none may name the refused file.
            for (const auto& request : env.server().requests())
                if (request.isContentGet()) {
                    EXPECT_EQ(request.target.find(c.refused), std::string::npos) << request.target;
                    // The model is the one file kept on the content host. A request there would
                    // mean its bytes were asked for under an address that need not contain its
                    // name.
                    EXPECT_NE(request.host, "content") << request.target;
                }
        }
    }
}

} // namespace
