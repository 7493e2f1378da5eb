/*
 * Loads a model's configuration files on a detached thread and completes the tokenizer
 * configuration on request. Each constructor starts loadConfig through startLoad, both routes end
 * in loadFolder, and the result or the exception is published through a shared future. Accessors
 * go through configurations(), which blocks on that future. tokenizerConfig() then combines the
 * loaded entries with a built-in fallback, or derives a class name from the model type.
 */
#include "Hub/LanguageModelConfigurationFromHub.h"

#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>

#include "Hub/YYJSONParser.h"
#include "Platform/Foundation/Utf8.h"

namespace fs = std::filesystem;

namespace Hub {

namespace {

// Tokenizer configurations that ship with the client, by model type. They complete a model's own
// configuration when it names no tokenizer class.
const std::map<std::string, std::string>& fallbackResources() {
    // The keys are compared exactly with the model type, and each value is JSON text that
    // fallbackTokenizerConfig parses on request. The static local is built once, on first use.
    static const std::map<std::string, std::string> resources = {
        {"whisper", R"({"tokenizer_class": "WhisperTokenizer", "bos_token": "<|endoftext|>",
                        "eos_token": "<|endoftext|>", "unk_token": "<|endoftext|>", "add_prefix_space": false})"},
        {"gpt2", R"({"tokenizer_class": "GPT2Tokenizer", "bos_token": "<|endoftext|>",
                     "eos_token": "<|endoftext|>", "unk_token": "<|endoftext|>", "add_prefix_space": false})"},
        {"bert", R"({"tokenizer_class": "BertTokenizer", "do_lower_case": true, "unk_token": "[UNK]",
                     "sep_token": "[SEP]", "pad_token": "[PAD]", "cls_token": "[CLS]", "mask_token": "[MASK]"})"},
        {"llama", R"({"tokenizer_class": "LlamaTokenizer", "bos_token": "<s>", "eos_token": "</s>",
                      "unk_token": "<unk>"})"},
        {"t5", R"({"tokenizer_class": "T5Tokenizer", "eos_token": "</s>", "unk_token": "<unk>",
                   "pad_token": "<pad>"})"},
    };
    return resources;
}

// These names are the globs of the snapshot request. A further file that loadFolder should read
// from a downloaded repository has to be listed here too.
const std::vector<std::string> configurationFileNames = {
    "config.json", "tokenizer_config.json", "chat_template.jinja", "chat_template.json", "tokenizer.json"};

std::string readBytes(const fs::path& path) {
    return readConfigurationFile(path);
}

// Read failures other than lack of memory pass through unchanged, and loadFolder wraps them. The
// outer try covers both reading and parsing, so running out of memory in either step names the
// file.
Config parseFile(const fs::path& path, bool downloaded) {
    try {
        const std::string bytes = readBytes(path);
        try {
            return YYJSONParser::parseToConfig(bytes);
        } catch (const YYJSONParser::ParseError& error) {
            std::string message =
                "JSON parsing failed for " + path.string() + ": " + error.localizedDescription();
            // The hint is of use only for a downloaded copy; a local folder involves no token.
            if (downloaded) message += ". If this is a private model, verify that HUB_TOKEN is set.";
            throw HubClientError::jsonSerialization(path, std::move(message));
        }
    } catch (const std::bad_alloc&) {
        throw HubClientError::outOfMemoryReading(path);
    }
}

// Each word's first letter upper-case, the others lower-case; any character that is no letter or
// digit separates words.
std::string capitalized(const std::string& text) {
    std::string out;
    bool startOfWord = true;
    for (char c : text) {
        // The character functions need a value in unsigned char range; a negative char would be
        // undefined behaviour.
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u)) {
            out += static_cast<char>(startOfWord ? std::toupper(u) : std::tolower(u));
            startOfWord = false;
        } else {
            out += c;
            // Bytes of 0x80 and above belong to a multi-byte UTF-8 character and do not start a
            // new word. "gpt_neo" becomes "Gpt_Neo", and "gpt2" becomes "Gpt2" since a digit
            // continues the word.
            startOfWord = u < 0x80;
        }
    }
    return out;
}

// An absent configuration and one that is no dictionary both count as having no entries.
Config::Dictionary entriesOf(const std::optional<Config>& config) {
    if (!config) return {};
    return config->dictionary().value_or(Config::Dictionary{});
}

} // namespace

