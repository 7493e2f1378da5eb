/*
 * Checks which model folders on disk the store counts as installed, and what a download, a cancel,
 * a delete or a leftover does to that answer. The tests lay out folders and small record files by
 * hand, build a store over them and ask again after refreshAvailableModels(), since the disk is
 * changed behind the store's back. Downloads run against a fake provider whose gate and error
 * steer the outcome, while observers and captured output show what was announced. The outcome must
 * agree in several places: the store's flags, the files, the log and the count of completion
 * posts.
 */
#include "Services/ModelManager.h"

#include "DuduvizIze/Core/CheckpointInstall.h"
#include "DuduvizIze/Core/ModelLoading.h"
#include "Services/FailureTexts.h"

#include "Fakes.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

using namespace Parlandio;
using namespace ParlandioTest;
namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture for each test, so every test starts with its own temporary
// folder, provider and notification center. The stores are locals of the tests and are gone before
// these members are.
class ModelManagerTest : public ::testing::Test {
protected:
    ModelManagerTest() {
        ensureApplication();
        // Only the path is set here and nothing is created: the scan test begins with a store
        // folder that does not exist.
        folder = fs::path(dir.path().toStdString()) / "Documents/modelhub/converted";
        provider = std::make_shared<FakeProvider>();
        // What the fake installs lands where the store scans. A test that wants a download to miss
        // the store points this elsewhere before it starts.
        provider->downloadRoot = folder;
    }
    // The name is used as it stands, so the same helper makes foreign variants and the
    // dot-prefixed folders of interrupted installations. Without the encoder the folder exists but
    // must not count as a model.
    void makeVariant(const std::string& name, bool withEncoder = true) {
        fs::create_directories(folder / name);
        ModelTools::writePlaceholderVariant(folder / name, withEncoder);
    }
    // Provider and folder are taken as they are at the call, so a test that swaps the provider
    // must do so first. A new store has already scanned: what lies on disk before this call is
    // counted without a refresh.
    std::unique_ptr<ModelManager> make() { return std::make_unique<ModelManager>(provider, folder, center); }

    QTemporaryDir dir;
    fs::path folder;
    NotificationCenter center;
    std::shared_ptr<FakeProvider> provider;
};

TEST_F(ModelManagerTest, TheStoreLivesInTheDocumentsFolderOfHome) {
    // HOME must be set for this test, as a path cannot be made from the null that getenv returns
    // otherwise.
    EXPECT_EQ(ModelManager::defaultModelFolder(),
              fs::path(std::getenv("HOME")) / "Documents/modelhub/converted");
}

TEST_F(ModelManagerTest, ScanCountsVariantFoldersHoldingTheRequiredModels) {
    EXPECT_TRUE(make()->downloadedModels().empty()); // no folder at all

    // None of these four may count: small lacks its encoder, the two ".en" folders are complete
    // but carry names that are not among the store's models, and tiny is a plain file under a
    // right name.
    makeVariant("openai_whisper-small", false);
    makeVariant("openai_whisper-base.en");
    ModelTools::writePlaceholderVariant(folder / "openai_whisper-tiny.en");
    std::ofstream(folder / "openai_whisper-tiny") << "a file, not a variant folder";
    auto store = make();
    EXPECT_TRUE(store->downloadedModels().empty());

    // Fills up the folder that was refused above for its missing encoder, so the same name now
    // counts.
    ModelTools::writePlaceholderVariant(folder / "openai_whisper-small");
    makeVariant("openai_whisper-large-v3_turbo");
    ModelTools::writePlaceholderVariant(folder / "openai_whisper-base", true, false); // no decoder
    store->refreshAvailableModels();
    EXPECT_EQ(store->downloadedModels(),
              (std::set<std::string>{"openai_whisper-small", "openai_whisper-large-v3_turbo"}));
    EXPECT_TRUE(store->isModelAvailable(WhisperModel::small));
    EXPECT_FALSE(store->isModelAvailable(WhisperModel::base));
}

