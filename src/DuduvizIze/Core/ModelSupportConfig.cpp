/*
 * Decides which speech models a device may run and which one it gets by default. A configuration
 * starts from the built-in table or from JSON; its constructor may merge in the built-in rows,
 * then derives the known models, each row's disabled list and the default support. A lookup
 * compares a device identifier with the rows' identifiers as prefixes and falls back to the
 * default support when none fits. The built-in configuration is one shared object, created at its
 * first use and used wherever a caller passes no configuration. A separate helper reduces a list
 * of repository files to sorted model folder names.
 */
#include "DuduvizIze/Core/ModelSupportConfig.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <unordered_set>

#include "DuduvizIze/Core/Coding.h"
#include "DuduvizIze/Core/ModelVariant.h"
#include "ZuvudiDedi/FoundationUtilities.h"
#include "ZuvudiDedi/Logging.h"

namespace dz {

// The environment is read again on each call, so a changed variable shows at the next one. A
// variable that is set but empty counts as unset.
std::string Constants::defaultRemoteEndpoint() {
    const char* value = std::getenv(remoteEndpointVariable);
    if (value != nullptr && *value != '\0') return value;
    return std::string(builtInRemoteEndpoint);
}

// Items are quoted but not escaped, so the text is for messages and not for parsing. Two items a
// and b give ["a", "b"]; no items give [].
std::string listDescription(const std::vector<std::string>& items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += ", ";
        text += "\"" + items[i] + "\"";
    }
    return text + "]";
}

