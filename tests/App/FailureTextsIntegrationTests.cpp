// What a person reads when something fails. Each failure comes from the real code (the model store's
// installation against a loopback hub or none, the recorder, the pipeline's model loading); the
// sentence is the one the settings, the setup, the menu and the notification show. It is German,
// names the cause once, and repeats no word of the library's English account, which goes to the log.

#include "Fakes.h"

#include "AudioTestTools/FakeCaptureSource.h"
#include "DuduvizIze/Core/CheckpointInstall.h"
#include "Hub/HubApi.h"
#include "Hub/HubTestEnvironment.h"
#include "ModelTools/TestModelGenerator.h"
#include "Services/Async.h"
#include "Services/AudioRecorder.h"
#include "Services/DuduvizIzePipeline.h"
#include "Services/FailureTexts.h"
#include "Services/ModelManager.h"
#include "Services/WhisperService.h"
#include "TestSupport/SkipOrFail.h"
#include "TestSupport/SmallDisk.h"
#include "TokenizerTools/WhisperTokenizerFixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

using namespace Parlandio;
using namespace ParlandioTest;
namespace fs = std::filesystem;

namespace {

// The words of three letters or more in `text`, lower-cased.
std::set<std::string> wordsOf(std::string text) {
    std::set<std::string> words;
    std::string word;
    text += ' ';
    for (unsigned char c : text) {
        if (std::isalpha(c)) {
            word += char(std::tolower(c));
            continue;
        }
        if (word.size() >= 3) words.insert(word);
        word.clear();
    }
    return words;
}

// The words of the English account that the sentence repeats; the names both carry (a host, a
// folder, a file) are taken out of both first, and so is "Download", which German uses as it is.
std::vector<std::string> englishWordsIn(std::string sentence, std::string english,
                                        std::vector<std::string> names) {
    // The model's internal names are no English either, but the sentence must not carry them.
    for (const char* internal : {"openai_whisper-", "openai/whisper-"})
        EXPECT_EQ(sentence.find(internal), std::string::npos) << sentence;
    for (const char* size : {"tiny", "base", "small"})
        for (const char* internal : {"openai_whisper-", "openai/whisper-"})
            names.push_back(internal + std::string(size));
    for (const auto& name : names) {
        for (std::string* text : {&sentence, &english})
            for (auto at = text->find(name); !name.empty() && at != std::string::npos; at = text->find(name))
                text->erase(at, name.size());
    }
    const std::set<std::string> german = wordsOf(sentence);
    std::vector<std::string> repeated;
    for (const auto& word : wordsOf(english))
        if (german.count(word) && word != "download") repeated.push_back(word);
    return repeated;
}

void writeCheckpoint(const fs::path& folder) {
    ModelTools::TestModelOptions options;
    options.audioLayers = options.textLayers = 1;
    options.alignmentHeads = {{0, 1}};
    ModelTools::writeTestCheckpoint(folder, options);
    TokenizerTools::writeWhisperTokenizer(folder);
}

class FailureTexts : public ::testing::Test {
protected:
    void SetUp() override { ensureApplication(); }

    // The store's download of `model` against `endpoint`: the library's English (from the same
    // installation, as the log has it) and the sentence the settings and the setup show.
    std::pair<std::string, std::string> download(WhisperModel model, const std::string& endpoint) {
        HubTest::ScopedEnvironment hubEndpoint("HUB_ENDPOINT", endpoint);
        auto provider = std::make_shared<DuduvizIzePipelineProvider>();
        std::string english;
        try {
            provider->install(std::string(rawValue(model)), store, {}, {});
            ADD_FAILURE() << "installed";
        } catch (const std::exception& error) {
            english = error.what();
        }
        NotificationCenter center;
        ModelManager models(provider, store, center);
        captureStdout([&] { waitFor(models.downloadModel(model)); });
        return {english, models.downloadError().value_or("(no error)")};
    }

    HubTest::HubEnvironment hub;
    fs::path store = ModelManager::defaultModelFolder();
};

struct Case {
    const char* failure;
    std::function<std::pair<std::string, std::string>()> happen; // English, German
    std::string shown;
    std::vector<std::string> names; // what both may name
};

void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        const auto [english, german] = c.happen();
        EXPECT_EQ(german, c.shown) << "English: " << english;
        EXPECT_FALSE(english.empty());
        const auto repeated = englishWordsIn(german, english, c.names);
        EXPECT_TRUE(repeated.empty()) << "repeats \"" << (repeated.empty() ? "" : repeated.front())
                                      << "\" of: " << english;
    }
}