TEST_F(ModelManagerTest, DeleteRemovesOnlyTheExactVariantFolder) {
    makeVariant("openai_whisper-base");
    makeVariant("openai_whisper-base.en");
    makeVariant("openai_whisper-base_custom");
    auto store = make();
    // The neighbours share the whole name as a prefix, so a delete that matched by prefix or
    // wildcard would take them too.
    store->deleteModel(WhisperModel::base);
    EXPECT_FALSE(fs::exists(folder / "openai_whisper-base"));
    EXPECT_TRUE(fs::exists(folder / "openai_whisper-base.en/AudioEncoder.mlmodelc/model.json"));
    EXPECT_TRUE(fs::exists(folder / "openai_whisper-base_custom/AudioEncoder.mlmodelc/model.json"));
    EXPECT_FALSE(store->isModelAvailable(WhisperModel::base));

    store->deleteModel(WhisperModel::tiny); // not on disk: still fine
    // Empty although base.en and base_custom are still on disk: neither name is one the store
    // counts.
    EXPECT_TRUE(store->downloadedModels().empty());
}

// A reinstall killed between its two renames left the older copy aside and nothing under the
// model's name: the next scan puts it back and counts it; a delete takes it too, so it never
// returns after one.
TEST_F(ModelManagerTest, AnOlderCopyLeftAsideByAKilledReinstallCountsAgainUntilDeleted) {
    makeVariant(".replaced-openai_whisper-small");
    // An unfinished conversion beside the older copy. It lacks the encoder and must not be the one
    // that is put back under the model's name.
    makeVariant(".converting-openai_whisper-small", false);
    auto store = make();
    EXPECT_EQ(store->downloadedModels(), (std::set<std::string>{"openai_whisper-small"}));
    EXPECT_TRUE(fs::exists(folder / "openai_whisper-small/AudioEncoder.mlmodelc/model.json"));
    // The copy was moved and not duplicated, so nothing stays aside to come back later.
    EXPECT_FALSE(fs::exists(folder / ".replaced-openai_whisper-small"));

    // Now the installed model and a copy aside exist together. Were only the first deleted, the
    // refresh two lines on would put the second back under the name and the model would return.
    makeVariant(".replaced-openai_whisper-small");
    store->deleteModel(WhisperModel::small);
    store->refreshAvailableModels();
    EXPECT_TRUE(store->downloadedModels().empty());
    EXPECT_FALSE(fs::exists(folder / ".replaced-openai_whisper-small"));
}

// What installations left that could not be removed is told in the model list, where it lies and
// how large, until it is gone.
TEST_F(ModelManagerTest, LeftoversThatCouldNotBeRemovedAreToldWithTheirSize) {
    makeVariant("openai_whisper-base");
    auto store = make();
    // The store is built before the leftover exists, so the notice starts empty and the refresh
    // below has something to find.
    EXPECT_EQ(store->leftoverNotice(), "");
    const fs::path leftover = folder / ".leftover-openai_whisper-base";
    fs::create_directories(leftover / "TextDecoder.mlmodelc");
    // 2,500,000 bytes are told as 3 MB: a megabyte is a million bytes here, and a part of one is
    // rounded up.
    std::ofstream(leftover / "TextDecoder.mlmodelc" / "weights.safetensors") << std::string(2'500'000, 'w');
    int changes = 0;
    QObject::connect(store.get(), &ModelManager::changed, [&] { ++changes; });
    const std::string said = captureStdout([&] { store->refreshAvailableModels(); });
    // The size appears twice, first as the total and then for the folder. With a single leftover
    // both are the same.
    const std::string notice = "Reste früherer Installationen ließen sich nicht löschen und belegen 3 MB: „" +
                               leftover.string() +
                               "“ (3 MB). Bitte von Hand löschen (sie gehören vielleicht einem anderen Benutzer).";
    EXPECT_EQ(store->leftoverNotice(), notice);
    EXPECT_NE(said.find(notice), std::string::npos) << said;
    // The refresh that finds the leftover signals once, and the one that finds it gone signals
    // once more, so a list on screen can follow both ways.
    EXPECT_EQ(changes, 1);
    fs::remove_all(leftover);
    store->refreshAvailableModels();
    EXPECT_EQ(store->leftoverNotice(), "");
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(store->isModelAvailable(WhisperModel::base));
}

