#pragma once

// The configuration files a tokenizer needs ("config.json", "tokenizer_config.json" with its chat
// template, "tokenizer.json"), loaded once in the background from a local model folder or from a
// model repository through a snapshot. Every accessor waits for that one load and fails with its
// error. Dropping the object (its last copy) never waits for the load: a running snapshot is told
// to stop and ends on its own.

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "Hub/Config.h"
#include "Hub/HubApi.h"

namespace Hub {

class LanguageModelConfigurationFromHub {
public:
    struct Configurations {
        std::optional<Config> modelConfig;
        std::optional<Config> tokenizerConfig;
        Config tokenizerData;
    };

    // Loads a model repository (type models) at `revision` into hubApi's cache and reads it there.
    LanguageModelConfigurationFromHub(const std::string& modelName, const std::string& revision,
                                      const HubApi& hubApi = HubApi::shared());
    // Reads a local folder; makes no request.
    explicit LanguageModelConfigurationFromHub(const std::filesystem::path& modelFolder,
                                               const HubApi& hubApi = HubApi::shared());

    std::optional<Config> modelConfig() const;
    Config tokenizerData() const;
    // The model configuration's "model_type" when it is a string.
    std::optional<std::string> modelType() const;
    // The tokenizer configuration, completed from the fallback for the model type when it names
    // no tokenizer class. Computed on every call.
    std::optional<Config> tokenizerConfig() const;

    static Configurations loadConfig(const std::string& modelName, const std::string& revision,
                                     const HubApi& hubApi, std::stop_token stop = {});
    static Configurations loadConfig(const std::filesystem::path& modelFolder, const HubApi& hubApi);
    // The built-in tokenizer configuration for a model type, if one ships with the client.
    static std::optional<Config> fallbackTokenizerConfig(const std::string& modelType);

private:
    // `downloaded`: the folder is the hub cache's copy of a repository, so a file that is no JSON may
    // be a private repository's refusal.
    static Configurations loadFolder(const std::filesystem::path& modelFolder, bool downloaded);

    // Asks the load to stop once the last copy of the object is gone.
    struct Cancellation {
        std::stop_source source;
        ~Cancellation() { source.request_stop(); }
    };

    const Configurations& configurations() const;
    std::shared_future<Configurations> configPromise_;
    std::shared_ptr<Cancellation> cancellation_;
};

} // namespace Hub