TEST_F(FailureTexts, EachFailureIsOneGermanSentenceWithoutTheLibrarysEnglish) {
    const std::string host = hub.server().endpoint().substr(hub.server().endpoint().find("://") + 3);
    writeCheckpoint(hub.served("openai/whisper-tiny"));

    // A model that does not load: its encoder's description is damaged.
    const fs::path installed = [&] {
        HubTest::ScopedEnvironment hubEndpoint("HUB_ENDPOINT", hub.server().endpoint());
        return DuduvizIzePipelineProvider().install("openai_whisper-tiny", store, {}, {});
    }();
    std::ofstream(installed / "AudioEncoder.mlmodelc" / "model.json") << "{\"kind\": ";

    check({
        {"hub unreachable", [&] { return download(WhisperModel::base, "http://127.0.0.1:1"); },
         "Download von „Base“ fehlgeschlagen: Der Modellserver 127.0.0.1:1 ist nicht erreichbar.",
         {"127.0.0.1:1"}},
        {"repository missing", [&] { return download(WhisperModel::small, hub.server().endpoint()); },
         "Download von „Small“ fehlgeschlagen: Der Modellserver " + host + " führt dieses Modell nicht.",
         {host}},
        {"checkpoint refused",
         [&] {
             const fs::path served = hub.served("openai/whisper-base");
             writeCheckpoint(served);
             std::ofstream(served / "config.json", std::ios::trunc) << "{,}";
             return download(WhisperModel::base, hub.server().endpoint());
         },
         "„Base“ konnte nicht umgewandelt werden: Die Datei „config.json“ der Vorlage auf dem Modellserver "
         "ist fehlerhaft.",
         {"config.json"}},
        {"no microphone",
         [] {
             auto source = std::make_shared<FakeCaptureSource>();
             source->format = {0, 0}; // the sound server has no input
             AudioRecorder recorder(source);
             try {
                 recorder.startRecording();
             } catch (const std::exception& error) {
                 return std::pair<std::string, std::string>(error.what(), recordingFailureText(error));
             }
             return std::pair<std::string, std::string>();
         },
         "Aufnahme konnte nicht gestartet werden: Kein Mikrofon gefunden.",
         {}},
        {"model that does not load",
         [&] {
             // Found when the pipeline is made, or at the latest when its first transcription loads
             // the model's parts.
             try {
                 DuduvizIzePipelineProvider()
                     .makePipeline(WhisperService::pipelineConfig("openai_whisper-tiny"))
                     ->transcribe(std::vector<float>(16000), WhisperService::decodingOptions(SupportedLanguage::de));
             } catch (const std::exception& error) {
                 return std::pair<std::string, std::string>(
                     error.what(), transcriptionFailureText(error, WhisperModel::tiny));
             }
             return std::pair<std::string, std::string>();
         },
         "Modell „Tiny“ konnte nicht geladen werden: Die Datei „AudioEncoder.mlmodelc/model.json“ ist "
         "beschädigt. Bitte das Modell in den Einstellungen löschen und neu herunterladen.",
         {"AudioEncoder.mlmodelc/model.json", installed.string()}},
    });
}

// The store on a small file system of its own: the space is checked before anything is fetched.
TEST_F(FailureTexts, ADiskTooSmallNamesTheSpaceNeededAndFree) {
    writeCheckpoint(hub.served("openai/whisper-tiny"));
    ParlandioTest::SmallDisk disk;
    if (const std::string why = disk.mount(store, 4u << 20); !why.empty()) PARLANDIO_SKIP_OR_FAIL(why);
    const fs::path base = Hub::HubApi::defaultDownloadBase();
    std::string needed, free;
    // What is needed rounded up, what is free rounded down.
    try {
        dz::installFromCheckpoint("openai_whisper-tiny", store, std::nullopt, std::nullopt,
                                  hub.server().endpoint(), {});
    } catch (const dz::CheckpointInstallError& error) {
        ASSERT_EQ(error.failure(), dz::InstallFailureKind::diskShort) << error.what();
        EXPECT_EQ(error.details().folder, store);
        ASSERT_TRUE(error.details().neededBytes);
        EXPECT_LT(error.details().availableBytes, *error.details().neededBytes);
        EXPECT_LE(error.details().availableBytes, 4u << 20);
        needed = std::to_string((*error.details().neededBytes + 999'999) / 1'000'000) + " MB";
        free = std::to_string(error.details().availableBytes / 1'000'000) + " MB";
    }
    ASSERT_FALSE(needed.empty());
    check({{"disk short",
            [&] { return download(WhisperModel::tiny, hub.server().endpoint()); },
            "„Tiny“ kann nicht installiert werden: Nicht genug freier Speicherplatz in " + store.string() +
                ". Nötig sind " + needed + ", frei sind nur " + free + ".",
            {store.string(), base.string()}}});
}

} // namespace
