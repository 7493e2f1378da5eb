#include "DuduvizIze/Core/ModelLoading.h"

#include "DuduvizIze/Core/WhisperError.h"

#include <fnmatch.h>

#include <cerrno>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "DuduvizIze/Core/Text/TextConstants.h"
#include "Hub/HubApi.h"
#include "Hub/LanguageModelConfigurationFromHub.h"
#include "Platform/Foundation/Json.h"
#include "Platform/ML/CheckpointConverter.h"
#include "Tokenizers/AutoTokenizer.h"
#include "Tokenizers/PreTrainedTokenizer.h"
#include "ZuvudiDedi/Logging.h"
#include "ZuvudiDedi/ModelUtilities.h"

namespace fs = std::filesystem;

namespace dz {

using ZuvudiDedi::Logging;

namespace ModelUtilities {

ModelVariant detectVariant(std::int64_t logitsDim, std::int64_t encoderDim) {
    switch (logitsDim) {
    case 51864:
        switch (encoderDim) {
        case 384:
            return ModelVariant::tinyEn;
        case 512:
            return ModelVariant::baseEn;
        case 768:
            return ModelVariant::smallEn;
        case 1024:
            return ModelVariant::mediumEn;
        default:
            return ModelVariant::baseEn;
        }
    case 51865:
        switch (encoderDim) {
        case 384:
            return ModelVariant::tiny;
        case 512:
            return ModelVariant::base;
        case 768:
            return ModelVariant::small;
        case 1024:
            return ModelVariant::medium;
        case 1280:
            return ModelVariant::largev2;
        default:
            return ModelVariant::base;
        }
    case 51866:
        return ModelVariant::largev3;
    default:
        Logging::error(
            fmt::format("Unrecognized vocabulary size: {}, defaulting to base variant", logitsDim));
        return ModelVariant::base;
    }
}

std::string tokenizerNameForVariant(ModelVariant variant) {
    return "openai/whisper-" + std::string(description(variant));
}

namespace {

// The control tokens the decoder is fed or must produce, by their texts; the language tokens come
// beside them.
constexpr const char* controlTokenTexts[] = {"<|endoftext|>",   "<|startoftranscript|>", "<|notimestamps|>",
                                            "<|transcribe|>",  "<|translate|>",         "<|startofprev|>",
                                            "<|nospeech|>",    "<|nocaptions|>",        "<|0.00|>"};

// The ids generation_config.json gives the decoder, by key: a number, a list of numbers, a list of
// [position, id] pairs or a map of names to ids.
constexpr const char* generationIdKeys[] = {
    "decoder_start_token_id", "bos_token_id",          "eos_token_id",      "pad_token_id",
    "no_timestamps_token_id", "prev_sot_token_id",     "forced_decoder_ids", "suppress_tokens",
    "begin_suppress_tokens",  "lang_to_id",            "task_to_id"};

void collectIds(const Json::Value& value, std::vector<std::int64_t>& ids, bool pairs) {
    if (value.IsInt64()) {
        ids.push_back(value.GetInt64());
    } else if (value.IsArray()) {
        for (const auto& item : value.GetArray()) {
            // forced_decoder_ids: [position, id], the id null where the decoder chooses.
            if (pairs && item.IsArray() && item.Size() == 2) {
                if (item[1].IsInt64()) ids.push_back(item[1].GetInt64());
            } else {
                collectIds(item, ids, false);
            }
        }
    } else if (value.IsObject()) {
        for (const auto& member : value.GetObject()) collectIds(member.value, ids, false);
    }
}

} // namespace

std::optional<std::string> logitsFault(const WhisperTokenizer& tokenizer, std::int64_t logitsSize) {
    const auto beyond = [&](std::int64_t id) { return id < 0 || id >= logitsSize; };
    // The ids the decoder is fed and must tell apart, as the tokenizer resolves them: a token beyond
    // the logits is fed to a decoder that has no row for it, and two on one id make the decoder read
    // one as the other (the end of the text as its start).
    const SpecialTokens& special = tokenizer.specialTokens();
    const std::pair<const char*, std::int64_t> decoderIds[] = {
        {"<|endoftext|>", special.endToken},       {"<|startoftranscript|>", special.startOfTranscriptToken},
        {"<|en|>", special.englishToken},          {"<|translate|>", special.translateToken},
        {"<|transcribe|>", special.transcribeToken}, {"<|startofprev|>", special.startOfPreviousToken},
        {"<|notimestamps|>", special.noTimestampsToken}, {"<|0.00|>", special.timeTokenBegin}};
    std::map<std::int64_t, std::string> taken;
    const auto take = [&](const std::string& text, std::int64_t id) -> std::optional<std::string> {
        if (beyond(id)) return fmt::format("{} is id {}, beyond the last logit {}", text, id, logitsSize - 1);
        const auto [other, added] = taken.emplace(id, text);
        if (!added && other->second != text)
            return fmt::format("{} and {} share the id {}", other->second, text, id);
        return std::nullopt;
    };
    for (const auto& [text, id] : decoderIds)
        if (auto fault = take(text, id)) return fault;
    // Every other control and language token the tokenizer names, the same way. A text it does not
    // name may resolve to its unknown token's id, which names another token.
    const auto unknown = tokenizer.convertTokenToId("<|not a token of any tokenizer|>");
    std::vector<std::string> texts(std::begin(controlTokenTexts), std::end(controlTokenTexts));
    for (const auto& code : Constants::languageCodes()) texts.push_back("<|" + code + "|>");
    for (int step = 1; step <= 1500; ++step)
        texts.push_back(fmt::format("<|{}.{:02}|>", step / 50, step % 50 * 2));
    for (const auto& text : texts) {
        const auto id = tokenizer.convertTokenToId(text);
        if (!id || (id == unknown && tokenizer.convertIdToToken(*id) != text)) continue;
        if (auto fault = take(text, *id)) return fault;
    }
    // None may sit on a regular token's id (the vocabulary proper, not the tokens added beside it):
    // the decoder would be fed that word for it, and write the word where it means the token.
    for (const auto& [id, text] : taken) {
        const auto there = tokenizer.convertIdToToken(id);
        if (there && *there != text && !tokenizer.isAddedToken(*there))
            return fmt::format("{} is id {}, the id of the regular token \"{}\"", text, id, *there);
    }
    // Its last id is the decoder's last logit: one token more or less shifts every special token
    // after the first differing id (<|transcribe|> would read as <|translate|>, every timestamp one
    // step off).
    if (!tokenizer.convertIdToToken(logitsSize - 1) || tokenizer.convertIdToToken(logitsSize))
        return fmt::format("its last id is not {}", logitsSize - 1);
    return std::nullopt;
}

std::optional<std::int64_t> ownLogitsSize(const WhisperTokenizer& tokenizer) {
    // Timestamps from <|0.00|> to <|30.00|> in steps of 0.02 s end the ids of a whole tokenizer.
    constexpr std::int64_t timestamps = 1501;
    const auto first = tokenizer.convertTokenToId("<|0.00|>");
    const auto last = tokenizer.convertTokenToId("<|30.00|>");
    if (!first || !last || *last != *first + timestamps - 1) return std::nullopt;
    return *first + timestamps;
}

std::optional<std::string> generationConfigFault(const fs::path& folder, std::int64_t logitsSize) {
    // The file is the conversion's to refuse when it is no JSON; only the ids it names are checked.
    const fs::path file = folder / "generation_config.json";
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error || size > ML::checkpointJsonLimit("generation_config.json")) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::string text(std::size_t(size), '\0');
    if (!in.read(text.data(), std::streamsize(size)) || Json::nestedDeeperThan(text, 16)) return std::nullopt;
    Json::Document document;
    try {
        document = Json::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!document.IsObject()) return std::nullopt;
    for (const char* key : generationIdKeys) {
        const Json::Value* value = Json::member(document, key);
        if (!value) continue;
        std::vector<std::int64_t> ids;
        collectIds(*value, ids, std::string_view(key) == "forced_decoder_ids");
        // A negative id is a placeholder some files use (-1 for "none"), not a row of the logits.
        for (const auto id : ids)
            if (id >= logitsSize)
                return fmt::format("{}: \"{}\" names the id {}, beyond the model's last logit {}", file.string(),
                                   key, id, logitsSize - 1);
    }
    return std::nullopt;
}

namespace {

// The tokenizer of the files in `folder` when they serve the model; else nothing, with `failure`
// saying why and `fault` the file that failed (within the folder). Makes no request.
std::shared_ptr<const WhisperTokenizer> tokenizerIn(const fs::path& folder, const Hub::HubApi& hub,
                                                    std::optional<std::int64_t> logitsSize,
                                                    std::string& failure, fs::path& fault) {
    // What the tokenizer is built from beyond the files' own syntax (its vocabulary, its special
    // tokens) is tokenizer.json's.
    fault = "tokenizer.json";
    try {
        const Hub::LanguageModelConfigurationFromHub configuration(folder, hub);
        const auto tokenizerConfig = configuration.tokenizerConfig();
        if (!tokenizerConfig) {
            failure = "The tokenizer in " + folder.string() + " has no tokenizer configuration";
            fault = "tokenizer_config.json";
            return nullptr;
        }
        const auto tokenizerData = configuration.tokenizerData();
        std::shared_ptr<const Tokenizers::Tokenizer> tokenizer =
            std::make_shared<Tokenizers::PreTrainedTokenizer>(*tokenizerConfig, tokenizerData, true);
        auto wrapped = std::make_shared<WhisperTokenizerWrapper>(std::move(tokenizer), folder);
        if (!logitsSize || *logitsSize < 1) return wrapped;
        if (const auto why = logitsFault(*wrapped, *logitsSize)) {
            failure = fmt::format("The tokenizer in {} does not fit the model's {} logits: {}", folder.string(),
                                  *logitsSize, *why);
            return nullptr;
        }
        // The generation settings beside it name ids of the same decoder.
        if (const auto why = generationConfigFault(folder, *logitsSize)) {
            failure = *why;
            fault = "generation_config.json";
            return nullptr;
        }
        return wrapped;
    } catch (const std::exception& error) {
        failure = "The tokenizer in " + folder.string() + " cannot be loaded: " + error.what();
        if (const auto file = fileAtFault(error))
            fault = file->is_relative() ? *file : file->lexically_relative(folder);
    }
    return nullptr;
}
} // namespace

std::shared_ptr<const WhisperTokenizer> loadTokenizer(ModelVariant variant,
                                                      const std::optional<fs::path>& tokenizerFolder,
                                                      const std::vector<fs::path>& additionalSearchPaths,
                                                      bool useBackgroundSession, bool download,
                                                      std::optional<std::int64_t> logitsSize) {
    const std::string name = tokenizerNameForVariant(variant);
    const Hub::HubApi hub(tokenizerFolder, std::nullopt, std::nullopt, useBackgroundSession, std::nullopt);
    const fs::path repoFolder = hub.localRepoLocation(Hub::Repo(name, Hub::RepoType::models));

    std::vector<fs::path> searchPaths = additionalSearchPaths;
    searchPaths.push_back(repoFolder);
    if (tokenizerFolder) searchPaths.push_back(*tokenizerFolder);

    // What the local copies lack, in words: reported when nothing may be fetched or the fetch fails.
    std::string localFailure;
    bool found = false;
    for (const auto& folder : searchPaths) {
        const fs::path file = folder / "tokenizer.json";
        std::error_code error;
        const bool exists = fs::exists(file, error);
        Logging::debug("Checking for local tokenizer at " + file.string() + " - " +
                       (exists ? "found" : "not found"));
        if (!exists) continue;
        found = true;
        std::string failure;
        fs::path fault;
        if (auto tokenizer = tokenizerIn(folder, hub, logitsSize, failure, fault)) {
            Logging::debug("Loading tokenizer from " + folder.string());
            return tokenizer;
        }
        Logging::error(failure);
        localFailure += (localFailure.empty() ? "" : "; ") + failure;
    }
    if (!found) {
        std::string searched;
        for (const auto& folder : searchPaths) searched += (searched.empty() ? "" : ", ") + folder.string();
        localFailure = "No tokenizer.json in " + searched;
        Logging::debug(localFailure);
    }
    if (!download) throw WhisperError::tokenizerUnavailable(localFailure + "; downloads are off");

    Logging::debug("Downloading tokenizer from Hub at " + repoFolder.string());
    try {
        std::shared_ptr<const Tokenizers::Tokenizer> tokenizer =
            Tokenizers::AutoTokenizer::from(name, hub, true);
        auto wrapped = std::make_shared<WhisperTokenizerWrapper>(std::move(tokenizer), repoFolder);
        if (logitsSize && *logitsSize > 0)
            if (const auto why = logitsFault(*wrapped, *logitsSize))
                throw WhisperError::tokenizerUnavailable(
                    fmt::format("The tokenizer {} does not fit the model's {} logits: {}", name, *logitsSize, *why));
        return wrapped;
    } catch (const WhisperError&) {
        throw;
    } catch (const std::exception& error) {
        // A broken local copy is the first thing to mend; the failed fetch alone would hide it.
        if (!found) throw;
        throw WhisperError::tokenizerUnavailable(localFailure + "; fetching " + name +
                                                 " failed too: " + error.what());
    }
}

std::shared_ptr<const WhisperTokenizer> loadOwnTokenizer(const fs::path& modelFolder,
                                                         std::optional<std::int64_t> logitsSize) {
    std::string failure;
    fs::path fault = "tokenizer.json";
    std::error_code error;
    if (!fs::exists(modelFolder / fault, error))
        throw ModelFileError(WhisperErrorKind::tokenizerUnavailable, modelFolder, fault,
                             "No tokenizer.json in " + modelFolder.string());
    if (auto tokenizer = tokenizerIn(
            modelFolder, Hub::HubApi(modelFolder, std::nullopt, std::nullopt, false, std::nullopt),
            logitsSize, failure, fault)) {
        Logging::debug("Loading tokenizer from " + modelFolder.string());
        return tokenizer;
    }
    Logging::error(failure);
    throw ModelFileError(WhisperErrorKind::tokenizerUnavailable, modelFolder, fault, failure);
}

} // namespace ModelUtilities

