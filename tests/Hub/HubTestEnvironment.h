#pragma once

// One isolated hub world per test: a temporary HOME (so the download base and the token files are
// the test's own), a fixture folder served by the loopback hub, and HUB_ENDPOINT pointing at it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Hub/HubApi.h"
#include "Hub/HubTestServer.h"

namespace HubTest {

inline constexpr std::uint64_t MiB = 1024 * 1024;

// The repository of the tests that serve a single one.
inline const std::string tinyRepoId = "acme/tiny";

class HubEnvironment {
public:
    HubEnvironment()
        : homeVariable_("HOME", home_.path().string()), tokenVariable_("HUB_TOKEN", std::nullopt),
          modelTokenVariable_("MODEL_HUB_TOKEN", std::nullopt),
          tokenPathVariable_("HUB_TOKEN_PATH", std::nullopt), hubHomeVariable_("HUB_HOME", std::nullopt),
          server_(std::make_unique<TestHubServer>(fixtures_.path())),
          endpointVariable_("HUB_ENDPOINT", server_->endpoint()) {}

    TestHubServer& server() { return *server_; }
    const std::filesystem::path& home() const { return home_.path(); }

    // Where the server keeps a repository's files.
    std::filesystem::path served(const std::string& repoId, const std::string& type = "models") const {
        return fixtures_.path() / type / repoId;
    }
    // Where the client's cache keeps them.
    std::filesystem::path cached(const std::string& repoId, const std::string& type = "models") const {
        return home_.path() / "Documents" / "modelhub" / type / repoId;
    }
    std::filesystem::path metadataFolder(const std::string& repoId,
                                         const std::string& type = "models") const {
        return cached(repoId, type) / ".cache" / "modelhub" / "download";
    }

    // A client as the environment configures it, online unless told otherwise.
    Hub::HubApi api(std::optional<bool> offline = false,
                    std::optional<std::string> token = std::nullopt) const {
        return Hub::HubApi(std::nullopt, std::move(token), std::nullopt, false, offline);
    }

private:
    TemporaryFolder home_;
    TemporaryFolder fixtures_;
    ScopedEnvironment homeVariable_;
    ScopedEnvironment tokenVariable_;
    ScopedEnvironment modelTokenVariable_;
    ScopedEnvironment tokenPathVariable_;
    ScopedEnvironment hubHomeVariable_;
    std::unique_ptr<TestHubServer> server_;
    ScopedEnvironment endpointVariable_;
};

} // namespace HubTest
