// Configuration loading from a model folder and from a repository through a snapshot, and the
// static shortcuts on the shared client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "Hub/HubStatic.h"
#include "Hub/HubTestEnvironment.h"
#include "Hub/LanguageModelConfigurationFromHub.h"

namespace fs = std::filesystem;
using namespace HubTest;
using Hub::Config;
using Hub::HubClientError;
using Hub::HubClientErrorKind;
using Hub::LanguageModelConfigurationFromHub;

namespace {

// Without a tokenizer.json the accessors for tokenizer data and tokenizer configuration both fail,
// so tests about the other files write this small document first. Its model type "BPE" is what a
// test reads back to see that the content arrived.
const std::string tokenizerJson = R"({"version":"1.0","model":{"type":"BPE","vocab":{"a":0}}})";

// Googletest builds a new fixture for each test, so a test starts with an empty folder of its own.
// The order matters within a test: write() puts files in place first, and load() then builds an
// object over them.
class FolderConfigurationTest : public ::testing::Test {
public:
    void write(const std::string& name, const std::string& text) {
        writeTextFile(folder.path() / name, text);
    }
    // Builds a new configuration at each call, which lets a test change the folder and load again.
    // The last argument forces the client offline and the endpoint is a dead port, so an answer
    // can come only from the folder.
    LanguageModelConfigurationFromHub load() {
        return LanguageModelConfigurationFromHub(
            folder.path(), Hub::HubApi(folder.path(), std::string(), "http://127.0.0.1:1", false, true));
    }
    TemporaryFolder folder;
};

// First in the file, while the process's heap holds little that was freed: the child must have to
// ask the system for the memory of the read.
TEST(ConfigurationFileMemory, RunningOutOfMemoryNamesTheFile) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator ends the process instead of failing an allocation";
#endif
    TemporaryFolder folder;
    // A child whose address space ends where it stands reads a 2 MB tokenizer file.
    fs::copy_file(PARLANDIO_FIXTURES_DIR "/tokenizers/gpt2/tokenizer.json", folder.path() / "tokenizer.json");
    // Built in the parent, before the fork, so that making the client does not count against the
    // memory limit set in the child.
    const Hub::HubApi hub(folder.path(), std::string(), "http://127.0.0.1:1", false, true);
    // A failed expectation in the child would be lost to the parent's test run. The error text
    // therefore travels through this pipe, and the parent does the comparing.
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    // The limit must hit a process that can be thrown away: the parent goes on with the other
    // tests at its full address space.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        // Sent unchanged when the load succeeds, so the comparison in the parent fails with
        // readable text.
        std::string message = "no error";
        // Room taken while memory is still to be had: storing an error text of up to 4096
        // characters below then needs no allocation.
        message.reserve(4096);
        // Large blocks come from new mappings, and what earlier tests freed is taken up first, so the
        // read has to ask the system for more.
        ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        // fordblks counts the free bytes the allocator holds. Blocks of 32 KiB are taken until at
        // most 256 KiB remain free, too little for a 2 MB file. They are left allocated on
        // purpose, since freeing them would refill the heap; the child's exit returns them.
        while (::mallinfo2().fordblks > (std::size_t(256) << 10)) {
            if (!::malloc(32 << 10)) break;
        }
        long pages = 0;
        // The first number in statm is the size of the process's virtual memory in pages, the same
        // quantity that RLIMIT_AS bounds.
        std::ifstream("/proc/self/statm") >> pages;
        // With pages of 4096 bytes, 10000 pages give a limit of 40960000 bytes: what is mapped now
        // stays usable, and a further mapping is refused.
        const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
        // Soft and hard limit are both lowered, and an unprivileged process cannot raise a hard
        // limit again. This is why it happens in the child.
        const rlimit limit{used, used};
        ::setrlimit(RLIMIT_AS, &limit);
        try {
            // Must throw for the test to pass; the result of a successful load is dropped.
            LanguageModelConfigurationFromHub::loadConfig(folder.path(), hub);
        } catch (const std::exception& error) {
            message.assign(error.what());
        }
        (void)::write(channel[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string message;
    char buffer[4096];
    // read() returns 0 once no write end is open any more. That needs both the child's exit and
    // the parent's own close of channel[1] above; with that end left open the loop would wait
    // forever.
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, std::size_t(n));
    ::close(channel[0]);
    // Waiting collects the ended child. The verdict rests on the message, not on this status.
    int status = 0;
    ::waitpid(child, &status, 0);
    // The whole text is compared, with the size taken from the copied file, so a fixture of
    // another length needs no change here.
    EXPECT_EQ(message, "Parse error: there is not enough memory to read " +
                           (folder.path() / "tokenizer.json").string() + " (" +
                           std::to_string(fs::file_size(folder.path() / "tokenizer.json")) + " bytes)");
}

// The other configuration files are optional: their accessors give an empty value instead of
// throwing.
TEST_F(FolderConfigurationTest, OnlyTokenizerData) {
    write("tokenizer.json", tokenizerJson);
    const auto configuration = load();
    EXPECT_FALSE(configuration.modelConfig());
    EXPECT_FALSE(configuration.modelType());
    EXPECT_FALSE(configuration.tokenizerConfig());
    EXPECT_EQ(configuration.tokenizerData()["model"]["type"].string(), "BPE");
}

// Three states of tokenizer.json are tried in turn: missing, cut off in the middle, and a folder
// of that name. The object is built outside the first try block, so a missing file has to surface
// at the accessor and not at construction.
TEST_F(FolderConfigurationTest, MissingOrMalformedFilesFailEveryAccessor) {
    write("config.json", R"({"model_type":"gpt2"})");
    write("tokenizer_config.json", "{}");
    {
        const auto configuration = load();
        try {
            configuration.tokenizerData();
            ADD_FAILURE() << "no error";
        } catch (const HubClientError& error) {
            EXPECT_EQ(std::string(error.what()), "Required configuration file missing: tokenizer.json");
        }
        // tokenizer_config.json is present and valid here, yet its accessor fails as well: one
        // missing required file fails the whole load.
        EXPECT_THROW(configuration.tokenizerConfig(), HubClientError);
    }
    // The document ends after the colon, where a value has to follow. The load below uses a new
    // object, which reads the changed folder.
    write("tokenizer.json", "{\"model\": ");
    try {
        load().tokenizerData();
        ADD_FAILURE() << "no error";
    } catch (const HubClientError& error) {
        EXPECT_EQ(error.kind(), HubClientErrorKind::jsonSerialization);
        EXPECT_THAT(error.what(), ::testing::StartsWith("JSON parsing failed for "));
        // A local folder's file comes from no hub: no token can mend it.
        EXPECT_THAT(error.what(), ::testing::Not(::testing::HasSubstr("HUB_TOKEN"))) << error.what();
    }
    fs::remove(folder.path() / "tokenizer.json");
    // The file had to be removed first, as a folder cannot be created where a file stands.
    fs::create_directories(folder.path() / "tokenizer.json");
    try {
        load().tokenizerData();
        ADD_FAILURE() << "no error";
    } catch (const HubClientError& error) {
        EXPECT_EQ(error.kind(), HubClientErrorKind::fileSystemError);
        EXPECT_THAT(error.what(),
                    ::testing::StartsWith("File system error: a folder stands where the file should be"));
        // The lower-case wording is how libstdc++ starts its own filesystem exceptions. Its
        // absence shows that the library's text is not passed on inside the message.
        EXPECT_THAT(error.what(), ::testing::Not(::testing::HasSubstr("filesystem error"))) << error.what();
    }
}

TEST_F(FolderConfigurationTest, ChatTemplateFiles) {
    write("tokenizer.json", tokenizerJson);
    // An input of nullopt means that the file is not written; an expected nullopt means that the
    // accessor must give no string.
    struct Case {
        const char* name;
        std::optional<std::string> tokenizerConfig;
        std::optional<std::string> jinja;
        std::optional<std::string> json;
        std::optional<std::string> expectedTemplate;
        std::optional<std::string> expectedClass;
    };
    // In the first row three sources compete and the .jinja file wins over both others. In the
    // last row the .jinja bytes FF FE are not valid UTF-8, and the expected result is no template
    // at all: the load does not fall back to "from json".
    const std::vector<Case> cases = {
        {"jinja wins over json", R"({"tokenizer_class":"X","chat_template":"old"})", "from jinja",
         R"({"chat_template":"from json"})", "from jinja", "X"},
        {"json when no jinja", R"({"tokenizer_class":"X"})", std::nullopt, R"({"chat_template":"from json"})",
         "from json", "X"},
        {"template alone", std::nullopt, "t", std::nullopt, "t", std::nullopt},
        {"non-object configuration replaced", "[1,2]", "t", std::nullopt, "t", std::nullopt},
        {"list of named templates ignored", R"({"tokenizer_class":"X"})", std::nullopt,
         R"({"chat_template":[{"name":"a","template":"b"}]})", std::nullopt, "X"},
        {"unreadable jinja leaves no template", R"({"tokenizer_class":"X"})", std::string("\xff\xfe"),
         R"({"chat_template":"from json"})", std::nullopt, "X"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Files left by the previous row would otherwise take part in this one. Removing a file
        // that is not there is no error.
        for (const auto* name : {"tokenizer_config.json", "chat_template.jinja", "chat_template.json"})
            fs::remove(folder.path() / name);
        if (testCase.tokenizerConfig) write("tokenizer_config.json", *testCase.tokenizerConfig);
        if (testCase.jinja) write("chat_template.jinja", *testCase.jinja);
        if (testCase.json) write("chat_template.json", *testCase.json);
        const auto config = load().tokenizerConfig();
        // Guards the dereferences below. An ASSERT leaves the whole test, so the remaining rows do
        // not run after a failure here.
        ASSERT_TRUE(config);
        // The files spell the keys chat_template and tokenizer_class; the lookup in camel case
        // finds them too.
        EXPECT_EQ((*config)["chatTemplate"].string(), testCase.expectedTemplate);
        EXPECT_EQ((*config)["tokenizerClass"].string(), testCase.expectedClass);
    }
}

// Where the tokenizer's class comes from: its own configuration first, then a fallback for the
// model type, then a name derived from the model type.
TEST_F(FolderConfigurationTest, TokenizerClassCompletion) {
    write("tokenizer.json", tokenizerJson);
    struct Case {
        const char* name;
        std::string modelConfig;
        std::optional<std::string> tokenizerConfig;
        std::optional<std::string> expectedClass;
        std::optional<std::string> expectedEos;
    };
    // In the second row the class 7 is no string, so the fallback supplies WhisperTokenizer while
    // the file's own "e" stays. For xlm-roberta the name is derived: the letters at the start and
    // after the hyphen become capitals and "Tokenizer" is appended, giving Xlm-RobertaTokenizer.
    // The same rule turns a.b into A.BTokenizer.
    const std::vector<Case> cases = {
        {"own class kept", R"({"model_type":"whisper"})", R"({"tokenizer_class":"Mine","eos_token":"e"})",
         "Mine", "e"},
        {"fallback fills in, own values win", R"({"model_type":"whisper"})",
         R"({"tokenizer_class":7,"eos_token":"e"})", "WhisperTokenizer", "e"},
        {"fallback without tokenizer configuration", R"({"model_type":"gpt2"})", std::nullopt,
         "GPT2Tokenizer", "<|endoftext|>"},
        {"derived class name", R"({"model_type":"xlm-roberta"})", R"({"eos_token":"e"})",
         "Xlm-RobertaTokenizer", "e"},
        {"odd model type gets no fallback", R"({"model_type":"a.b"})", "{}", "A.BTokenizer", std::nullopt},
        {"no model type", R"({"other":1})", R"({"eos_token":"e"})", std::nullopt, "e"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A row may leave this file out, so the previous one must go; config.json is rewritten by
        // each row and needs no removal.
        fs::remove(folder.path() / "tokenizer_config.json");
        write("config.json", testCase.modelConfig);
        if (testCase.tokenizerConfig) write("tokenizer_config.json", *testCase.tokenizerConfig);
        const auto configuration = load();
        const auto config = configuration.tokenizerConfig();
        ASSERT_TRUE(config);
        EXPECT_EQ((*config)["tokenizerClass"].string(), testCase.expectedClass);
        EXPECT_EQ((*config)["eosToken"].string(), testCase.expectedEos);
        EXPECT_EQ(configuration.tokenizerConfig(), config) << "computed the same way every time";
    }
    // A model type with a slash and an empty one give no fallback rather than an error.
    EXPECT_FALSE(LanguageModelConfigurationFromHub::fallbackTokenizerConfig("whis/per"));
    EXPECT_FALSE(LanguageModelConfigurationFromHub::fallbackTokenizerConfig(""));
}

TEST(RepositoryConfigurationTest, LoadsThroughASnapshotOfTheFiveFiles) {
    HubEnvironment env;
    const fs::path served = env.served("acme/tok");
    writeTextFile(served / "config.json", R"({"model_type":"whisper"})");
    writeTextFile(served / "tokenizer.json", tokenizerJson);
    writeTextFile(served / "tokenizer_config.json", R"({"tokenizer_class":"WhisperTokenizer"})");
    // A file outside the configuration set, served so that its absence from the cache can be
    // checked below.
    writeTextFile(served / "model.safetensors", "weights");
    const LanguageModelConfigurationFromHub configuration("acme/tok", "main", env.api());
    EXPECT_EQ((*configuration.tokenizerConfig())["tokenizerClass"].string(), "WhisperTokenizer");
    EXPECT_EQ(configuration.modelType(), "whisper");
    EXPECT_TRUE(fs::exists(env.cached("acme/tok") / "tokenizer.json"));
    EXPECT_FALSE(fs::exists(env.cached("acme/tok") / "model.safetensors")) << "only the configuration files";

    // A web page in place of JSON, as a hub may send to someone without access. Unlike a local
    // folder's file, it earns the hint about the token at the end of the message.
    writeTextFile(env.served("acme/bad") / "tokenizer.json", "<html>");
    try {
        LanguageModelConfigurationFromHub("acme/bad", "main", env.api()).tokenizerData();
        ADD_FAILURE() << "no error";
    } catch (const HubClientError& error) {
        EXPECT_THAT(error.what(),
                    ::testing::EndsWith(". If this is a private model, verify that HUB_TOKEN is set."));
    }

    // Construction succeeds even for a repository that is not served; the failure is kept until an
    // accessor asks for the result.
    const LanguageModelConfigurationFromHub missing("acme/none", "main", env.api());
    try {
        missing.tokenizerData();
        ADD_FAILURE() << "no error";
    } catch (const HubClientError& error) {
        EXPECT_EQ(error.kind(), HubClientErrorKind::fileNotFound);
    }
}

TEST(StaticHubTest, ShortcutsUseTheSharedClientAtMain) {
    // The shared client is built on first use, so the environment must be in place before it.
    HubEnvironment env;
    writeTextFile(env.served("acme/static") / "a.txt", "a");
    // The server's whoami accepts just this token, the same one that is passed to the shortcut
    // below.
    env.server().setAccountToken("tok");
    EXPECT_THAT(Hub::getFilenames("acme/static", "*.txt"), ::testing::ElementsAre("a.txt"));
    EXPECT_EQ(Hub::snapshot("acme/static", "*"), env.cached("acme/static"));
    EXPECT_EQ(readFile(env.cached("acme/static") / "a.txt"), "a");
    EXPECT_EQ(Hub::getFileMetadata(Hub::Repo("acme/static", Hub::RepoType::models), "*").size(), 1u);
    EXPECT_EQ(Hub::whoami("tok")["name"].string(), "tester");
    // The shortcuts above were given no revision, so the listing addresses must show that main was
    // filled in.
    for (const auto& request : env.server().requests()) {
        if (request.method == "GET" && request.target.rfind("/api/models", 0) == 0) {
            EXPECT_THAT(request.target, ::testing::EndsWith("/revision/main"));
        }
    }
}

} // namespace

TEST(RepositoryConfigurationLoad, DroppingTheObjectStopsTheSnapshotWithoutWaiting) {
    HubEnvironment env;
    const std::string repo = "acme/slow";
    writeTextFile(env.served(repo) / "config.json", R"({"model_type":"gpt2"})");
    writeTextFile(env.served(repo) / "tokenizer.json", tokenizerJson);
    writeTextFile(env.served(repo) / "tokenizer_config.json", "{}");
    // Every content answer pauses for a second after its first byte.
    env.server().configure([](Faults& faults) {
        faults.stallAfterBytes = 1;
        faults.stallFor = std::chrono::milliseconds(1000);
    });
    // Each true adds one, so this is the number of content requests logged so far on either host.
    const auto contentGets = [&] {
        int count = 0;
        for (const auto& request : env.server().requests()) count += request.isContentGet();
        return count;
    };
    // Declared outside the block so that the time spent in the destructor can be measured after
    // it.
    std::chrono::steady_clock::time_point dropped;
    {
        LanguageModelConfigurationFromHub configuration(repo, "main", env.api());
        // Dropped while the first file's answer stalls; the wait is only a guard against a hang.
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (contentGets() == 0 && std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // More than one would mean that the stall did not hold the snapshot at its first file;
        // none means that the guard ran out.
        ASSERT_EQ(contentGets(), 1);
        dropped = std::chrono::steady_clock::now();
    }
    // The stall lasts 1000 ms and began just before the drop. A destructor that waited for the
    // answer to end would exceed 800 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, std::chrono::milliseconds(800));
    // The stop reached the snapshot: the first file's stalled answer was its last request.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // The 2500 ms outlast the stall, so a snapshot still running would have asked for one of the
    // other two files by now.
    EXPECT_EQ(contentGets(), 1);
}