std::shared_ptr<const WhisperTokenizer> loadTokenizer(ModelVariant variant,
                                                      const std::optional<fs::path>& tokenizerFolder,
                                                      bool useBackgroundSession) {
    return ModelUtilities::loadTokenizer(variant, tokenizerFolder, {}, useBackgroundSession);
}

fs::path detectModelURL(const fs::path& folder, const std::string& name) {
    return ZuvudiDedi::ModelUtilities::detectModelURL(folder, name);
}

bool holdsRequiredModels(const fs::path& folder) {
    for (const char* name : {melModelName, encoderModelName, decoderModelName}) {
        const fs::path model = detectModelURL(folder, name);
        std::error_code error;
        if (!fs::exists(model, error)) return false;
        // A compiled model folder is complete only with its description.
        if (fs::is_directory(model, error) && !fs::exists(model / "model.json", error)) return false;
    }
    return true;
}

namespace {
// Where a finished download lists the files of a variant folder.
fs::path completionList(const fs::path& folder) {
    return folder.parent_path() / ".cache" / "duduvizize" / (folder.filename().string() + ".files");
}
// The hub's download records of the variant's files.
fs::path downloadRecords(const fs::path& folder) {
    return folder.parent_path() / ".cache" / "modelhub" / "download" / folder.filename();
}
// The files the finished download or installation of the folder listed, in the list's order;
// nothing when there is no list.
std::optional<std::vector<std::string>> listedFiles(const fs::path& folder) {
    std::ifstream list(completionList(folder));
    if (!list) return std::nullopt;
    std::vector<std::string> files;
    for (std::string relative; std::getline(list, relative);)
        if (!relative.empty()) files.push_back(relative);
    return files;
}
} // namespace

