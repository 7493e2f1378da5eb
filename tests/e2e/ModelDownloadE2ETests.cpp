// A model as a new user gets it: the loopback model hub serves a small real speech model in the
// public checkpoint layout where the public tiny checkpoint lives ("openai/whisper-tiny"); the
// application's store lists what it costs, downloads it, converts it on the machine and installs
// it; the real binary loads it and a spoken English phrase comes back as its words.
#include "E2eDesktop.h"

#include "DesktopTestTools/Desktop.h"
#include "DesktopTestTools/EventLoop.h"
#include "Services/DuduvizIzePipeline.h"
#include "Services/ModelManager.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>

#include <filesystem>
#include <fstream>

using namespace ParlandioTest;
namespace fs = std::filesystem;

namespace {

const fs::path fixture = fs::path(PARLANDIO_FIXTURES_DIR) / "models" / "tiny-speech-en";
// Words the fixture model knows, said by a voice of the kind it learnt from.
constexpr const char* phrase = "blue book four";
const QStringList voice = {"-v", "en-gb-x-gbclan+john", "-s", "198", "-p", "65", "-g", "8"};

struct World : E2eWorld {
    std::uint64_t servedBytes = 0;

    World() : E2eWorld({"xdotool", "espeak-ng", "sox"}) {
        if (!problem.empty()) return;
        if (!fs::is_regular_file(fixture / "model.safetensors")) {
            problem = "the fixture model is missing: " + (fixture / "model.safetensors").string();
            return;
        }
        const fs::path repository = hubRoot() / "models" / "openai" / "whisper-tiny";
        fs::create_directories(repository);
        for (const auto& entry : fs::directory_iterator(fixture)) {
            if (entry.path().extension() == ".md") continue;
            fs::copy_file(entry.path(), repository / entry.path().filename());
            servedBytes += fs::file_size(entry.path());
        }
        // Weights of a format the converter does not read are not fetched.
        std::ofstream(repository / "pytorch_model.bin") << std::string(1 << 20, 'x');
        hub = startModelHub(hubRoot());
        QFile settings(home + "/.config/Parlandio/Parlandio.conf");
        if (!settings.open(QIODevice::WriteOnly)) problem = "cannot write the settings";
        settings.write("[General]\nhasCompletedOnboarding=true\nselectedModel=openai_whisper-tiny\n"
                       "selectedLanguage=en\n");
    }
};

World* world = nullptr;
[[maybe_unused]] auto* environment = ::testing::AddGlobalTestEnvironment(new WorldEnvironment<World>(world));

class ModelDownloadE2E : public DesktopE2E {
protected:
    void SetUp() override {
        ASSERT_NE(world, nullptr) << "the test world was not set up";
        desktop = world;
        if (!world->problem.empty()) PARLANDIO_SKIP_OR_FAIL(world->problem);
    }
};

TEST_F(ModelDownloadE2E, TheListInstallsThePublicCheckpointAndADictationSaysItsWords) {
    const auto speech = spokenPhrase(phrase, voice);
    if (speech.empty()) PARLANDIO_SKIP_OR_FAIL("espeak-ng or sox gave no speech");

    Parlandio::ModelManager store(std::make_shared<Parlandio::DuduvizIzePipelineProvider>());
    EXPECT_FALSE(store.isModelAvailable(Parlandio::WhisperModel::tiny));

    // What the list shows: the download as the hub lists it, the size once converted.
    {
        auto sizes = store.refreshModelSizes();
        ASSERT_TRUE(waitUntil([&] { return store.modelSizes().count("openai_whisper-tiny") == 1; }, 30000));
    }
    const Parlandio::ModelSize size = store.modelSizes().at("openai_whisper-tiny");
    EXPECT_EQ(size.downloadBytes, world->servedBytes);
    ASSERT_TRUE(size.diskBytes);
    EXPECT_GT(*size.diskBytes, 1'000'000u);

    bool converted = false;
    QObject::connect(&store, &Parlandio::ModelManager::changed, [&] { converted |= store.isConverting(); });
    auto download = store.downloadModel(Parlandio::WhisperModel::tiny);
    ASSERT_TRUE(waitUntil([&] { return !store.isDownloading(); }, 60000));
    ASSERT_TRUE(store.isModelAvailable(Parlandio::WhisperModel::tiny)) << store.downloadError().value_or("");
    EXPECT_TRUE(converted);
    EXPECT_EQ(store.downloadProgress(), 1.0);
    const fs::path documents = fs::path(world->home.toStdString()) / "Documents" / "modelhub";
    EXPECT_EQ(store.modelFolder(), documents / "converted");
    // The weights left the hub cache once converted; nothing but the needed files was fetched.
    EXPECT_FALSE(fs::exists(documents / "models/openai/whisper-tiny/model.safetensors"));
    for (const auto& request : world->hub->requests())
        EXPECT_EQ(request.target.find("pytorch_model.bin"), std::string::npos) << request.target;

    // The application loads the installed model without the hub and hears the words.
    world->hub->clearLog();
    startApplication(world->applicationEnvironment());
    startTarget(world->root + "/target.txt");
    dictate(speech);
    EXPECT_TRUE(waitUntil([&] { return targetText().toLower().contains(phrase); }, 10000))
        << targetText().toStdString() << "\n"
        << output().toStdString();
    EXPECT_TRUE(world->hub->requests().empty()) << world->hub->requests().front().target;
}

} // namespace
