// Loading tokenizers from folders of generated files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "Support.h"
#include "TokenizerTools/WhisperTokenizerFixture.h"
#include "Tokenizers/AutoTokenizer.h"
#include "Tokenizers/TokenizerError.h"

using namespace Tokenizers;
using TokenizerTesting::errorMessage;
namespace fs = std::filesystem;

namespace {

// Owns a folder for the length of a scope. The process id and a counter form the name, so test
// processes running side by side and several folders within one test do not collide: process 42
// gets tokenizer-test-42-0, then tokenizer-test-42-1.
class TemporaryFolder {
public:
    TemporaryFolder()
        : path_(fs::temp_directory_path() /
                ("tokenizer-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
        fs::create_directories(path_);
    }
    // Deletes the folder with all its content, so paths taken from it are of no use after the
    // object's scope ends.
    ~TemporaryFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    // Replaces a file of the same name. The unnamed stream closes at the end of the statement, so
    // the content is complete on disk before a tokenizer is loaded; binary mode keeps the bytes as
    // given.
    void write(const std::string& name, const std::string& content) const {
        std::ofstream(path_ / name, std::ios::binary) << content;
    }

private:
    // Shared by all instances in the process; a new folder takes the current number and moves it
    // on.
    static inline int counter_ = 0;
    fs::path path_;
};

// A client that never goes to the network; folders are read directly.
Hub::HubApi offlineHub(const fs::path& base) {
    // The endpoint is on the loopback interface, so even a request made by mistake would not leave
    // the machine.
    return Hub::HubApi(base, std::string(), "http://127.0.0.1:1", false, true);
}

} // namespace

TEST(AutoTokenizerFolder, LoadsTheWhisperShapedFiles) {
    TemporaryFolder folder;
    TokenizerTools::writeWhisperTokenizer(folder.path());
    const auto tokenizer = AutoTokenizer::from(folder.path(), offlineHub(folder.path()), true);
    const std::string sentence = "Wir treffen uns um halb acht am Bahnhof.";
    EXPECT_EQ(tokenizer->decode(tokenizer->encode(sentence, false)), sentence);
    EXPECT_EQ(tokenizer->convertTokenToId("<|de|>"), 50261);
}

// The class name given here would select the Llama tokenizer in the repository entry point; the
// failed cast shows that this one builds another class.
TEST(AutoTokenizerFolder, FolderEntryPointDoesNotConsultTheClassTable) {
    TemporaryFolder folder;
    folder.write("tokenizer_config.json", R"({"tokenizer_class":"LlamaTokenizerFast"})");
    folder.write("tokenizer.json", R"({"model":{"vocab":{"a":0},"merges":[]}})");
    const auto tokenizer = AutoTokenizer::from(folder.path(), offlineHub(folder.path()), true);
    EXPECT_EQ(dynamic_cast<const LlamaPreTrainedTokenizer*>(tokenizer.get()), nullptr);
}

TEST(AutoTokenizerFolder, MissingAndBrokenFiles) {
    // Each folder in this test lacks or spoils one thing, so the error can be put down to it.
    TemporaryFolder noConfig;
    noConfig.write("tokenizer.json", R"({"model":{"vocab":{"a":0},"merges":[]}})");
    EXPECT_EQ(errorMessage([&] { AutoTokenizer::from(noConfig.path(), offlineHub(noConfig.path()), true); }),
              "Tokenizer configuration is missing.");

    TemporaryFolder noData;
    noData.write("tokenizer_config.json", R"({"tokenizer_class":"GPT2Tokenizer"})");
    EXPECT_EQ(errorMessage([&] { AutoTokenizer::from(noData.path(), offlineHub(noData.path()), true); }),
              "Required configuration file missing: tokenizer.json");

    TemporaryFolder broken;
    broken.write("tokenizer_config.json", R"({"tokenizer_class":"GPT2Tokenizer"})");
    // The JSON breaks off after the colon. The parser's wording is not pinned, only that an error
    // comes out.
    broken.write("tokenizer.json", R"({"model":)");
    EXPECT_NE(errorMessage([&] { AutoTokenizer::from(broken.path(), offlineHub(broken.path()), true); }),
              "<no error>");

    TemporaryFolder badModel;
    badModel.write("tokenizer_config.json", R"({"tokenizer_class":"GPT2Tokenizer"})");
    // This file is well-formed JSON, so it gets past parsing and fails when the BPE model is
    // built.
    badModel.write("tokenizer.json", R"({"model":{"vocab":{"a":0}}})");
    EXPECT_EQ(errorMessage([&] { AutoTokenizer::from(badModel.path(), offlineHub(badModel.path()), true); }),
              "BPETokenizer requires merges");
}

// A file that cannot serve names itself and says why; a giant one is refused before it is read.
TEST(AutoTokenizerFolder, UnreadableAndGiantFilesNameThemselves) {
    // prepare gets the path of a tokenizer.json that does not exist yet and puts something
    // unusable there; expected is a fragment of the message, not the whole.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        std::string expected;
    };
    const Case cases[] = {
        {"folder in the file's place", [](const fs::path& tokenizer) { fs::create_directory(tokenizer); },
         "a folder stands where the file should be"},
        {"2 GB sparse file",
         [](const fs::path& tokenizer) {
             // The file must exist before it can be resized, and the stream is closed by the end
             // of this statement.
             std::ofstream(tokenizer, std::ios::binary) << "{";
             // 2 << 30 is 2,147,483,648 bytes, 16 times the limit of 128 MiB. The cast comes
             // before the shift because the result does not fit a 32-bit int.
             fs::resize_file(tokenizer, std::uintmax_t(2) << 30);
         },
         "more than the 128 MiB a configuration file may have"},
    };
    for (const auto& c : cases) {
        // A new folder per case keeps one case's tokenizer.json from standing in the way of the
        // next.
        TemporaryFolder folder;
        folder.write("tokenizer_config.json", R"({"tokenizer_class":"GPT2Tokenizer"})");
        const fs::path tokenizer = folder.path() / "tokenizer.json";
        c.prepare(tokenizer);
        const std::string message =
            errorMessage([&] { AutoTokenizer::from(folder.path(), offlineHub(folder.path()), true); });
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
        EXPECT_NE(message.find(tokenizer.string()), std::string::npos) << c.name << ": " << message;
        // Such wording would blame the content, although the file itself is the trouble.
        EXPECT_EQ(message.find("empty data"), std::string::npos) << c.name << ": " << message;
    }
}