bool holdsCompleteModels(const fs::path& folder) {
    std::error_code error;
    const fs::path records = downloadRecords(folder);
    const bool fromHub = fs::is_directory(records, error);
    const auto listed = listedFiles(folder);
    // An installation moves its folder into place whole and lists it there: it stays installed
    // when a file goes missing afterwards, and loading it names that file (missingListedFile).
    if (!fromHub && listed) return fs::is_directory(folder, error) && !listed->empty();
    if (!holdsRequiredModels(folder)) return false;
    // A folder put in place by hand (a converted checkpoint) has neither; the models must do.
    if (!fromHub) return true;
    // A download that never finished has no list.
    if (!listed) return false;
    // A partial file means a transfer was cut.
    for (fs::recursive_directory_iterator it(records, error), end; fromHub && !error && it != end;
         it.increment(error)) {
        if (it->path().extension() == ".incomplete") return false;
    }
    // Each file the finished download listed must still be there, with the record the hub writes
    // once a file's content is complete (a missing one is fetched again). Contents are not read: a
    // file damaged afterwards shows when the model loads.
    for (const auto& relative : *listed) {
        if (!fs::is_regular_file(folder / relative, error)) return false;
        if (!fs::exists(records / (relative + ".metadata"), error)) return false;
    }
    return !listed->empty();
}