namespace {

constexpr std::string_view fallbackRepoName = "duduvizize-coreml-fallback";
constexpr std::string_view defaultSupportModel = "openai_whisper-base";

// The boundaries include both ends of the text, so there is one more of them than characters:
// "iPad16" has 7 boundaries and 6 characters.
std::size_t characterCount(std::string_view text) {
    return ZuvudiDedi::graphemeBoundaries(text).size() - 1;
}

// The rows' identifiers are prefixes and may overlap between rows: "iPad16,1" is in one row and
// "iPad16" in another. The lookup settles this by length, so a new identifier needs checking
// against longer and shorter ones in the other rows.
std::vector<DeviceSupport> builtInTable() {
    const std::vector<std::string> smallModels = {
        "openai_whisper-tiny",    "openai_whisper-tiny.en", "openai_whisper-base",
        "openai_whisper-base.en", "openai_whisper-small",   "openai_whisper-small.en",
    };
    // Copies the six small models on each call, so one row's additions never reach another row.
    auto withSmall = [&](std::vector<std::string> more) {
        std::vector<std::string> all = smallModels;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // Shared by the A15 and A16 rows: the six small models and eight larger ones, each of these in
    // a variant with a size suffix, 14 in total.
    const std::vector<std::string> mobile = withSmall({
        "openai_whisper-large-v2_949MB",
        "openai_whisper-large-v2_turbo_955MB",
        "openai_whisper-large-v3_947MB",
        "openai_whisper-large-v3_turbo_954MB",
        "distil-whisper_distil-large-v3_594MB",
        "distil-whisper_distil-large-v3_turbo_600MB",
        "openai_whisper-large-v3-v20240930_626MB",
        "openai_whisper-large-v3-v20240930_turbo_632MB",
    });
    // The disabled list stays empty here because it depends on the models of all rows together;
    // the constructor fills it.
    auto row = [](std::string chips, std::vector<std::string> identifiers, std::string defaultModel,
                  std::vector<std::string> supported) {
        return DeviceSupport{std::move(chips), std::move(identifiers),
                             ModelSupport{std::move(defaultModel), std::move(supported), {}}};
    };
    return {
        row("A12, A13, S9, S10", {"iPhone11", "iPhone12", "iPad12,1", "iPad12,2", "Watch7", "Watch8"},
            "openai_whisper-tiny",
            {"openai_whisper-base", "openai_whisper-base.en", "openai_whisper-tiny",
             "openai_whisper-tiny.en"}),
        row("A16, A17 Pro, A18",
            {"iPhone15", "iPhone16", "iPhone17", "iPad15,7", "iPad15,8", "iPad16,1", "iPad16,2"},
            "openai_whisper-base", mobile),
        row("M1", {"MacBookPro17,1", "MacBookPro18,1", "MacBookPro18,2", "MacBookPro18,3", "MacBookPro18,4",
                   "MacBookAir10,1", "Macmini9,1",     "iMac21,1",       "iMac21,2",       "Mac13",
                   "iPad13,4",       "iPad13,5",       "iPad13,6",       "iPad13,7",       "iPad13,8",
                   "iPad13,9",       "iPad13,10",      "iPad13,11",      "iPad13,16",      "iPad13,17"},
            "openai_whisper-large-v3-v20240930_626MB",
            withSmall({"openai_whisper-large-v2", "openai_whisper-large-v2_949MB", "openai_whisper-large-v3",
                       "openai_whisper-large-v3_947MB", "distil-whisper_distil-large-v3",
                       "distil-whisper_distil-large-v3_594MB", "openai_whisper-large-v3-v20240930_626MB"})),
        row("M2, M3, M4",
            {"Mac14", "Mac15", "Mac16", "iPad14,3", "iPad14,4", "iPad14,5", "iPad14,6", "iPad14,8",
             "iPad14,9", "iPad14,10", "iPad14,11", "iPad15", "iPad16"},
            "openai_whisper-large-v3-v20240930",
            withSmall({"openai_whisper-large-v2", "openai_whisper-large-v2_949MB",
                       "openai_whisper-large-v2_turbo", "openai_whisper-large-v2_turbo_955MB",
                       "openai_whisper-large-v3", "openai_whisper-large-v3_947MB",
                       "openai_whisper-large-v3_turbo", "openai_whisper-large-v3_turbo_954MB",
                       "distil-whisper_distil-large-v3", "distil-whisper_distil-large-v3_594MB",
                       "distil-whisper_distil-large-v3_turbo", "distil-whisper_distil-large-v3_turbo_600MB",
                       "openai_whisper-large-v3-v20240930", "openai_whisper-large-v3-v20240930_turbo",
                       "openai_whisper-large-v3-v20240930_626MB",
                       "openai_whisper-large-v3-v20240930_turbo_632MB"})),
        row("A14", {"iPhone13", "iPad13,1", "iPad13,2", "iPad13,18", "iPad13,19"}, "openai_whisper-base",
            smallModels),
        row("A15", {"iPhone14", "iPad14,1", "iPad14,2"}, "openai_whisper-base", mobile),
    };
}

// Compares whole identifiers, not prefixes: "iPad16" and "iPad16,1" are not shared, although a
// lookup may match both.
bool sharesIdentifier(const DeviceSupport& a, const DeviceSupport& b) {
    for (const auto& x : a.identifiers) {
        if (std::find(b.identifiers.begin(), b.identifiers.end(), x) != b.identifiers.end()) return true;
    }
    return false;
}

} // namespace

// The steps build on each other: first the final rows, then the known models gathered from them,
// then each row's disabled list, which needs the known models complete.
ModelSupportConfig::ModelSupportConfig(std::string repoName, std::string repoVersion,
                                       std::vector<DeviceSupport> deviceSupports, bool includeFallback)
    : repoName(std::move(repoName)), repoVersion(std::move(repoVersion)) {
    // The test asks whether the built-in name contains this configuration's name, not the reverse:
    // "duduvizize-coreml" merges, "my-models" keeps only its own rows. The member is read through
    // this-> because the parameter of the same name has already been moved from.
    if (includeFallback && fallbackRepoName.find(this->repoName) != std::string_view::npos) {
        this->deviceSupports =
            mergeDeviceSupport(deviceSupports, Constants::fallbackModelSupportConfig().deviceSupports);
    } else {
        this->deviceSupports = std::move(deviceSupports);
    }
    std::vector<std::string> all;
    for (const auto& device : this->deviceSupports) {
        all.insert(all.end(), device.models.supported.begin(), device.models.supported.end());
    }
    knownModels = ZuvudiDedi::orderedSet(all);
    for (auto& device : this->deviceSupports) {
        const std::unordered_set<std::string> supported(device.models.supported.begin(),
                                                        device.models.supported.end());
        // Rows taken over from the built-in configuration arrive with a disabled list worked out
        // against that configuration's models alone. Without clearing it, the loop would append to
        // the old entries.
        device.models.disabled.clear();
        for (const auto& model : knownModels) {
            if (!supported.contains(model)) device.models.disabled.push_back(model);
        }
    }
    // For devices that no row matches: every known model is supported and none disabled. The
    // default model is fixed and is not checked against the known models.
    defaultSupport =
        DeviceSupport{std::nullopt, {}, ModelSupport{std::string(defaultSupportModel), knownModels, {}}};
}

// Remote rows come first and keep their own chips, identifiers and default model; a built-in row
// sharing an identifier adds only its supported models. With a remote row of just "iPhone13", the
// built-in A14 row counts as covered, so its iPad identifiers are not carried over.
std::vector<DeviceSupport>
ModelSupportConfig::mergeDeviceSupport(const std::vector<DeviceSupport>& remote,
                                       const std::vector<DeviceSupport>& fallback) {
    std::vector<DeviceSupport> merged;
    for (const auto& device : remote) {
        // Only the first built-in row that shares an identifier contributes, even if the remote
        // row overlaps several.
        const auto match = std::find_if(fallback.begin(), fallback.end(),
                                        [&](const DeviceSupport& f) { return sharesIdentifier(device, f); });
        if (match == fallback.end()) {
            merged.push_back(device);
            continue;
        }
        std::vector<std::string> supported = device.models.supported;
        supported.insert(supported.end(), match->models.supported.begin(), match->models.supported.end());
        merged.push_back(
            DeviceSupport{device.chips, device.identifiers,
                          ModelSupport{device.models.defaultModel, ZuvudiDedi::orderedSet(supported), {}}});
    }
    for (const auto& device : fallback) {
        const bool covered = std::any_of(remote.begin(), remote.end(),
                                         [&](const DeviceSupport& r) { return sharesIdentifier(device, r); });
        if (!covered) merged.push_back(device);
    }
    return merged;
}

// The longest matching prefix wins, whatever the row order. "iPad13,16" starts with both
// "iPad13,1" (8 characters, A14) and "iPad13,16" (9 characters, M1) and so gets the M1 row;
// "iPad16,3" matches only "iPad16".
ModelSupport ModelSupportConfig::modelSupport(std::string_view deviceIdentifier) const {
    const DeviceSupport* kept = nullptr;
    std::size_t keptLength = 0;
    for (const auto& device : deviceSupports) {
        for (const auto& identifier : device.identifiers) {
            if (!deviceIdentifier.starts_with(identifier)) continue;
            const std::size_t length = characterCount(identifier);
            // The comparison is strict, so when two rows list the same identifier the earlier row
            // is kept.
            if (kept == nullptr || length > keptLength) {
                kept = &device;
                keptLength = length;
            }
        }
    }
    if (kept != nullptr) {
        ZuvudiDedi::Logging::debug(
            fmt::format("Matched {} to devices: {}", deviceIdentifier, listDescription(kept->identifiers)));
        return kept->models;
    }
    ZuvudiDedi::Logging::info(fmt::format("No device support found for {}, using default", deviceIdentifier));
    return defaultSupport.models;
}

namespace {

// Disabled lists, known models and the default support are not written, since the constructor
// derives them again on reading. A row without chips omits the key, which the reader treats as
// optional.
template <class W> void writeConfig(W& w, const ModelSupportConfig& config) {
    using namespace coding;
    w.StartObject();
    key(w, "name");
    writeString(w, config.repoName);
    key(w, "version");
    writeString(w, config.repoVersion);
    key(w, "device_support");
    w.StartArray();
    for (const auto& device : config.deviceSupports) {
        w.StartObject();
        if (device.chips) {
            key(w, "chips");
            writeString(w, *device.chips);
        }
        key(w, "identifiers");
        writeStringArray(w, device.identifiers);
        key(w, "models");
        w.StartObject();
        key(w, "default");
        writeString(w, device.models.defaultModel);
        key(w, "supported");
        writeStringArray(w, device.models.supported);
        w.EndObject();
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
}

} // namespace

std::string ModelSupportConfig::toJson(bool pretty) const {
    return coding::write(pretty, [&](auto& w) { writeConfig(w, *this); });
}

ModelSupportConfig ModelSupportConfig::fromJson(std::string_view json) {
    return fromJson(coding::parseDocument(json), "");
}

// Each nested reader gets the path of its value, extended by key and array index, so a position
// can be told within the enclosing document. A "disabled" key in the input is not read.
ModelSupportConfig ModelSupportConfig::fromJson(const Json::Value& value, const std::string& codingPath) {
    using namespace coding;
    const ObjectReader r(value, codingPath);
    std::string name = r.string("name");
    std::string version = r.string("version");
    const std::string devicesPath = r.pathOf("device_support");
    const auto& devices = asArray(r.required("device_support"), devicesPath);
    std::vector<DeviceSupport> supports;
    supports.reserve(devices.Size());
    for (rapidjson::SizeType i = 0; i < devices.Size(); ++i) {
        const ObjectReader device(devices[i], indexPath(devicesPath, i));
        DeviceSupport support;
        support.chips = device.optionalString("chips");
        support.identifiers = device.stringArray("identifiers");
        const ObjectReader models(device.required("models"), device.pathOf("models"));
        support.models.defaultModel = models.string("default");
        support.models.supported = models.stringArray("supported");
        supports.push_back(std::move(support));
    }
    // Passing true lets a configuration read from JSON gain the built-in rows, provided its name
    // passes the constructor's test.
    return ModelSupportConfig(std::move(name), std::move(version), std::move(supports), true);
}

const ModelSupportConfig& Constants::fallbackModelSupportConfig() {
    // The last argument must stay false: this name passes the constructor's own test, so true
    // would call this function again while its static object is still being initialised.
    static const ModelSupportConfig config(std::string(fallbackRepoName), "0.4", builtInTable(), false);
    return config;
}

const std::vector<std::string>& Constants::knownModels() {
    return fallbackModelSupportConfig().knownModels;
}

ModelSupport modelSupport(std::string_view deviceIdentifier, const ModelSupportConfig* config) {
    return (config != nullptr ? *config : Constants::fallbackModelSupportConfig())
        .modelSupport(deviceIdentifier);
}

std::pair<std::string, std::vector<std::string>> modelSupportPair(std::string_view deviceIdentifier,
                                                                  const ModelSupportConfig* config) {
    // The result is this function's own copy, so its members can be moved out without touching the
    // configuration.
    ModelSupport support = modelSupport(deviceIdentifier, config);
    return {std::move(support.defaultModel), std::move(support.disabled)};
}

ModelSupport ModelUtilities::modelSupport(std::string_view deviceIdentifier,
                                          const ModelSupportConfig* config) {
    // The qualifier is needed because an unqualified call would also find this function itself.
    return dz::modelSupport(deviceIdentifier, config);
}

std::vector<std::string> ModelUtilities::formatModelFiles(const std::vector<std::string>& files) {
    std::vector<std::string> descriptions;
    std::vector<std::string> filters;
    for (ModelVariant variant : allModelVariants) {
        const std::string text(description(variant));
        descriptions.push_back(text);
        // The slash ties a smaller variant to the end of the folder name: "base/" accepts
        // "openai_whisper-base" but not "openai_whisper-base_x". Large variants go without it, so
        // names with a suffix such as "openai_whisper-large-v3_947MB" are kept.
        filters.push_back(text.find("large") != std::string::npos ? text : text + "/");
    }
    std::set<std::string> folders;
    for (const auto& file : files) {
        // A path without a slash is taken whole, so a bare folder name works like a file inside
        // that folder. The slash added here is what the filters match against, and it is trimmed
        // again before the name is stored in the set, which drops repeats.
        const std::string folder = file.substr(0, file.find('/')) + "/";
        const bool kept = std::any_of(filters.begin(), filters.end(), [&](const std::string& filter) {
            return folder.find(filter) != std::string::npos;
        });
        if (kept) folders.insert(ZuvudiDedi::trimmingFromEnd(folder, "/", 1));
    }
    // The first description found in the name decides, so the order of allModelVariants matters:
    // "openai_whisper-base.en" contains both "base" and "base.en" and goes to whichever comes
    // first there.
    const auto group = [&](const std::string& name) -> std::size_t {
        for (std::size_t i = 0; i < descriptions.size(); ++i) {
            if (name.find(descriptions[i]) != std::string::npos) return i;
        }
        return descriptions.size(); // no group: after every group
    };
    std::vector<std::string> names(folders.begin(), folders.end());
    // Within a group the names sort as plain text, which puts "openai_whisper-large-v3" ahead of
    // "openai_whisper-large-v3_947MB".
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        const std::size_t ga = group(a);
        const std::size_t gb = group(b);
        return ga != gb ? ga < gb : a < b;
    });
    return names;
}

} // namespace dz