namespace {

// Runs `load` on a thread of its own that nobody waits for (a future of std::async would make its
// last holder wait for the whole load).
template <class Load>
std::shared_future<LanguageModelConfigurationFromHub::Configurations> startLoad(Load load) {
    std::promise<LanguageModelConfigurationFromHub::Configurations> promise;
    // Shared, so that copies of the object and repeated accessor calls can all read the one
    // result.
    auto future = promise.get_future().share();
    // The promise can only be moved, and setting it changes it, hence the move capture and the
    // mutable lambda.
    std::thread([promise = std::move(promise), load = std::move(load)]() mutable {
        try {
            promise.set_value(load());
        } catch (...) {
            // An exception leaving a thread function would end the process; stored here, it is
            // rethrown to whoever asks for the result.
            promise.set_exception(std::current_exception());
        }
    }).detach();
    return future;
}

} // namespace

LanguageModelConfigurationFromHub::LanguageModelConfigurationFromHub(const std::string& modelName,
                                                                     const std::string& revision,
                                                                     const HubApi& hubApi)
    : cancellation_(std::make_shared<Cancellation>()) {
    // Everything is captured by value because the thread may outlive this object. It takes the
    // stop token and not cancellation_ itself: a shared pointer held by the thread would keep
    // Cancellation alive, and its destructor could not request the stop while the load runs.
    configPromise_ = startLoad([modelName, revision, hubApi, stop = cancellation_->source.get_token()] {
        return loadConfig(modelName, revision, hubApi, stop);
    });
}

LanguageModelConfigurationFromHub::LanguageModelConfigurationFromHub(const fs::path& modelFolder,
                                                                     const HubApi& hubApi)
    : cancellation_(std::make_shared<Cancellation>()) {
    // No stop token is passed, so a folder load runs to its end even after the object is gone.
    configPromise_ = startLoad([modelFolder, hubApi] { return loadConfig(modelFolder, hubApi); });
}

const LanguageModelConfigurationFromHub::Configurations&
LanguageModelConfigurationFromHub::configurations() const {
    // Blocks until the load ends, and rethrows its exception on each call. The reference points
    // into the future's shared state, so it must not outlive this object and its copies.
    return configPromise_.get();
}

std::optional<Config> LanguageModelConfigurationFromHub::modelConfig() const {
    return configurations().modelConfig;
}

Config LanguageModelConfigurationFromHub::tokenizerData() const {
    return configurations().tokenizerData;
}

std::optional<std::string> LanguageModelConfigurationFromHub::modelType() const {
    const auto& model = configurations().modelConfig;
    if (!model) return std::nullopt;
    return (*model)["modelType"].string();
}

// Without a loaded configuration the fallback for the model type is the whole answer. Otherwise a
// string tokenizer class is taken as it stands, and a missing one is supplied from the fallback or
// from the type's name. Lookups here ask for "tokenizerClass" while inserts use the JSON spelling
// "tokenizer_class".
std::optional<Config> LanguageModelConfigurationFromHub::tokenizerConfig() const {
    const auto& loaded = configurations().tokenizerConfig;
    const auto type = modelType();
    if (!loaded) {
        if (!type) return std::nullopt;
        return fallbackTokenizerConfig(*type);
    }
    if ((*loaded)["tokenizerClass"].string()) return loaded;
    if (!type) return loaded;
    const auto fallback = fallbackTokenizerConfig(*type);
    if (fallback) {
        // The model's own values win; the fallback fills in what the model leaves out, above all
        // the tokenizer class the model lacks (its own entry, if any, is no string).
        auto merged = fallback->dictionary();
        if (!merged) return loaded;
        // For type "bert" and a model that sets do_lower_case to false, the result keeps false and
        // gains BertTokenizer and the special tokens.
        for (const auto& [key, value] : entriesOf(loaded)) merged->insertOrAssign(key, value);
        // Has to follow the loop, which may have copied over a tokenizer_class that is null or a
        // number.
        if (const auto fallbackClass = (*fallback)["tokenizerClass"].string())
            merged->insertOrAssign(BinaryDistinctString("tokenizer_class"), Config(*fallbackClass));
        return Config(*merged);
    }
    // No built-in configuration exists for this type, so the class name is derived: "mistral"
    // gives "MistralTokenizer". The model's other entries are kept.
    auto entries = entriesOf(loaded);
    entries.insertOrAssign(BinaryDistinctString("tokenizer_class"), Config(capitalized(*type) + "Tokenizer"));
    return Config(entries);
}