// Another user's leftovers are told with their true size where every part of them can be read, and
// as unreadable where a part is closed to the user who looks, never with the size of what could be
// seen. The notice is made as an unprivileged user (root reads everything).
TEST_F(ModelManagerTest, AnotherUsersLeftoversAreToldWithTheirTrueSizeOrAsUnreadable) {
    // Only root can take on another user's identity in the child below, and only root still reads
    // the folders that are closed to that user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs a folder of another user: root";
    constexpr auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    // QTemporaryDir makes its folder accessible to its owner alone. Left so, the other user could
    // not get down to the leftover, and even the first case would be unreadable.
    fs::permissions(dir.path().toStdString(), open);
    const fs::path leftover = folder / ".leftover-openai_whisper-base";
    // 35.2 MB in two files (sparse: their size without the disk space).
    for (const auto& [model, bytes] :
         {std::pair{"TextDecoder.mlmodelc", 20'000'000}, {"AudioEncoder.mlmodelc", 15'200'000}}) {
        fs::create_directories(leftover / model);
        // resize_file needs an existing file, so an empty one is made first and then stretched.
        std::ofstream(leftover / model / "weights.safetensors").close();
        fs::resize_file(leftover / model / "weights.safetensors", bytes);
    }
    // Changing the user cannot be undone for the process, so a forked child does it and sends the
    // notice back through a pipe while the test itself stays root. Problems come back as text in
    // place of the notice, so the comparison fails and shows them.
    const auto noticeAsAnotherUser = [&]() -> std::string {
        int out[2];
        if (::pipe(out) != 0) return "no pipe";
        const pid_t child = ::fork();
        if (child < 0) return "no child";
        if (child == 0) {
            ::close(out[0]);
            // The group goes first: once the user is no longer root, setgid would be refused. The
            // child leaves by _exit, so it runs none of the exit handlers and flushes none of the
            // buffers it inherited from the test.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            const std::string notice = leftoversText(dz::storeLeftovers(folder));
            ::_exit(::write(out[1], notice.data(), notice.size()) == ssize_t(notice.size()) ? 0 : 4);
        }
        ::close(out[1]);
        std::string notice;
        char block[4096];
        // Ends when the last writing end is closed, which is why the parent closed its own before.
        // Reading comes ahead of waitpid so that the child can never be stuck on a full pipe.
        for (ssize_t got; (got = ::read(out[0], block, sizeof block)) > 0;)
            notice.append(block, std::size_t(got));
        ::close(out[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        // The raw wait status is shown, not the exit code: on Linux an exit with 3 appears as 768.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? notice
                                                             : "the child failed: " + std::to_string(status);
    };
    const std::string prefix = "Reste früherer Installationen ließen sich nicht löschen";
    const std::string where = ": „" + leftover.string() + "“ (";
    const std::string suffix = "). Bitte von Hand löschen (sie gehören vielleicht einem anderen Benutzer).";
    // 20,000,000 and 15,200,000 bytes make 35.2 MB, told as 36. Rounding to the nearest would give
    // 35, so this pins down rounding up.
    const std::string whole = prefix + " und belegen 36 MB" + where + "36 MB" + suffix;
    struct Case {
        const char* name;
        // An empty path closes nothing.
        fs::path closed; // to all but its owner
        std::string notice;
    };
    // Where any part is closed, the total drops out of the sentence and the folder's size is
    // replaced by words. In the second case the encoder's 15.2 MB can still be read, but a partial
    // sum must not be told.
    const Case cases[] = {
        {"every part readable", {}, whole},
        {"one folder of it closed", leftover / "TextDecoder.mlmodelc",
         prefix + where + "Größe nicht lesbar" + suffix},
        {"all of it closed", leftover, prefix + where + "Größe nicht lesbar" + suffix},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.closed.empty()) fs::permissions(c.closed, fs::perms::owner_all);
        EXPECT_EQ(noticeAsAnotherUser(), c.notice);
        // Its owner reads all of it.
        EXPECT_EQ(leftoversText(dz::storeLeftovers(folder)), whole);
        // Opened again so that the next case has only its own folder closed.
        if (!c.closed.empty()) fs::permissions(c.closed, open);
    }
}

TEST_F(ModelManagerTest, SuccessfulDownloadPublishesProgressAndPostsOnce) {
    auto store = make();
    int posts = 0;
    auto token = center.addObserver(Notifications::modelDownloadCompleted, [&] { ++posts; });
    std::string out = captureStdout([&] { waitFor(store->downloadModel(WhisperModel::tiny)); });
    EXPECT_EQ(provider->downloadRequests, std::vector<std::string>{"openai_whisper-tiny"});
    // The whole output is compared, so a further line, or one in another order, fails the test.
    EXPECT_EQ(
        out,
        "[Parlandio] Starting download of model: openai_whisper-tiny\n[Parlandio] Model downloaded to: " +
            (folder / "openai_whisper-tiny").string() + "\n");
    EXPECT_DOUBLE_EQ(store->downloadProgress(), 1.0);
    EXPECT_FALSE(store->isDownloading());
    EXPECT_FALSE(store->currentlyDownloadingModel().has_value());
    EXPECT_TRUE(store->isModelAvailable(WhisperModel::tiny));
    QCoreApplication::processEvents(); // late progress reports must not move the bar back
    EXPECT_DOUBLE_EQ(store->downloadProgress(), 1.0);
    EXPECT_EQ(posts, 1);
}

TEST_F(ModelManagerTest, FailedDownloadKeepsProgressAndPostsNothing) {
    auto store = make();
    provider->downloadError = "Model not found";
    // The gate holds the installation back, so the checks in the middle meet a download that is
    // surely still running.
    provider->downloadGate = std::make_shared<Gate>();
    int posts = 0;
    auto token = center.addObserver(Notifications::modelDownloadCompleted, [&] { ++posts; });
    std::string out = captureStdout([&] {
        auto download = store->downloadModel(WhisperModel::base);
        // True as soon as the call returns, before any event is processed. This is what lets the
        // second request be refused.
        EXPECT_TRUE(store->isDownloading());
        EXPECT_EQ(store->currentlyDownloadingModel(), WhisperModel::base);
        // The dropped request still finishes, so waiting for it does not hang. That it never
        // reached the provider shows in the single request counted below.
        waitFor(store->downloadModel(WhisperModel::small)); // dropped while one runs
        QCoreApplication::processEvents();
        // Must come before the wait for the download, which could not end behind a closed gate.
        provider->downloadGate->open();
        waitFor(download);
    });
    EXPECT_EQ(provider->downloadRequests.size(), 1u);
    EXPECT_NE(out.find("[Parlandio] Download failed: Model not found\n"), std::string::npos);
    // The user's text only points to the log, and the provider's own reason stands there.
    EXPECT_EQ(store->downloadError(), "Download von „Base“ fehlgeschlagen. Einzelheiten stehen im Protokoll.");
    EXPECT_FALSE(store->isDownloading());
    // The bar stays at the last report, neither reset to 0 nor moved to 1.
    EXPECT_DOUBLE_EQ(store->downloadProgress(), 0.5);
    EXPECT_EQ(posts, 0);
    EXPECT_FALSE(store->isModelAvailable(WhisperModel::base));
}

// The conversion after the download has its own progress; a cancel ends the installation with
// nothing installed and no error to show.
TEST_F(ModelManagerTest, TheConversionReportsItsOwnProgressAndACancelLeavesNoErrorBehind) {
    auto store = make();
    provider->downloadGate = std::make_shared<Gate>();
    int posts = 0;
    auto token = center.addObserver(Notifications::modelDownloadCompleted, [&] { ++posts; });
    const std::string out = captureStdout([&] {
        auto download = store->downloadModel(WhisperModel::tiny);
        // Waits up to 5000 times 2 ms, about ten seconds, for the half-way report. Events are
        // processed in each round because waiting alone would not deliver what is queued for this
        // thread.
        for (int i = 0; i < 5000 && store->downloadProgress() != 0.5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            QCoreApplication::processEvents();
        }
        ASSERT_EQ(store->downloadProgress(), 0.5);
        EXPECT_FALSE(store->isConverting());
        // Cancelled while the gate is still closed, so the installation cannot finish before the
        // request to stop is made.
        store->cancelDownload();
        provider->downloadGate->open();
        waitFor(download);
    });
    EXPECT_NE(out.find("[Parlandio] Download cancelled: openai_whisper-tiny\n"), std::string::npos) << out;
    EXPECT_FALSE(store->downloadError());
    EXPECT_FALSE(store->isDownloading());
    EXPECT_FALSE(store->isModelAvailable(WhisperModel::tiny));
    EXPECT_EQ(posts, 0);

    // The next try goes through, the conversion's report coming after the download's.
    std::vector<std::pair<bool, double>> seen;
    // Connected only now, so the list holds the second try alone. Each entry pairs the phase with
    // that phase's own progress, and signals after the end are left out.
    QObject::connect(store.get(), &ModelManager::changed, [&] {
        if (store->isDownloading())
            seen.emplace_back(store->isConverting(), store->isConverting() ? store->conversionProgress()
                                                                           : store->downloadProgress());
    });
    provider->downloadGate.reset();
    captureStdout([&] { waitFor(store->downloadModel(WhisperModel::tiny)); });
    EXPECT_TRUE(store->isModelAvailable(WhisperModel::tiny));
    // 0.5 is exact as a double, so finding the pair by equality is sound.
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(true, 0.5)), seen.end());
    // One post for both tries together: the cancelled one added none.
    EXPECT_EQ(posts, 1);
}

