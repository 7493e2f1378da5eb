#pragma once

// What a person reads about a failure: one German sentence, chosen by the error's type and kind,
// that names the cause once (the model by its display name, the hub's host, the file, the space
// needed and free). The libraries' own English account belongs in the log (logFailure).

#include "Models/Types.h"

#include <exception>
#include <string>
#include <vector>

namespace dz {
struct StoreLeftover;
}

namespace Parlandio {

// Fetching and converting a model (the setup, the settings' model list).
std::string installFailureText(const std::exception& error, WhisperModel model);
// What installations left in the model store that could not be removed, with where and how large,
// or that their size cannot be read (the settings' model list): empty when there is nothing.
std::string leftoversText(const std::vector<dz::StoreLeftover>& leftovers);
// Starting a recording: "Aufnahme konnte nicht gestartet werden: ...".
std::string recordingFailureText(const std::exception& error);
// Loading an installed model.
std::string loadFailureText(const std::exception& error, WhisperModel model);
// A model that did not load because it is no longer installed (its folder was removed while the
// application ran): the settings' list offers its download, and so does this sentence.
std::string modelNotInstalledText(WhisperModel model);
// Transcribing a recording with `model`. The first transcription loads the model's parts, so a
// model that does not load is told here too.
std::string transcriptionFailureText(const std::exception& error, WhisperModel model);

// Whether `error` says that a model does not load (its folder, one of its files, its tokenizer), as
// opposed to a failure of one transcription.
bool isLoadFailure(const std::exception& error);

// Writes "[Parlandio] <what>: <the error's English description>" to standard output.
void logFailure(const std::string& what, const std::exception& error);

} // namespace Parlandio
