/*
 * Turns exceptions into the German sentences shown to the user. Each public text function finds
 * out the exception's type by dynamic_cast, from specific causes to general ones, and joins a
 * frame naming the action with a cause from the helpers. What it does not recognise gets a general
 * sentence that points to the log, where logFailure prints the exception's own wording. The text
 * functions call each other where one action can fail because of another: a transcription can
 * report a failed load, and a load a failed installation.
 */
#include "Services/FailureTexts.h"

#include "DuduvizIze/Core/CheckpointInstall.h"
#include "DuduvizIze/Core/WhisperError.h"
#include "Platform/Audio/AudioCapture.h"
#include "Platform/ML/ModelError.h"
#include "Services/AudioRecorder.h"
#include "Services/WhisperService.h"

#include <fmt/format.h>

#include <cstdio>
#include <new>

namespace Parlandio {

namespace {

// Sizes in decimal units, in German notation: what is needed rounded up, what is free rounded down,
// so the shortfall never looks smaller than it is.
std::string spaceText(std::uint64_t bytes, bool roundUp) {
    // Adding 999,999 before the division rounds up to whole megabytes. 1,234,567,890 bytes give
    // 1235 MB rounded up and 1234 MB rounded down.
    const std::uint64_t megabytes = (bytes + (roundUp ? 999'999 : 0)) / 1'000'000;
    if (megabytes < 1000) return fmt::format("{} MB", megabytes);
    // Whole tenths of a gigabyte, in integers to avoid floating-point rounding: 1235 MB rounded up
    // are 13 tenths, "1,3 GB"; 1234 MB rounded down are 12, "1,2 GB". 999,000,001 bytes rounded up
    // reach 1000 MB above and so become "1,0 GB".
    const std::uint64_t tenths = (megabytes + (roundUp ? 99 : 0)) / 100;
    return fmt::format("{},{} GB", tenths / 10, tenths % 10);
}

// The size of what an earlier installation left, which another user's unreadable folder hides.
std::string leftoverSizeText(const std::optional<std::uint64_t>& bytes) {
    // A missing size is not the same as zero, which would read "0 MB".
    return bytes ? spaceText(*bytes, true) : std::string("Größe nicht lesbar");
}

std::string inQuotes(std::string_view name) {
    return "„" + std::string(name) + "“";
}

// Begins with a space because it is appended to a finished sentence.
constexpr const char* seeLog = " Einzelheiten stehen im Protokoll.";

// For the start of a sentence, in the nominative. The causes that name the server in mid-sentence
// or in the dative write out their own form.
std::string hubName(const std::string& host) {
    return host.empty() ? std::string("Der Modellserver") : "Der Modellserver " + host;
}

// Gives the cause as whole sentences that fit behind the colon of installFailureText. An empty
// host, file or folder is handled by a shorter sentence in most cases, so that no gap shows in the
// text.
std::string installCause(const dz::CheckpointInstallError& error) {
    using Kind = dz::InstallFailureKind;
    const dz::InstallFailureDetails& d = error.details();
    // There is no default, so a compiler that warns about unhandled enumerators can point to a
    // kind added later. Until it has a case, such a kind ends in the general sentence after the
    // switch.
    switch (error.failure()) {
    case Kind::unknownVariant:
        return "Für dieses Modell ist keine Vorlage auf dem Modellserver bekannt.";
    case Kind::noNetwork:
        return "Keine Netzwerkverbindung, oder " + (d.host.empty() ? std::string("der Modellserver") :
                                                                    "der Modellserver " + d.host) +
               " ist nicht zu finden.";
    case Kind::hubUnreachable:
        return hubName(d.host) + " ist nicht erreichbar.";
    case Kind::connectionLost:
        return "Die Verbindung zu " + (d.host.empty() ? std::string("dem Modellserver") : d.host) +
               " ist abgebrochen. Ein neuer Versuch setzt den Download fort.";
    case Kind::accessRefused:
        return hubName(d.host) + " gibt dieses Modell nicht heraus.";
    case Kind::repositoryMissing:
        return hubName(d.host) + " führt dieses Modell nicht.";
    case Kind::fileMissing:
        return d.file.empty() ? "Auf dem Modellserver fehlt eine Datei des Modells."
                              : "Auf dem Modellserver fehlt die Datei " + d.file + ".";
    case Kind::hubFailed:
        return hubName(d.host) + " hat mit einem Fehler geantwortet.";
    case Kind::diskShort:
        // Needed and free space are rounded apart. 5,000,100,000 bytes needed and 4,999,900,000
        // free read "5,1 GB" and "4,9 GB"; rounding to the nearest tenth would show 5,0 for both
        // and make the refusal look absurd.
        return fmt::format("Nicht genug freier Speicherplatz in {}. Nötig sind {}, frei sind nur {}.",
                           d.folder.string(), spaceText(d.neededBytes.value_or(0), true),
                           spaceText(d.availableBytes, false));
    case Kind::diskFull:
        return d.folder.empty() ? std::string("Der Datenträger ist voll.")
                                : "Der Datenträger mit " + d.folder.string() + " ist voll.";
    case Kind::notStored:
        return d.folder.empty() ? std::string("Die Dateien konnten nicht gespeichert werden.")
                                : "Die Dateien konnten nicht in " + d.folder.string() +
                                      " gespeichert werden.";
    case Kind::notConvertible:
        return d.file.empty() ? std::string("Die Vorlage auf dem Modellserver ist fehlerhaft.")
                              : "Die Datei " + inQuotes(d.file) + " der Vorlage auf dem Modellserver ist fehlerhaft.";
    case Kind::notPlaced:
        return "Das umgewandelte Modell konnte nicht nach " + d.folder.string() + " verschoben werden.";
    case Kind::storeBlocked:
        return "Im Modellordner steht die Datei " + inQuotes(d.folder.string()) +
               ", wo ein Ordner sein muss. Bitte entfernen oder umbenennen, dann erneut laden.";
    case Kind::storeNotWritable:
        return "In den Ordner " + inQuotes(d.folder.string()) +
               " des Modellordners kann nicht geschrieben werden. Bitte beschreibbar machen (er ist "
               "vielleicht schreibgeschützt oder gehört einem anderen Benutzer), dann erneut laden.";
    case Kind::leftoverInTheWay:
        // For this kind neededBytes is shown as the size of the leftover itself, not as space an
        // installation needs.
        return "Der Rest einer früheren Installation, " + inQuotes(d.folder.string()) + " (" +
               leftoverSizeText(d.neededBytes) +
               "), lässt sich nicht löschen. Bitte von Hand löschen (er gehört vielleicht einem anderen "
               "Benutzer), dann erneut laden.";
    }
    return std::string("Unbekannter Fehler.") + seeLog;
}

// The settings' labels (MicrophoneStatus) as the causes of a start that failed.
constexpr const char* noSoundServer = "Kein Soundserver erreichbar (PulseAudio oder PipeWire).";
// Used by captureCause and recordingFailureText alike, so a missing microphone reads the same
// whichever of the two error types reports it.
constexpr const char* noMicrophone = "Kein Mikrofon gefunden.";

std::string captureCause(const Platform::Audio::AudioCaptureError& error) {
    using Kind = Platform::Audio::CaptureErrorKind;
    switch (error.kind()) {
    case Kind::noServer:
        return noSoundServer;
    case Kind::refused:
        return "Der Soundserver hat den Zugriff verweigert.";
    case Kind::noInput:
        return noMicrophone;
    case Kind::deviceLost:
        return "Das Mikrofon ist nicht mehr verfügbar.";
    // Has no more exact cause to offer, so it leaves the switch for the general sentence with the
    // pointer to the log.
    case Kind::failed:
        break;
    }
    return std::string("Der Soundserver hat die Aufnahme nicht begonnen.") + seeLog;
}

} // namespace

std::string leftoversText(const std::vector<dz::StoreLeftover>& leftovers) {
    // No leftovers give an empty text, so a caller can tell from the result that there is nothing
    // to report.
    if (leftovers.empty()) return {};
    std::uint64_t total = 0;
    bool unreadable = false, readable = false;
    std::string list;
    for (const auto& leftover : leftovers) {
        // An unreadable size adds nothing to the sum but sets its flag below. 300 MB readable
        // beside one unreadable folder gives "mindestens 300 MB"; with nothing readable, no amount
        // is named.
        total += leftover.bytes.value_or(0);
        (leftover.bytes ? readable : unreadable) = true;
        // Each size is rounded up by itself, while the total is rounded once from the exact bytes.
        // Two leftovers of 1,500,000 bytes are listed as 2 MB each with a total of 3 MB.
        list += (list.empty() ? "" : ", ") + inQuotes(leftover.folder.string()) + " (" +
                leftoverSizeText(leftover.bytes) + ")";
    }
    // What cannot be read adds an unknown amount to the total.
    const std::string occupied = !readable    ? std::string()
                                 : unreadable ? " und belegen mindestens " + spaceText(total, true)
                                              : " und belegen " + spaceText(total, true);
    return "Reste früherer Installationen ließen sich nicht löschen" + occupied + ": " + list +
           ". Bitte von Hand löschen (sie gehören vielleicht einem anderen Benutzer).";
}

// Decides whether transcriptionFailureText blames the model or the transcription. The kinds
// accepted here are those loadFailureText has a sentence for, so a kind added in one place belongs
// in the other too.
bool isLoadFailure(const std::exception& error) {
    if (const auto* whisper = dynamic_cast<const dz::WhisperError*>(&error))
        return whisper->kind() == dz::WhisperErrorKind::tokenizerUnavailable ||
               whisper->kind() == dz::WhisperErrorKind::modelsUnavailable;
    const auto* failure = dynamic_cast<const ML::ModelError*>(&error);
    // A ModelError of another kind, such as predictionFailed, comes from running a model and is no
    // load failure.
    return failure && failure->kind() == ML::ModelErrorKind::loadFailed;
}

// Picks one of three frames by how far the installation got: it cannot begin or be stored, the
// conversion failed, or the download failed. The cause behind the colon comes from installCause.
std::string installFailureText(const std::exception& error, WhisperModel model) {
    const std::string name = inQuotes(modelDisplayName(model));
    if (const auto* install = dynamic_cast<const dz::CheckpointInstallError*>(&error)) {
        switch (install->failure()) {
        case dz::InstallFailureKind::diskShort:
        case dz::InstallFailureKind::storeBlocked:
        case dz::InstallFailureKind::storeNotWritable:
        case dz::InstallFailureKind::leftoverInTheWay:
            return name + " kann nicht installiert werden: " + installCause(*install);
        case dz::InstallFailureKind::notConvertible:
        case dz::InstallFailureKind::notPlaced:
            return name + " konnte nicht umgewandelt werden: " + installCause(*install);
        // Download is the frame for the remaining kinds, so a kind that has nothing to do with the
        // network needs a case above.
        default:
            return "Download von " + name + " fehlgeschlagen: " + installCause(*install);
        }
    }
    // Running out of memory is put down to the conversion, not to the download.
    if (dynamic_cast<const std::bad_alloc*>(&error))
        return name + " konnte nicht umgewandelt werden: Nicht genug Arbeitsspeicher.";
    return "Download von " + name + " fehlgeschlagen." + seeLog;
}

// Takes both error types a start can end in: the recorder's own, and the capture error that
// startRecording passes on unchanged.
std::string recordingFailureText(const std::exception& error) {
    const std::string prefix = "Aufnahme konnte nicht gestartet werden: ";
    if (const auto* recorder = dynamic_cast<const AudioRecorderError*>(&error)) {
        switch (recorder->kind()) {
        case AudioRecorderErrorKind::noMicrophone:
            return prefix + noMicrophone;
        case AudioRecorderErrorKind::noSoundServer:
            return prefix + noSoundServer;
        case AudioRecorderErrorKind::permissionDenied:
            // Leaves the switch for the sentence on refused access, which a kind without a case
            // would get as well.
            break;
        }
        return prefix + "Der Zugriff auf das Mikrofon wurde verweigert.";
    }
    if (const auto* capture = dynamic_cast<const Platform::Audio::AudioCaptureError*>(&error))
        return prefix + captureCause(*capture);
    // Written out without the prefix, whose colon would announce a cause that is not known here.
    return "Aufnahme konnte nicht gestartet werden." + std::string(seeLog);
}

// Tests from the most exact cause to the least: a named file, then the kind of a WhisperError,
// then any other failed load. Moving a general test up would hide the file's name from the user.
std::string loadFailureText(const std::exception& error, WhisperModel model) {
    const std::string prefix = "Modell " + inQuotes(modelDisplayName(model)) + " konnte nicht geladen werden: ";
    // Added where the model's files are at fault and a new download replaces them. A lack of
    // memory does not get this advice, since it would not help.
    constexpr const char* again = " Bitte das Modell in den Einstellungen löschen und neu herunterladen.";
    // An installation error already has its own frame and cause, so its text is used whole,
    // without the prefix above.
    if (dynamic_cast<const dz::CheckpointInstallError*>(&error)) return installFailureText(error, model);
    if (dynamic_cast<const std::bad_alloc*>(&error)) return prefix + "Nicht genug Arbeitsspeicher.";
    // The file by its place within the model's folder, as the user finds it there.
    if (const auto* file = dynamic_cast<const dz::ModelFileError*>(&error))
        return prefix + "Die Datei " + inQuotes(file->file().generic_string()) +
               (file->missing() ? " fehlt." : " ist beschädigt.") + again;
    // A WhisperError of another kind matches neither test and goes on to the general sentence at
    // the end.
    if (const auto* whisper = dynamic_cast<const dz::WhisperError*>(&error)) {
        if (whisper->kind() == dz::WhisperErrorKind::tokenizerUnavailable)
            return prefix + "Die Tokenizer-Dateien des Modells fehlen oder sind beschädigt." + again;
        if (whisper->kind() == dz::WhisperErrorKind::modelsUnavailable)
            return prefix + "Dateien des Modells fehlen." + again;
    }
    if (const auto* failure = dynamic_cast<const ML::ModelError*>(&error);
        failure && failure->kind() == ML::ModelErrorKind::loadFailed)
        return prefix + "Eine Datei des Modells fehlt oder ist beschädigt." + again;
    return "Modell " + inQuotes(modelDisplayName(model)) + " konnte nicht geladen werden." + seeLog;
}

std::string modelNotInstalledText(WhisperModel model) {
    return "Modell " + inQuotes(modelDisplayName(model)) +
           " ist nicht mehr installiert. Bitte das Modell in den Einstellungen neu herunterladen.";
}

std::string transcriptionFailureText(const std::exception& error, WhisperModel model) {
    const std::string prefix = "Transkription fehlgeschlagen: ";
    // Comes first because the models load with the first transcription, so a damaged model may
    // show up only here. The user then reads about the model and its remedy instead of a failed
    // transcription.
    if (isLoadFailure(error)) return loadFailureText(error, model);
    if (const auto* service = dynamic_cast<const WhisperServiceError*>(&error);
        service && service->kind() == WhisperServiceErrorKind::modelNotLoaded)
        return prefix + "Es ist kein Modell geladen.";
    // std::bad_alloc does not count as a load failure, so memory running out while the models load
    // on first use is also reported as a failed transcription.
    if (dynamic_cast<const std::bad_alloc*>(&error)) return prefix + "Nicht genug Arbeitsspeicher.";
    return std::string("Transkription fehlgeschlagen.") + seeLog;
}

// Both strings are arguments and not the format, so a percent sign in an exception's text is
// printed as it stands.
void logFailure(const std::string& what, const std::exception& error) {
    std::printf("[Parlandio] %s: %s\n", what.c_str(), error.what());
    // Standard output is usually buffered in blocks when it goes to a file or pipe; without the
    // flush the line could be lost if the process ended abruptly.
    std::fflush(stdout);
}

} // namespace Parlandio