// What a download cut by quitting leaves on disk, file by file: some files done and recorded, one
// partial, others not yet begun. None of it counts as installed, for the store and the pipeline alike.
TEST_F(ModelManagerTest, ADownloadThatDidNotFinishIsNotInstalled) {
    const fs::path variant = folder / "openai_whisper-small";
    const fs::path records = folder / ".cache/modelhub/download/openai_whisper-small";
    ModelTools::writePlaceholderVariant(variant);
    // Records mirror the variant's tree with ".metadata" added: "AudioEncoder.mlmodelc/model.json"
    // gets its record at "AudioEncoder.mlmodelc/model.json.metadata" under the records folder. The
    // folders between are made first, as a stream does not create them.
    auto record = [&](const std::string& file) {
        fs::create_directories((records / file).parent_path());
        std::ofstream(records / (file + ".metadata"))
            << "0123456789abcdef0123456789abcdef01234567\netag\n1.0\n";
    };
    for (const char* file : {"MelSpectrogram.mlmodelc/model.json", "AudioEncoder.mlmodelc/model.json",
                             "TextDecoder.mlmodelc/model.json"})
        record(file);
    // The weights exist under their final name but have no record, and a partial file lies among
    // the records.
    std::ofstream(variant / "TextDecoder.mlmodelc/weights.safetensors") << "half of it";
    std::ofstream(records / "TextDecoder.mlmodelc/weights.safetensors.abc.incomplete") << "half of it";
    auto store = make();
    EXPECT_FALSE(store->isModelAvailable(WhisperModel::small));
    EXPECT_FALSE(dz::findLocalVariantFolder(folder, "openai_whisper-small"));

    // The transfer ends and the download lists the folder: now it counts.
    fs::remove(records / "TextDecoder.mlmodelc/weights.safetensors.abc.incomplete");
    record("TextDecoder.mlmodelc/weights.safetensors");
    // The list is written last, when the partial file is gone and the weights have their record.
    dz::recordCompleteDownload(variant);
    store->refreshAvailableModels();
    EXPECT_TRUE(store->isModelAvailable(WhisperModel::small));
    EXPECT_EQ(dz::findLocalVariantFolder(folder, "openai_whisper-small"), variant);

    // A listed file that is gone, or one without its record, undoes it.
    fs::rename(variant / "TextDecoder.mlmodelc/weights.safetensors", folder / "aside");
    // The file is set aside, not deleted. Once moved back it counts again without a new list, so
    // each scan holds the list against what is on disk.
    store->refreshAvailableModels();
    EXPECT_FALSE(store->isModelAvailable(WhisperModel::small));
    fs::rename(folder / "aside", variant / "TextDecoder.mlmodelc/weights.safetensors");
    store->refreshAvailableModels();
    EXPECT_TRUE(store->isModelAvailable(WhisperModel::small));
    // The model file itself stays; its missing record alone is enough to refuse the variant.
    fs::remove(records / "AudioEncoder.mlmodelc/model.json.metadata");
    store->refreshAvailableModels();
    EXPECT_FALSE(store->isModelAvailable(WhisperModel::small));

    // A new download of the variant takes the list away first; deleting does too.
    record("AudioEncoder.mlmodelc/model.json");
    store->refreshAvailableModels();
    // Asserted so that the refusal below can only come from the list being taken away, with files
    // and records all in place.
    ASSERT_TRUE(store->isModelAvailable(WhisperModel::small));
    dz::forgetCompleteDownload(variant);
    store->refreshAvailableModels();
    EXPECT_FALSE(store->isModelAvailable(WhisperModel::small));
}