std::optional<fs::path> missingListedFile(const fs::path& folder) {
    const auto listed = listedFiles(folder);
    if (!listed) return std::nullopt;
    std::error_code error;
    for (const auto& relative : *listed)
        if (!fs::exists(folder / relative, error)) return fs::path(relative);
    return std::nullopt;
}

void forgetCompleteDownload(const fs::path& folder) {
    std::error_code error;
    fs::remove(completionList(folder), error);
}

void recordCompleteDownload(const fs::path& folder) {
    // Without the list the model never counts as installed, so a list that cannot be written
    // fails the download instead of letting it end as if it had worked.
    const auto fail = [&](const std::string& what, const std::error_code& error) {
        throw WhisperError::modelsUnavailable("The finished download of " + folder.filename().string() +
                                              " could not be recorded: " + what +
                                              (error ? ": " + error.message() : std::string()));
    };
    std::error_code error;
    const fs::path listPath = completionList(folder);
    fs::create_directories(listPath.parent_path(), error);
    if (error) fail("cannot create " + listPath.parent_path().string(), error);
    std::string text;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name.front() == '.') {
            if (it->is_directory(error)) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(error)) continue;
        text += fs::relative(it->path(), folder).generic_string() + '\n';
    }
    if (error) fail("cannot list " + folder.string(), error);
    if (text.empty()) fail(folder.string() + " holds no files", {});
    // Written beside, then moved over: a list cut in half would vouch for half a model.
    const fs::path temporary = listPath.string() + ".tmp";
    {
        errno = 0;
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
        if (!out.flush()) {
            const std::error_code cause(errno ? errno : EIO, std::generic_category());
            out.close();
            fs::remove(temporary, error);
            fail("cannot write " + temporary.string(), cause);
        }
    }
    fs::rename(temporary, listPath, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        fail("cannot move the list to " + listPath.string(), error);
    }
}

std::optional<fs::path> findLocalVariantFolder(const fs::path& repositoryFolder, const std::string& variant) {
    std::error_code error;
    if (variant.empty() || !fs::is_directory(repositoryFolder, error)) return std::nullopt;
    std::vector<std::string> names;
    for (fs::directory_iterator it(repositoryFolder, error), end; !error && it != end; it.increment(error)) {
        if (it->is_directory(error) && it->path().filename().string().front() != '.') {
            names.push_back(it->path().filename().string());
        }
    }
    for (const std::string& pattern : {"*" + variant, "*openai*" + variant}) {
        std::vector<std::string> matches;
        for (const auto& name : names) {
            if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) matches.push_back(name);
        }
        if (matches.size() == 1) {
            const fs::path folder = repositoryFolder / matches.front();
            if (holdsCompleteModels(folder)) return folder;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace dz
