#pragma once

// Which variant a loaded model set is, where its tokenizer comes from, and where a variant's
// folder lies in a local model repository.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DuduvizIze/Core/ModelVariant.h"
#include "DuduvizIze/Core/Text/WhisperTokenizer.h"

namespace dz {

namespace ModelUtilities {

// The variant of a model set from the decoder's vocabulary size and the encoder's width: 51864 is
// the English-only vocabulary (widths 384, 512, 768, 1024 give tiny.en to medium.en, any other
// base.en), 51865 the multilingual one (384 to 1280 give tiny to large-v2, any other base), 51866
// large-v3 whatever the width; any other vocabulary logs an error line and gives base.
ModelVariant detectVariant(std::int64_t logitsDim, std::int64_t encoderDim);

// The tokenizer repository of a variant: "openai/whisper-" followed by the variant's description.
std::string tokenizerNameForVariant(ModelVariant variant);

// The variant's tokenizer: from the first folder holding a usable "tokenizer.json" among the
// additional folders, the hub cache's folder of the tokenizer repository (below `tokenizerFolder`,
// or the hub's default download base) and `tokenizerFolder` itself, in this order; with
// `logitsSize`, a tokenizer that does not fit the decoder (logitsFault) is passed over. When none
// is found, fetched from the tokenizer repository into the hub cache (and refused when it does not
// fit either). Without
// `download` nothing is fetched: WhisperError tokenizerUnavailable names the local file's own error,
// or the folders searched. A fetch that fails after a broken local copy names both failures; other
// hub and tokenizer errors of the fetch are thrown unchanged.
std::shared_ptr<const WhisperTokenizer>
loadTokenizer(ModelVariant variant, const std::optional<std::filesystem::path>& tokenizerFolder,
              const std::vector<std::filesystem::path>& additionalSearchPaths, bool useBackgroundSession,
              bool download = true, std::optional<std::int64_t> logitsSize = std::nullopt);

// Why the tokenizer cannot serve a decoder of `logitsSize` logits, in words; nothing when it can.
// Every control, language and timestamp token it names lies inside the logits, each at an id of its
// own, the ids the decoder takes for the ones it does not name too, none on a regular token's id;
// and its last id is the last logit.
std::optional<std::string> logitsFault(const WhisperTokenizer& tokenizer, std::int64_t logitsSize);

// The logits of the decoder that the tokenizer itself was made for: its timestamps, <|0.00|> to
// <|30.00|>, end its ids. Nothing when it does not name them so.
std::optional<std::int64_t> ownLogitsSize(const WhisperTokenizer& tokenizer);

// Why the ids that `folder`/generation_config.json names (the decoder's start, its end, the tokens
// it suppresses or forces, the language and task ids) do not fit `logitsSize` logits, naming the
// file and key; nothing when they do, or there is no such file or no JSON in it (which the
// conversion refuses).
std::optional<std::string> generationConfigFault(const std::filesystem::path& folder, std::int64_t logitsSize);

// The tokenizer that an installed model carries in its own folder, never another: ModelFileError
// (tokenizerUnavailable) naming the file, when the folder holds no tokenizer.json or its files do
// not load or do not fit the decoder's `logitsSize` (logitsFault, and generationConfigFault for
// generation_config.json beside them). Makes no request.
std::shared_ptr<const WhisperTokenizer> loadOwnTokenizer(const std::filesystem::path& modelFolder,
                                                         std::optional<std::int64_t> logitsSize);

} // namespace ModelUtilities

// The same without additional folders.
std::shared_ptr<const WhisperTokenizer>
loadTokenizer(ModelVariant variant, const std::optional<std::filesystem::path>& tokenizerFolder,
              bool useBackgroundSession);

// Where the named model lies in a model folder.
std::filesystem::path detectModelURL(const std::filesystem::path& folder, const std::string& name);

// The names of the three models every model folder must hold.
inline constexpr const char* melModelName = "MelSpectrogram";
inline constexpr const char* encoderModelName = "AudioEncoder";
inline constexpr const char* decoderModelName = "TextDecoder";
inline constexpr const char* prefillModelName = "TextDecoderContextPrefill";

// True when the folder holds the three required models.
bool holdsRequiredModels(const std::filesystem::path& folder);

// The one rule for an installed variant. A folder that an installation moved into place and listed
// counts while it is there: a file of it that goes missing afterwards is named by its load. One that
// came from the hub must hold the required models and every file that the finished download listed,
// with its download record, and no partial file of a cut transfer (a missing file is fetched again).
// A folder put in place by hand (no download records, no list) counts by its models alone. Reads no
// file contents.
bool holdsCompleteModels(const std::filesystem::path& folder);
// The first file that the finished download or installation of the folder listed and that is no
// longer there (its path within the folder); nothing when all are, or nothing was listed.
std::optional<std::filesystem::path> missingListedFile(const std::filesystem::path& folder);
// After a finished download: lists the variant folder's files. Before a download starts,
// the list goes, so a download cut short never looks finished.
void recordCompleteDownload(const std::filesystem::path& folder);
void forgetCompleteDownload(const std::filesystem::path& folder);

// The one folder of a local model repository that holds the variant's complete models, found by
// its name as the download finds it (ending in the variant, else containing "openai" and ending in
// it); nothing when there is no such folder or more than one. Touches no network.
std::optional<std::filesystem::path> findLocalVariantFolder(const std::filesystem::path& repositoryFolder,
                                                            const std::string& variant);

} // namespace dz