// A download from the hub whose list of finished files cannot be written: the store names the
// failure and posts nothing, rather than announce a model that will not count as installed.
TEST_F(ModelManagerTest, AFileListThatCannotBeWrittenFailsTheDownload) {
    // Installs as the fake does, then puts the obstacle in place and tries to write the list. The
    // failure leaves install() as an exception, the way a provider reports it to the store.
    // blockList must be set before the download starts, as calling an empty std::function throws.
    struct HubProvider : FakeProvider {
        std::function<void()> blockList;
        fs::path install(const std::string& variant, const fs::path& store,
                         std::function<void(ModelInstallPhase, double)> progress,
                         std::stop_token stop) override {
            const fs::path variantFolder = FakeProvider::install(variant, store, progress, stop);
            // Hub downloads leave their records beside the folder; a list is then required.
            fs::create_directories(variantFolder.parent_path() / ".cache/modelhub/download" / variant);
            blockList();
            dz::recordCompleteDownload(variantFolder);
            return variantFolder;
        }
    };
    const fs::path lists = folder / ".cache/duduvizize";
    const fs::path list = lists / "openai_whisper-tiny.files";
    const struct {
        const char* name;
        std::function<void()> block;
    } cases[] = {
        {"a full disk",
         [&] {
             fs::create_directories(lists);
             // The list is first written under a ".tmp" name. /dev/full can be opened, but writing
             // to it fails for lack of space, so the link acts as a full disk for this one file.
             fs::create_symlink("/dev/full", list.string() + ".tmp");
         }},
        {"a folder where the list goes", [&] { fs::create_directories(list / "in-the-way"); }},
        {"a file where the list's folder goes",
         [&] {
             fs::create_directories(lists.parent_path());
             std::ofstream(lists) << "not a folder";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Clears the obstacle of the case before. remove_all takes away a symbolic link itself and
        // does not follow it to /dev/full.
        fs::remove_all(folder, ignored);
        auto hub = std::make_shared<HubProvider>();
        hub->downloadRoot = folder;
        hub->blockList = c.block;
        // Replaced before make(), which hands this member to the store.
        provider = hub;
        auto store = make();
        int posts = 0;
        auto token = center.addObserver(Notifications::modelDownloadCompleted, [&] { ++posts; });
        const std::string out = captureStdout([&] { waitFor(store->downloadModel(WhisperModel::tiny)); });
        EXPECT_EQ(out.find("Model downloaded to"), std::string::npos) << out;
        EXPECT_NE(out.find("[Parlandio] Download failed: The finished download of openai_whisper-tiny could "
                           "not be recorded"),
                  std::string::npos)
            << out;
        EXPECT_EQ(store->downloadError(), "Download von „Tiny“ fehlgeschlagen. Einzelheiten stehen im Protokoll.");
        EXPECT_EQ(posts, 0);
        EXPECT_FALSE(store->isDownloading());
        // The fake's model files are there, but the records folder marks them as a hub download,
        // and such a download does not count without its list.
        EXPECT_FALSE(store->isModelAvailable(WhisperModel::tiny));
    }
}

// A download that reports success but leaves no complete model is a failure as well.
TEST_F(ModelManagerTest, ADownloadLeavingNoCompleteModelIsNotAnnounced) {
    // The provider installs outside the places the store scans and still reports success, so the
    // store must look for itself before it announces anything.
    provider->downloadRoot = folder / "elsewhere";
    auto store = make();
    int posts = 0;
    auto token = center.addObserver(Notifications::modelDownloadCompleted, [&] { ++posts; });
    const std::string out = captureStdout([&] { waitFor(store->downloadModel(WhisperModel::tiny)); });
    EXPECT_EQ(out.find("Model downloaded to"), std::string::npos) << out;
    // Asserted because the next check dereferences the optional.
    ASSERT_TRUE(store->downloadError().has_value());
    // The text names the folder under the provider's root, where the download went, and not the
    // place in the store where the model was expected.
    EXPECT_EQ(*store->downloadError(), "Download von „Tiny“ fehlgeschlagen: Danach liegt in " +
                                           (folder / "elsewhere" / "openai_whisper-tiny").string() +
                                           " kein vollständiges Modell.");
    EXPECT_NE(out.find("does not hold the complete model"), std::string::npos) << out;
    EXPECT_EQ(posts, 0);
}

} // namespace