LanguageModelConfigurationFromHub::Configurations
LanguageModelConfigurationFromHub::loadConfig(const std::string& modelName, const std::string& revision,
                                              const HubApi& hubApi, std::stop_token stop) {
    try {
        const fs::path folder =
            hubApi.snapshot(Repo(modelName, RepoType::models), revision, Globs(configurationFileNames),
                            HubApi::ProgressHandler{}, stop);
        return loadFolder(folder, true);
    } catch (const NetworkError& error) {
        // An unavailable resource is reported with the model's name, which tells more than a
        // network failure would.
        if (error.code() == NetworkErrorCode::resourceUnavailable)
            throw HubClientError::resourceNotFound(modelName);
        // Cancellation passes through unwrapped, so a requested stop stays distinguishable from a
        // failed connection.
        if (error.code() == NetworkErrorCode::cancelled) throw;
        throw HubClientError::networkError(error);
    }
}

LanguageModelConfigurationFromHub::Configurations
LanguageModelConfigurationFromHub::loadConfig(const fs::path& modelFolder, const HubApi&) {
    return loadFolder(modelFolder, false);
}

LanguageModelConfigurationFromHub::Configurations
LanguageModelConfigurationFromHub::loadFolder(const fs::path& modelFolder, bool downloaded) {
    // The lambda hides the free function of the same name and fixes the `downloaded` argument; the
    // qualified name inside it reaches that function.
    const auto parseFile = [downloaded](const fs::path& path) { return Hub::parseFile(path, downloaded); };
    auto present = [&](const char* name) {
        // With an error_code, a check that fails counts as an absent file and does not throw.
        std::error_code error;
        return fs::exists(modelFolder / name, error);
    };
    Configurations result;
    try {
        // config.json is optional and tokenizer.json is required. As config.json is parsed first,
        // a malformed one is reported even when tokenizer.json is missing as well.
        if (present("config.json")) result.modelConfig = parseFile(modelFolder / "config.json");
        if (!present("tokenizer.json")) throw HubClientError::configurationMissing("tokenizer.json");
        result.tokenizerData = parseFile(modelFolder / "tokenizer.json");
        if (present("tokenizer_config.json"))
            result.tokenizerConfig = parseFile(modelFolder / "tokenizer_config.json");
    } catch (const HubClientError&) {
        // Errors already in their final form leave here before the general handler below could
        // wrap them as file system errors.
        throw;
    } catch (const YYJSONParser::ParseError& error) {
        throw HubClientError::parseError("Invalid JSON format: " + error.localizedDescription());
    } catch (const std::exception& error) {
        // The system's error names the file that did not read.
        throw HubClientError::fileSystemError(error, std::current_exception());
    }

    // The template is optional: a failure to read or parse it leaves chatTemplate empty and the
    // load goes on. The .jinja file takes precedence by its presence alone, so if it is unreadable
    // or not valid UTF-8, the .json file is not consulted.
    std::optional<std::string> chatTemplate;
    if (present("chat_template.jinja")) {
        try {
            const std::string text = readBytes(modelFolder / "chat_template.jinja");
            if (Platform::Utf8::isValid(text)) chatTemplate = text;
        } catch (const std::exception&) {
        }
    } else if (present("chat_template.json")) {
        try {
            chatTemplate = parseFile(modelFolder / "chat_template.json")["chatTemplate"].string();
        } catch (const std::exception&) {
        }
    }
    // A template from its own file replaces one inside tokenizer_config.json. Without that
    // configuration, a new one is made with this single entry, and tokenizerConfig() can still
    // complete it by model type.
    if (chatTemplate) {
        auto entries = result.tokenizerConfig ? result.tokenizerConfig->dictionary() : std::nullopt;
        if (!entries) entries = Config::Dictionary{};
        entries->insertOrAssign(BinaryDistinctString("chat_template"), Config(*chatTemplate));
        result.tokenizerConfig = Config(*entries);
    }
    return result;
}

std::optional<Config>
LanguageModelConfigurationFromHub::fallbackTokenizerConfig(const std::string& modelType) {
    if (modelType.empty()) return std::nullopt;
    // Accepts ASCII letters, digits, "_", "-" and bytes of 0x80 and above; a type such as "a/b"
    // has no fallback.
    for (char c : modelType) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '_' && c != '-' && u < 0x80) return std::nullopt;
    }
    const auto& resources = fallbackResources();
    const auto found = resources.find(modelType);
    if (found == resources.end()) return std::nullopt;
    try {
        Json::Document document = Json::parse(found->second);
        if (!document.IsObject())
            throw HubClientError::parseError("Failed to parse fallback tokenizer config");
        return Config::fromJsonValue(document);
    } catch (const std::exception& error) {
        // A fallback that does not parse is logged and treated as absent, so tokenizerConfig() can
        // still derive a class name.
        std::cout << "Error loading fallback tokenizer config: " << localizedDescription(error) << std::endl;
        return std::nullopt;
    }
}

} // namespace Hub
