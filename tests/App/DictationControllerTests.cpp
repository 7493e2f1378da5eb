/*
 * Drives DictationController with fakes for the recorder, the insertion, the overlay and the model
 * provider, around a WhisperService, ModelManager and AppState that work on a temporary folder.
 * One toggle() starts a recording, the next stops it, transcribes and inserts; correct() selects
 * the last insertion and then records. These and loadSelectedModel() return something to wait for,
 * so a test can leave a Gate shut, press a key or start another load meanwhile, and open the gate
 * later. Results are read from the state, the fakes' counters and the log on stdout.
 */
#include "App/DictationController.h"

#include "DuduvizIze/Core/WhisperError.h"
#include "Fakes.h"
#include "ModelTools/TestModelGenerator.h"
#include "TestSupport/CommaLocale.h"
#include "TestSupport/SkipOrFail.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <filesystem>

using namespace Parlandio;
using namespace ParlandioTest;
using Messages = DictationController::Messages;

namespace {

// Builds a fresh set of objects for each test. The members are public because some cases reach
// them from lambdas that take a DictationControllerTest&: a test class derived from this one could
// use protected members through its own type only, not through a reference to the base.
class DictationControllerTest : public ::testing::Test {
public:
    // The application object has to exist before the Qt objects are made. The same provider goes
    // to the service that loads models and to the manager that lists them, so a gate, pipeline or
    // error put into it by a test is met whichever of them asks.
    DictationControllerTest() {
        ensureApplication();
        provider = std::make_shared<FakeProvider>();
        models_folder = std::filesystem::path(dir.path().toStdString()) / "models";
        state = std::make_unique<AppState>(dir.filePath("settings.conf"), center);
        whisper = std::make_unique<WhisperService>(provider);
        models = std::make_unique<ModelManager>(provider, models_folder, center);
        controller = std::make_unique<DictationController>(recorder, *whisper, insertion, *models, overlay);
        controller->setAppState(state.get());
    }

    // Puts a placeholder folder named by the model's raw value where the manager looks for models.
    // The load itself goes through the fake provider, which is why tests choose its outcome by the
    // same folder name, such as openai_whisper-small.
    void install(WhisperModel model) {
        ModelTools::writePlaceholderVariant(models_folder / std::string(rawValue(model)));
    }

    // Selects nothing: it relies on Small being the selection of a fresh state. A pipeline, gate
    // or error for the model must be in the provider before this call. If the ASSERT fails it
    // leaves this helper only, and the calling test goes on.
    void loadInstalledSmall() {
        install(WhisperModel::small);
        waitFor(controller->loadSelectedModel());
        ASSERT_TRUE(state->isModelLoaded());
    }

    // Runs the event loop for a while.
    static void waitUntilIdleFor(std::chrono::milliseconds duration) {
        // Used to show that something does not happen: work that is queued gets its chance to run
        // before the test checks that nothing changed. The 10 ms bound each pass, so the end is
        // overrun by little.
        auto until = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < until)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    // Runs the event loop until the condition holds, for at most five seconds.
    static bool waitUntil(const std::function<bool()>& condition) {
        // The condition is tested before the clock, so one that holds already returns true without
        // running an event, and one that comes true in the last pass is not reported as a timeout.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > until) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    // A dictation of 1.5 s in which the model hears `text`; what it logged.
    std::string dictateWithoutWords(const char* text) {
        // The pipeline has to be in place before the load, which picks it up. The load stays
        // outside the capture, so that its own log line is not part of the returned text.
        provider->pipelines["openai_whisper-small"] = std::make_shared<FakePipeline>(std::vector<std::string>{text});
        loadInstalledSmall();
        state->setErrorMessage(std::nullopt);
        overlay.messages.clear();
        // 24000 samples at 16000 a second are the 1.5 s that the log line names, well above the
        // 8000 that are dropped as too short.
        recorder.nextSampleCount = 24000;
        return captureStdout([&] { dictate(); });
    }

    // One full dictation: start, stop, wait for the end.
    void dictate() {
        waitFor(controller->toggle());
        waitFor(controller->toggle());
    }

    // The order of the members matters at the end of a test: they are destroyed from the bottom
    // up. The controller goes first, while the recorder, insertion, overlay, models, service and
    // state it was given still exist, and the temporary folder goes last, after the state and the
    // manager that use it.
    QTemporaryDir dir;
    NotificationCenter center;
    std::shared_ptr<FakeProvider> provider;
    std::filesystem::path models_folder;
    std::unique_ptr<AppState> state;
    std::unique_ptr<WhisperService> whisper;
    std::unique_ptr<ModelManager> models;
    FakeRecorder recorder;
    FakeInsertion insertion;
    FakeOverlay overlay;
    std::unique_ptr<DictationController> controller;
};

// The plain course, with the provider's default pipeline, which hears "Hallo Welt". The other
// tests change one part of it.
TEST_F(DictationControllerTest, DictationRecordsTranscribesInsertsAndLogs) {
    loadInstalledSmall();
    state->setSelectedLanguageRaw("en");

    waitFor(controller->toggle());
    EXPECT_EQ(state->state(), TranscriptionState::recording);
    EXPECT_TRUE(state->showOverlay());
    EXPECT_TRUE(overlay.visible);

    // Set after the start, as the fake hands out its samples at the stop.
    recorder.nextSampleCount = 24000;
    std::string out = captureStdout([&] { waitFor(controller->toggle()); });

    EXPECT_EQ(insertion.inserted, std::vector<std::string>{"Hallo Welt"});
    EXPECT_EQ(state->lastInsertedText(), "Hallo Welt");
    // "Hallo" has 5 characters, the space 1 and "Welt" 4. The same 10 appears in the log line,
    // which names the length and not the text.
    EXPECT_EQ(state->lastInsertionLength(), 10);
    EXPECT_EQ(out, "[Parlandio] Text inserted via clipboard, length: 10\n");
    EXPECT_EQ(state->state(), TranscriptionState::idle);
    EXPECT_FALSE(state->showOverlay());
    EXPECT_FALSE(overlay.visible);
    EXPECT_FALSE(state->errorMessage().has_value());
}

// Quitting during a recording ends it without a transcription; a transcription under way when the
// application quits is not inserted any more (the event loop may still run for the clipboard), and
// neither key starts anything after the quit.
TEST_F(DictationControllerTest, QuittingEndsARecordingAndNothingIsInsertedOrStartedAfterIt) {
    auto pipeline = std::make_shared<FakePipeline>(std::vector<std::string>{"eins"});
    // The closed gate keeps the transcription under way, so that shutdown() falls between the stop
    // of the recording and the arrival of the text.
    pipeline->gate = std::make_shared<Gate>();
    provider->pipelines["openai_whisper-small"] = pipeline;
    loadInstalledSmall();
    waitFor(controller->toggle());
    auto transcribing = controller->toggle();
    ASSERT_EQ(state->state(), TranscriptionState::transcribing);
    // The shutdown comes before the gate is opened. The call is still waited for afterwards: it
    // has to finish normally, with its text discarded, and not hang.
    controller->shutdown();
    pipeline->gate->open();
    waitFor(transcribing);
    EXPECT_TRUE(insertion.inserted.empty());

    // The first controller takes no more presses, so the case of a running recording needs a
    // second one on the same recorder and state.
    auto other = std::make_unique<DictationController>(recorder, *whisper, insertion, *models, overlay);
    other->setAppState(state.get());
    // Set by hand because the first controller was shut down in the middle of a transcription. In
    // any state but idle the toggle below would not start a recording.
    state->setState(TranscriptionState::idle);
    waitFor(other->toggle());
    ASSERT_EQ(state->state(), TranscriptionState::recording);
    // Counted from here, since the first controller has already started and stopped the shared
    // recorder once.
    const int stops = recorder.stops, starts = recorder.starts;
    other->shutdown();
    EXPECT_EQ(recorder.stops, stops + 1);
    EXPECT_EQ(state->state(), TranscriptionState::idle);
    EXPECT_FALSE(state->showOverlay());
    EXPECT_FALSE(overlay.visible);
    waitFor(other->toggle());
    waitFor(other->correct());
    waitUntilIdleFor(std::chrono::milliseconds(50));
    EXPECT_EQ(recorder.starts, starts);
    EXPECT_EQ(state->state(), TranscriptionState::idle);
    EXPECT_TRUE(insertion.inserted.empty());
    // The shutdown also takes the controller's handler out of the recorder, which outlives it, so
    // a microphone lost later has nobody to call.
    EXPECT_FALSE(recorder.failureHandler);
}

// 8000 samples are half a second at 16 kHz, and the limit itself still counts as too short: 8000
// gives no transcription, 8001 gives one. Dropping a recording is no error, so neither the menu
// nor the overlay shows anything.
TEST_F(DictationControllerTest, RecordingsOfAtMost8000SamplesAreDroppedWithALogLineOnly) {
    auto pipeline = std::make_shared<FakePipeline>(std::vector<std::string>{"Text"});
    provider->pipelines["openai_whisper-small"] = pipeline;
    loadInstalledSmall();
    struct Case {
        std::size_t samples;
        int transcriptions;
    };
    for (Case c : {Case{0, 0}, Case{8000, 0}, Case{8001, 1}}) {
        // The pipeline is shared by the cases, so its counter starts again for each of them.
        pipeline->calls = 0;
        recorder.nextSampleCount = c.samples;
        std::string out = captureStdout([&] { dictate(); });
        EXPECT_EQ(pipeline->calls, c.transcriptions) << c.samples;
        EXPECT_EQ(state->state(), TranscriptionState::idle);
        EXPECT_FALSE(overlay.visible);
        EXPECT_FALSE(state->errorMessage().has_value());
        if (c.transcriptions == 0) {
            EXPECT_EQ(out, "[Parlandio] Recording too short to transcribe: " + std::to_string(c.samples) +
                               " samples\n");
            EXPECT_TRUE(overlay.messages.empty());
        }
    }
    // The pipeline was last called in the third case and got the recording whole, with nothing cut
    // off or padded on the way.
    EXPECT_EQ(pipeline->lastSampleCount, 8001u);
}

TEST_F(DictationControllerTest, PressesWhileTranscribingAreIgnored) {
    auto pipeline = std::make_shared<FakePipeline>(std::vector<std::string>{"eins"});
    // Holds the state at transcribing for as long as the test presses keys.
    pipeline->gate = std::make_shared<Gate>();
    provider->pipelines["openai_whisper-small"] = pipeline;
    loadInstalledSmall();
    waitFor(controller->toggle());
    auto stopping = controller->toggle();
    EXPECT_EQ(state->state(), TranscriptionState::transcribing);

    // Both presses are waited for while the gate is shut. They have to return by themselves; a
    // press that queued up behind the transcription would never finish here.
    waitFor(controller->toggle());
    waitFor(controller->correct());
    EXPECT_EQ(recorder.starts, 1);
    EXPECT_EQ(recorder.stops, 1);
    EXPECT_EQ(state->state(), TranscriptionState::transcribing);

    pipeline->gate->open();
    waitFor(stopping);
    EXPECT_EQ(state->state(), TranscriptionState::idle);
    // One insertion, although three presses of toggle() were made: the ignored one is not carried
    // out later either.
    EXPECT_EQ(insertion.inserted.size(), 1u);
}

TEST_F(DictationControllerTest, RefusedStartsNeverLeaveIdle) {
    // arrange brings about the one thing that stands in the way; message is what the menu then
    // says. The fixture is passed in because these lambdas capture nothing.
    struct Case {
        const char* name;
        std::function<void(DictationControllerTest&)> arrange;
        std::string message;
    };
    std::vector<Case> cases{
        {"no model", [](DictationControllerTest&) {}, Messages::noModel},
        {"microphone refused",
         [](DictationControllerTest& t) {
             t.loadInstalledSmall();
             t.recorder.permission = false;
         },
         Messages::microphoneDenied},
        {"recorder fails",
         [](DictationControllerTest& t) {
             t.loadInstalledSmall();
             // The recorder's error passes through the same text function as in the settings'
             // language, so the cause appears in German although the exception's own description
             // is English.
             t.recorder.startFailure = std::make_exception_ptr(AudioRecorderError::noMicrophone());
         },
         "Aufnahme konnte nicht gestartet werden: Kein Mikrofon gefunden."},
        {"model still loading",
         [](DictationControllerTest& t) {
             t.loadInstalledSmall();
             // Loaded and loading at once, as when another model is selected while one is in use.
             // The load under way decides, and the press is told to wait.
             t.state->setIsModelLoading(true);
         },
         Messages::modelLoading},
    };
    for (auto& c : cases) {
        DictationControllerTest* fresh = this;
        // Each case on a clean state.
        state->setIsModelLoaded(false);
        // The flags, the permission and the failure outlast a case, so each one a case may have
        // set is put back before the next.
        state->setIsModelLoading(false);
        state->setErrorMessage(std::nullopt);
        recorder.permission = true;
        recorder.startFailure = nullptr;
        c.arrange(*fresh);
        // Cleared once more after arrange, so that the message found below can only come from the
        // press.
        state->setErrorMessage(std::nullopt);
        waitFor(controller->toggle());
        EXPECT_EQ(state->state(), TranscriptionState::idle) << c.name;
        EXPECT_FALSE(state->showOverlay()) << c.name;
        // shown counts the appearances, so this catches an overlay that flashed up and was hidden
        // again, which a look at visible would miss.
        EXPECT_EQ(overlay.shown, 0) << c.name;
        EXPECT_EQ(state->errorMessage().value_or(""), c.message) << c.name;
    }
}

// A press during the load is told to wait; once the model is loaded that is no longer true, and the
// log says the model is ready.
TEST_F(DictationControllerTest, TheWaitForTheLoadIsNoLongerShownOnceTheModelIsLoaded) {
    install(WhisperModel::small);
    auto gate = std::make_shared<Gate>();
    provider->loadGates["openai_whisper-small"] = gate;
    auto load = controller->loadSelectedModel();
    // The load is still held by the gate, and the press returns without waiting for it: the key
    // answers at once and the user has to press again.
    waitFor(controller->toggle());
    EXPECT_EQ(state->errorMessage().value_or(""), Messages::modelLoading);
    gate->open();
    const std::string out = captureStdout([&] { waitFor(load); });
    EXPECT_TRUE(state->isModelLoaded());
    EXPECT_FALSE(state->errorMessage().has_value()) << *state->errorMessage();
    EXPECT_EQ(out, "[Parlandio] Model openai_whisper-small loaded\n");
    // The model is checked before the microphone, so a press that can't lead to a recording does
    // not bring up a permission request.
    EXPECT_EQ(recorder.permissionRequests, 0);
}

TEST_F(DictationControllerTest, SecondPressWhileWaitingForTheMicrophoneStartsNothing) {
    loadInstalledSmall();
    // Keeps the first press waiting for the permission, the stretch in which nothing is being
    // recorded yet but a start is already on its way.
    recorder.permissionGate = std::make_shared<Gate>();
    auto first = controller->toggle();
    auto second = controller->toggle();
    // The second press has to return while the gate is shut. It neither waits for the first nor
    // counts as the stop of its recording.
    waitFor(second);
    recorder.permissionGate->open();
    waitFor(first);
    EXPECT_EQ(recorder.starts, 1);
    // One request for two presses: the second was turned away before it asked for the microphone,
    // not after.
    EXPECT_EQ(recorder.permissionRequests, 1);
    EXPECT_EQ(state->state(), TranscriptionState::recording);
}

// Follows one message through what may and may not clear it: a short recording leaves it, a
// dictation that inserts text clears it, and so does a load that succeeds.
TEST_F(DictationControllerTest, ErrorMessageStaysUntilTheNextDictationSucceeds) {
    auto pipeline = std::make_shared<FakePipeline>(std::vector<std::string>{"Hallo"});
    provider->pipelines["openai_whisper-small"] = pipeline;
    loadInstalledSmall();
    pipeline->error = "Decoder exploded";
    dictate();
    EXPECT_EQ(state->state(), TranscriptionState::idle);
    EXPECT_FALSE(overlay.visible);
    // The cause, "Decoder exploded", is kept out of the menu; the sentence points to the log for
    // it.
    EXPECT_EQ(state->errorMessage().value_or(""), "Transkription fehlgeschlagen. Einzelheiten stehen im Protokoll.");

    // A recording too short to transcribe does not yet prove anything works again.
    pipeline->error.reset();
    recorder.nextSampleCount = 100;
    dictate();
    EXPECT_TRUE(state->errorMessage().has_value());

    // One second, above the limit of 8000, so this dictation runs through to the insertion.
    recorder.nextSampleCount = 16000;
    captureStdout([&] { dictate(); });
    EXPECT_EQ(insertion.inserted.size(), 1u);
    EXPECT_FALSE(state->errorMessage().has_value());

    pipeline->error = "Decoder exploded";
    dictate();
    ASSERT_TRUE(state->errorMessage().has_value());
    // Loading again proves the model usable, which is enough to take the failed transcription's
    // message away without a new dictation.
    waitFor(controller->loadSelectedModel());
    EXPECT_FALSE(state->errorMessage().has_value());
}

// A dictation the model heard no words in says so: in the menu (and so as a notification), in the
// overlay, and in the log. Blank text counts as none.
TEST_F(DictationControllerTest, ADictationWithoutWordsSaysSo) {
    for (const char* text : {"", " \n\t"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(text)));
        QStringList posted;
        // The connection is kept so that it can be cut before posted goes out of scope. Left in
        // place, the second round would append to the list of the first, which no longer exists.
        auto connection = QObject::connect(state.get(), &AppState::messagePosted,
                                           [&](const QString& message) { posted << message; });
        const std::string out = dictateWithoutWords(text);
        QObject::disconnect(connection);
        EXPECT_TRUE(insertion.inserted.empty());
        EXPECT_EQ(out, "[Parlandio] No speech recognized in 1.5 s of audio\n");
        EXPECT_EQ(state->state(), TranscriptionState::idle);
        EXPECT_EQ(state->errorMessage().value_or(""), Messages::noSpeech);
        // Exactly one message is posted: clearing the old one at the start of
        // dictateWithoutWords() posts nothing, and the menu and the overlay are not told
        // separately in a way that would double the notification.
        EXPECT_EQ(posted, QStringList{"Keine Sprache erkannt."});
        EXPECT_EQ(overlay.messages, std::vector<std::string>{"Keine Sprache erkannt."});
    }
}

// The log line is English, also on a German desktop, where the toolkit has set a decimal comma.
TEST_F(DictationControllerTest, TheNoSpeechLogLineKeepsItsDecimalPointUnderAGermanLocale) {
    // Has to stay alive for the whole dictation. Under this locale a number formatted with printf
    // would read 1,5, so the line has to be written by a way that does not follow the locale.
    const ParlandioTest::ScopedCommaLocale german;
    if (!german.active()) PARLANDIO_SKIP_OR_FAIL("no German locale installed");
    EXPECT_EQ(dictateWithoutWords(""), "[Parlandio] No speech recognized in 1.5 s of audio\n");
}

// With nothing inserted yet, correct() does nothing at all. After a dictation it passes the whole
// inserted text to the insertion, so that the new recording's text replaces the selection.
TEST_F(DictationControllerTest, CorrectionSelectsTheLastInsertionThenRecords) {
    loadInstalledSmall();
    waitFor(controller->correct());
    EXPECT_TRUE(insertion.selections.empty()); // nothing inserted yet
    EXPECT_EQ(state->state(), TranscriptionState::idle);

    captureStdout([&] { dictate(); });
    waitFor(controller->correct());
    EXPECT_EQ(insertion.selections, std::vector<std::string>{"Hallo Welt"});
    EXPECT_EQ(state->state(), TranscriptionState::recording);
    // One start for the dictation and one for the correction; the press that had nothing to
    // correct added none.
    EXPECT_EQ(recorder.starts, 2);
}

// The insertion checks what stands before the caret. Any answer but selected ends the correction
// before the recording, since the new text would otherwise land beside the old one or in another
// place.
TEST_F(DictationControllerTest, ACorrectionWhereTheDictationNoLongerStandsIsRefusedWithAMessage) {
    loadInstalledSmall();
    captureStdout([&] { dictate(); });
    using Check = TextInserting::CaretCheck;
    for (auto [check, message] : {std::pair{Check::moved, Messages::correctionMoved},
                                  std::pair{Check::unknown, Messages::correctionUnavailable},
                                  std::pair{Check::refused, Messages::correctionRefused},
                                  std::pair{Check::noAnswer, Messages::correctionNoAnswer}}) {
        insertion.caret = check;
        waitFor(controller->correct());
        EXPECT_EQ(state->errorMessage().value_or(""), message);
        EXPECT_EQ(state->state(), TranscriptionState::idle);
        // Still the one start of the dictation: the four refused corrections recorded nothing.
        EXPECT_EQ(recorder.starts, 1);
    }
}

TEST_F(DictationControllerTest, ACorrectionThatInsertedNothingChecksAgainNextTime) {
    loadInstalledSmall();
    captureStdout([&] { dictate(); });
    // The correction's recording is too short; the next press checks the text before the caret
    // again instead of trusting a selection that the user may have left meanwhile.
    waitFor(controller->correct());
    // 100 samples are below the limit, so the correction ends without an insertion, and the
    // selection it made is left unused.
    recorder.nextSampleCount = 100;
    waitFor(controller->toggle());
    ASSERT_EQ(state->state(), TranscriptionState::idle);
    insertion.caret = TextInserting::CaretCheck::moved;
    waitFor(controller->correct());
    EXPECT_EQ(state->state(), TranscriptionState::idle);
    insertion.caret = TextInserting::CaretCheck::selected;
    waitFor(controller->correct());
    EXPECT_EQ(state->state(), TranscriptionState::recording);
    recorder.nextSampleCount = 16000;
    captureStdout([&] { waitFor(controller->toggle()); });
    // Three presses of the correction key, three checks with the same text. The refused one is in
    // the list too, as the fake notes what it is asked before its answer counts.
    EXPECT_EQ(insertion.selections, (std::vector<std::string>{"Hallo Welt", "Hallo Welt", "Hallo Welt"}));
}

TEST_F(DictationControllerTest, CorrectionThatCannotRecordSelectsNothing) {
    loadInstalledSmall();
    captureStdout([&] { dictate(); });
    // The model is loaded and loading here, then neither. In both cases the correction has to give
    // up before it touches the selection in the user's window, because nothing could be recorded
    // to replace it.
    state->setIsModelLoading(true);
    waitFor(controller->correct());
    state->setIsModelLoading(false);
    state->setIsModelLoaded(false);
    waitFor(controller->correct());
    EXPECT_TRUE(insertion.selections.empty());
    EXPECT_EQ(state->errorMessage().value_or(""), Messages::noModel);
    EXPECT_EQ(state->state(), TranscriptionState::idle);
}

// lastInsertedText and its length stand for text that is known to be in the window. An insertion
// that did not succeed leaves both untouched, so a later correction can't select something that
// was not inserted.
TEST_F(DictationControllerTest, FailedInsertionIsNeitherRecordedNorLogged) {
    loadInstalledSmall();
    using Outcome = TextInserting::InsertionResult::Outcome;
    struct Case {
        Outcome outcome;
        std::optional<std::string> message;
    };
    for (Case c :
         {Case{Outcome::noPermission, std::nullopt}, Case{Outcome::failed, Messages::insertionFailed},
          Case{Outcome::leftOnClipboard, Messages::leftOnClipboard}}) {
        state->setErrorMessage(std::nullopt);
        insertion.outcome = c.outcome;
        std::string out = captureStdout([&] { dictate(); });
        // The log line speaks of inserted text, so it is left out even where the text did reach
        // the clipboard.
        EXPECT_EQ(out, "");
        EXPECT_EQ(state->lastInsertedText(), "");
        EXPECT_EQ(state->lastInsertionLength(), 0);
        EXPECT_EQ(state->errorMessage(), c.message);
        EXPECT_EQ(state->state(), TranscriptionState::idle);

        // The correction key then has nothing to select.
        waitFor(controller->correct());
        EXPECT_TRUE(insertion.selections.empty());
        EXPECT_EQ(state->state(), TranscriptionState::idle);
    }
}

// The desktop kept a key of the paste down, and its keyboard session was ended to release it: the
// menu says so, with what the text did, which of the key's events the desktop kept (a press never
// answered may have been typed: no failure is told then) and whether the keyboard has to be allowed
// again. A paste that went through is a note, not a failure; where the keyboard is gone, every
// dictation says so and leads to the settings' button that asks for it again.
TEST_F(DictationControllerTest, AKeyKeptDownByTheDesktopIsToldWithTheInsertion) {
    loadInstalledSmall();
    using Outcome = TextInserting::InsertionResult::Outcome;
    using Closure = Platform::Desktop::HeldKeyClosure;
    using Kind = AppState::MessageKind;
    using Action = AppState::MessageAction;
    // Builds the expected sentence as the menu shows it: the parts in order with one space
    // between. The first part finds text empty and gets no space, so {"A", "B"} gives "A B".
    const auto join = [](std::initializer_list<const char*> parts) {
        std::string text;
        for (const char* part : parts) text += (text.empty() ? "" : " ") + std::string(part);
        return text;
    };
    // The first fields are what the fake insertion reports, the last three what the menu must make
    // of it. pressUnanswered chooses between the two wordings for the same closure.
    struct Case {
        const char* name;
        Outcome outcome;
        Closure closure;
        bool pressUnanswered;
        bool keysToAllowAgain;
        std::string message;
        Kind kind;
        Action action;
    };
    // The outcome decides the kind: inserted and perhapsInserted are notes, leftOnClipboard is a
    // failure. The action follows the keyboard: a session that was renewed needs none, while one
    // that ended, or keys to be allowed again, leads to the settings. In the second row the
    // closure alone is enough, as keysToAllowAgain is false there.
    const Case cases[] = {
        {"inserted, release kept, renewed", Outcome::inserted, Closure::renewed, false, false,
         join({Messages::inserted, Messages::heldKeyRenewed}), Kind::note, Action::none},
        {"inserted, release kept, ended", Outcome::inserted, Closure::ended, false, false,
         join({Messages::inserted, Messages::heldKeyEnded}), Kind::note, Action::allowDesktopKeyboard},
        {"left, release kept, ended", Outcome::leftOnClipboard, Closure::ended, false, true,
         join({Messages::leftOnClipboard, Messages::heldKeyEnded}), Kind::failure, Action::allowDesktopKeyboard},
        {"inserted, press unanswered, renewed", Outcome::inserted, Closure::renewed, true, false,
         join({Messages::inserted, Messages::unansweredPressRenewed}), Kind::note, Action::none},
        {"perhaps inserted, press unanswered, renewed", Outcome::perhapsInserted, Closure::renewed, true, false,
         join({Messages::perhapsInsertedOnClipboard, Messages::unansweredPressRenewed}), Kind::note, Action::none},
        {"perhaps inserted, press unanswered, ended", Outcome::perhapsInserted, Closure::ended, true, true,
         join({Messages::perhapsInsertedOnClipboard, Messages::unansweredPressEnded}), Kind::note,
         Action::allowDesktopKeyboard},
        // The dictations after the close: the keys went another way, which did not reach the window.
        {"left, keyboard to allow again", Outcome::leftOnClipboard, Closure::none, false, true,
         join({Messages::leftOnClipboard, Messages::allowKeyboardAgain}), Kind::failure,
         Action::allowDesktopKeyboard},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state->setErrorMessage(std::nullopt);
        // The fake keeps these values from one dictation to the next, so every case sets the four
        // of them, also where they are false.
        insertion.outcome = c.outcome;
        insertion.heldKeyClosure = c.closure;
        insertion.pressUnanswered = c.pressUnanswered;
        insertion.keysToAllowAgain = c.keysToAllowAgain;
        captureStdout([&] { dictate(); });
        EXPECT_EQ(state->errorMessage().value_or(""), c.message);
        EXPECT_EQ(state->messageKind(), c.kind);
        EXPECT_EQ(state->messageAction(), c.action);
    }
    // A message of its own again: a failure that leads nowhere.
    state->setErrorMessage(Messages::noModel);
    EXPECT_EQ(state->messageKind(), Kind::failure);
    EXPECT_EQ(state->messageAction(), Action::none);
}

// Wherever the text stays on the clipboard in place of what the user had there, the message says
// so: a paste not fetched, one whose outcome is not known, and old content not read in time to come
// back. Where the clipboard was empty before, nothing was replaced and nothing is said of it.
TEST_F(DictationControllerTest, AClipboardLeftHoldingTheDictationIsSaid) {
    loadInstalledSmall();
    using Outcome = TextInserting::InsertionResult::Outcome;
    // Joins as in the test above: one space between parts, none before the first.
    const auto join = [](std::initializer_list<const char*> parts) {
        std::string text;
        for (const char* part : parts) text += (text.empty() ? "" : " ") + std::string(part);
        return text;
    };
    struct Case {
        const char* name;
        Outcome outcome;
        // replaced: the old content is gone and the dictation stands in its place. notSaved: the
        // old content was not read whole. x11Only: the text lies on the X11 clipboard alone. They
        // vary on their own, and the message is put together from them.
        bool replaced, notSaved, x11Only;
        std::string message;
    };
    // The outcome and replaced choose the first sentence, and notSaved may add a second. Read not
    // whole and left on the clipboard gives both leftInPlaceOfClipboard and oldClipboardNotSaved.
    // After an insertion, the second sentence depends on replaced: oldClipboardReplaced where
    // nothing came back, oldClipboardNotSaved where a part did.
    const Case cases[] = {
        {"not fetched", Outcome::leftOnClipboard, true, false, false, Messages::leftInPlaceOfClipboard},
        {"not fetched, empty before", Outcome::leftOnClipboard, false, false, false, Messages::leftOnClipboard},
        {"not fetched, X11 only", Outcome::leftOnClipboard, true, false, true, Messages::leftInPlaceOfX11Clipboard},
        {"not fetched, X11 only, empty before", Outcome::leftOnClipboard, false, false, true,
         Messages::leftOnX11Clipboard},
        {"not fetched, read not whole", Outcome::leftOnClipboard, true, true, false,
         join({Messages::leftInPlaceOfClipboard, Messages::oldClipboardNotSaved})},
        {"not known", Outcome::perhapsInserted, true, false, false, Messages::perhapsInserted},
        {"not known, empty before", Outcome::perhapsInserted, false, false, false,
         Messages::perhapsInsertedOnClipboard},
        {"inserted, nothing of the old read", Outcome::inserted, true, true, false,
         join({Messages::inserted, Messages::oldClipboardReplaced})},
        {"inserted, part of the old back", Outcome::inserted, false, true, false,
         join({Messages::inserted, Messages::oldClipboardNotSaved})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state->setErrorMessage(std::nullopt);
        insertion.outcome = c.outcome;
        insertion.oldClipboardReplaced = c.replaced;
        insertion.oldClipboardNotSaved = c.notSaved;
        insertion.leftOnX11ClipboardOnly = c.x11Only;
        captureStdout([&] { dictate(); });
        EXPECT_EQ(state->errorMessage().value_or(""), c.message);
    }
}

// The load of Tiny starts first and ends last. What counts is the order of the selections, not of
// the endings, so Tiny's late result has to be dropped.
TEST_F(DictationControllerTest, OverlappingLoadsEndWithTheNewestSelection) {
    install(WhisperModel::tiny);
    install(WhisperModel::small);
    auto tinyGate = std::make_shared<Gate>();
    provider->loadGates["openai_whisper-tiny"] = tinyGate;

    state->setSelectedModelRaw("openai_whisper-tiny");
    auto slowLoad = controller->loadSelectedModel();
    EXPECT_TRUE(state->isModelLoading());
    state->setSelectedModelRaw("openai_whisper-small");
    // Finishes while Tiny is still held at its gate, so a newer load does not wait for an older
    // one.
    waitFor(controller->loadSelectedModel());
    tinyGate->open();
    waitFor(slowLoad);

    EXPECT_EQ(whisper->currentModelName(), "openai_whisper-small");
    // Read after the late ending: it must neither replace the model in the service nor change the
    // flags that the newer load has set.
    EXPECT_TRUE(state->isModelLoaded());
    EXPECT_FALSE(state->isModelLoading());
}

// A selection without an installed model starts no load but still ends the claim of the one under
// way. Otherwise Tiny would become usable after the user had turned to another model.
TEST_F(DictationControllerTest, SelectingAModelThatIsNotInstalledSupersedesARunningLoad) {
    install(WhisperModel::tiny);
    auto tinyGate = std::make_shared<Gate>();
    provider->loadGates["openai_whisper-tiny"] = tinyGate;
    state->setSelectedModelRaw("openai_whisper-tiny");
    auto slowLoad = controller->loadSelectedModel();

    // Base was not installed in this test. Selecting it is no error either: the message stays
    // empty until a key is pressed.
    state->setSelectedModelRaw("openai_whisper-base");
    waitFor(controller->loadSelectedModel());
    EXPECT_FALSE(state->isModelLoaded());
    EXPECT_FALSE(state->isModelLoading());
    EXPECT_FALSE(state->errorMessage().has_value());

    tinyGate->open();
    waitFor(slowLoad);
    EXPECT_FALSE(state->isModelLoaded());
    // The service has to refuse the late model too, not just the flags in the state; a dictation
    // would otherwise be transcribed by a model that is not the selected one.
    EXPECT_FALSE(whisper->currentModelName().has_value());
    waitFor(controller->toggle());
    EXPECT_EQ(state->errorMessage().value_or(""), Messages::noModel);
}

TEST_F(DictationControllerTest, ARecordingStoppedDuringAModelLoadWaitsForItInsteadOfBeingLost) {
    loadInstalledSmall();
    // Tiny is given a gate and a text of its own, so that the inserted word tells which model did
    // the transcription.
    install(WhisperModel::tiny);
    auto tinyGate = std::make_shared<Gate>();
    provider->loadGates["openai_whisper-tiny"] = tinyGate;
    provider->pipelines["openai_whisper-tiny"] =
        std::make_shared<FakePipeline>(std::vector<std::string>{"klein"});

    waitFor(controller->toggle());
    ASSERT_EQ(state->state(), TranscriptionState::recording);
    state->setSelectedModelRaw("openai_whisper-tiny");
    auto load = controller->loadSelectedModel();
    std::string out;
    // Not waited for yet, because it can't finish before the load does. The state changes to
    // transcribing at once, which is what the user sees during the wait.
    auto stopping = controller->toggle();
    EXPECT_EQ(state->state(), TranscriptionState::transcribing);
    // Gives a transcription that did not wait time to show itself: Small's "Hallo Welt" would have
    // been inserted by now.
    waitUntilIdleFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(insertion.inserted.empty());

    tinyGate->open();
    out = captureStdout([&] {
        waitFor(load);
        waitFor(stopping);
    });
    // The recording began under Small and is transcribed by Tiny, the model that is loaded when
    // its turn comes.
    EXPECT_EQ(insertion.inserted, std::vector<std::string>{"klein"});
    EXPECT_FALSE(state->errorMessage().has_value());
    EXPECT_EQ(state->state(), TranscriptionState::idle);
}

TEST_F(DictationControllerTest, FailedLoadGivesTheGermanMessageWithItsCause) {
    const auto variant = models_folder / "openai_whisper-small";
    ModelTools::writeTestVariant(variant, ModelTools::TestModelOptions{});
    // A failure known by its text alone gives the general sentence. "Model not found" goes to the
    // log and is not repeated to the user.
    provider->loadErrors["openai_whisper-small"] = "Model not found";
    waitFor(controller->loadSelectedModel());
    EXPECT_FALSE(state->isModelLoaded());
    EXPECT_FALSE(state->isModelLoading());
    EXPECT_EQ(state->errorMessage().value_or(""),
              "Modell „Small“ konnte nicht geladen werden. Einzelheiten stehen im Protokoll.");

    // A file of the model that the loader names is named to the user, by its place in the model.
    provider->loadErrors.clear();
    // ModelFileError carries the model's folder, the file's path within it and the detail. The
    // sentence uses the path, so the user sees "AudioEncoder.mlmodelc/model.json" and neither the
    // full path nor the English detail.
    provider->loadFailures["openai_whisper-small"] = std::make_exception_ptr(
        dz::ModelFileError(dz::WhisperErrorKind::modelsUnavailable, variant,
                           "AudioEncoder.mlmodelc/model.json", "model.json: not valid JSON"));
    waitFor(controller->loadSelectedModel());
    EXPECT_EQ(state->errorMessage().value_or(""),
              "Modell „Small“ konnte nicht geladen werden: Die Datei „AudioEncoder.mlmodelc/model.json“ ist "
              "beschädigt. Bitte das Modell in den Einstellungen löschen und neu herunterladen.");
}

// A model that is installed but did not load is no missing model: the keys say why it did not load,
// as the load said, until the model is deleted.
TEST_F(DictationControllerTest, AKeyPressAfterAFailedLoadSaysWhyTheInstalledModelDidNotLoad) {
    const auto variant = models_folder / "openai_whisper-small";
    struct Case {
        const char* name;
        // Prepares the failure in the provider; it runs after the model was written and before the
        // load.
        std::function<void()> damage;
        std::string message;
    };
    const std::vector<Case> cases{
        {"a damaged file",
         [&] {
             provider->loadFailures["openai_whisper-small"] = std::make_exception_ptr(dz::ModelFileError(
                 dz::WhisperErrorKind::modelsUnavailable, variant, "TextDecoder.mlmodelc/weights.safetensors",
                 "weights.safetensors: cut short"));
         },
         "Modell „Small“ konnte nicht geladen werden: Die Datei „TextDecoder.mlmodelc/weights.safetensors“ "
         "ist beschädigt. Bitte das Modell in den Einstellungen löschen und neu herunterladen."},
        {"a load that fails", [&] { provider->loadErrors["openai_whisper-small"] = "Model not found"; },
         "Modell „Small“ konnte nicht geladen werden. Einzelheiten stehen im Protokoll."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both maps belong to the provider and outlast a case. A failure left from the first would
        // still be met in the second.
        provider->loadErrors.clear();
        provider->loadFailures.clear();
        // Written anew for each case, because the case before ended with the model deleted.
        ModelTools::writeTestVariant(variant, ModelTools::TestModelOptions{});
        c.damage();
        waitFor(controller->loadSelectedModel());
        ASSERT_FALSE(state->isModelLoaded());
        // The point of the test: the model is installed and not loaded. The key must therefore not
        // say that there is no model, as it does after the deletion below.
        ASSERT_TRUE(models->isModelAvailable(WhisperModel::small));
        EXPECT_EQ(state->errorMessage().value_or(""), c.message);

        // Whatever was said since, each key says it again and starts nothing.
        state->setLastInsertedText("Hallo");
        state->setLastInsertionLength(5);
        // Calls both keys through a pointer to member. unique_ptr has no ->* operator, which is
        // why the plain pointer is taken first.
        for (auto press : {&DictationController::toggle, &DictationController::correct}) {
            // An unrelated message is put in front, so that the expected one has to be said anew
            // by the press and is not just left over from the load.
            state->setErrorMessage(Messages::noSpeech);
            waitFor((controller.get()->*press)());
            EXPECT_EQ(state->errorMessage().value_or(""), c.message);
            EXPECT_EQ(state->state(), TranscriptionState::idle);
        }
        EXPECT_EQ(recorder.permissionRequests, 0);
        EXPECT_TRUE(insertion.selections.empty());

        // Deleted, it is missing indeed.
        models->deleteModel(WhisperModel::small);
        waitFor(controller->toggle());
        EXPECT_EQ(state->errorMessage().value_or(""), Messages::noModel);
    }
}

// The weights are read at the first dictation, after the load's check: a model found damaged then
// is a failed load. Its dictation is lost with the sentence naming the file, and the keys record
// nothing more until a load succeeds; a transcription that fails otherwise leaves the model usable.
TEST_F(DictationControllerTest, AModelFoundDamagedAtADictationRecordsNothingUntilALoadSucceeds) {
    const auto variant = models_folder / "openai_whisper-small";
    auto pipeline = std::make_shared<FakePipeline>(std::vector<std::string>{"Hallo"});
    provider->pipelines["openai_whisper-small"] = pipeline;
    loadInstalledSmall();
    const std::string said = "Modell „Small“ konnte nicht geladen werden: Die Datei "
                             "„TextDecoder.mlmodelc/weights.safetensors“ fehlt. Bitte das Modell in den "
                             "Einstellungen löschen und neu herunterladen.";
    // The same dictation fails twice for different reasons. A ModelFileError speaks against the
    // model itself; a decoding error speaks against this one recording and leaves the model in
    // use.
    const struct {
        const char* name;
        std::exception_ptr failure;
        std::string message; // empty: the model stays loaded
    } cases[] = {
        {"a weights file gone",
         std::make_exception_ptr(dz::ModelFileError(dz::WhisperErrorKind::modelsUnavailable, variant,
                                                    "TextDecoder.mlmodelc/weights.safetensors", "gone")),
         said},
        {"a decoder that fails", std::make_exception_ptr(dz::WhisperError::decodingFailed("no logits")), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        waitFor(controller->loadSelectedModel());
        ASSERT_TRUE(state->isModelLoaded());
        // Set after the load, which therefore succeeds; the pipeline fails when the recording is
        // transcribed. It is taken back right after, so that later dictations show the
        // controller's decision and not the same failure again.
        pipeline->failure = c.failure;
        captureStdout([&] { dictate(); });
        pipeline->failure = nullptr;
        EXPECT_EQ(state->state(), TranscriptionState::idle);
        // Read after the failing dictation, which did record. The presses that follow are measured
        // against it.
        const int starts = recorder.starts;
        if (c.message.empty()) {
            EXPECT_TRUE(state->isModelLoaded());
            captureStdout([&] { dictate(); });
            EXPECT_EQ(recorder.starts, starts + 1);
            continue;
        }
        EXPECT_EQ(state->errorMessage().value_or(""), c.message);
        // The state and the service both have to let go of the model: the keys look at the one, a
        // transcription would use the other.
        EXPECT_FALSE(state->isModelLoaded());
        EXPECT_FALSE(whisper->isModelLoaded());

        // The next press, and the one after, says it again and records nothing.
        for (int press = 0; press < 2; ++press) {
            // Cleared before each press, so the sentence must be remembered by the controller and
            // not merely still be standing in the menu.
            state->setErrorMessage(std::nullopt);
            waitFor(controller->toggle());
            EXPECT_EQ(state->errorMessage().value_or(""), c.message);
            EXPECT_EQ(state->state(), TranscriptionState::idle);
        }
        EXPECT_EQ(recorder.starts, starts);

        // A load that succeeds (a selection, a reinstall, a restart) makes the key record again.
        waitFor(controller->loadSelectedModel());
        ASSERT_TRUE(state->isModelLoaded());
        // Compared with the number before, since the insertions add up over the test.
        const auto inserted = insertion.inserted.size();
        captureStdout([&] { dictate(); });
        EXPECT_EQ(insertion.inserted.size(), inserted + 1);
    }
}

// A load that starts while the failing dictation transcribes (another model selected) decides about
// the model: the failure of the old pipeline does not refuse the new one.
TEST_F(DictationControllerTest, ADamagedModelFoundWhileANewLoadRunsLeavesTheNewModelUsable) {
    auto small = std::make_shared<FakePipeline>(std::vector<std::string>{"Hallo"});
    // Holds the transcription inside the old pipeline while the other model is loaded. The failure
    // comes out when the gate opens, at which time Base is already in use.
    small->gate = std::make_shared<Gate>();
    small->failure = std::make_exception_ptr(dz::ModelFileError(dz::WhisperErrorKind::modelsUnavailable,
                                                                models_folder / "openai_whisper-small",
                                                                "config.json", "gone"));
    provider->pipelines["openai_whisper-small"] = small;
    provider->pipelines["openai_whisper-base"] =
        std::make_shared<FakePipeline>(std::vector<std::string>{"Base"});
    install(WhisperModel::base);
    loadInstalledSmall();
    waitFor(controller->toggle());
    auto stop = controller->toggle();
    // The order depends on this wait. The transcription must have reached Small's pipeline before
    // the new load starts; otherwise it would wait for that load, as a recording stopped during a
    // load does, and be transcribed by Base without a failure.
    ASSERT_TRUE(waitUntil([&] { return small->calls == 1; }));
    state->setSelectedModel(WhisperModel::base);
    waitFor(controller->loadSelectedModel());
    ASSERT_TRUE(state->isModelLoaded());
    small->gate->open();
    captureStdout([&] { waitFor(stop); });
    // The lost dictation is still explained, and the sentence names Small, whose file is gone,
    // although Base is the selected and loaded model by now.
    EXPECT_EQ(
        state->errorMessage().value_or(""),
        "Modell „Small“ konnte nicht geladen werden: Die Datei „config.json“ fehlt. Bitte das Modell in "
        "den Einstellungen löschen und neu herunterladen.");
    EXPECT_TRUE(state->isModelLoaded());
    captureStdout([&] { dictate(); });
    // One insertion in total: the first dictation was lost with the old pipeline, and the second
    // went through the new one.
    EXPECT_EQ(insertion.inserted, std::vector<std::string>{"Base"});
}

// After a removed or deleted model the key's sentence and the settings' list agree: a model whose
// folder went while the application ran is said to be no longer installed, as the list offers its
// download, and the advice to delete a damaged model goes once it is deleted (a lost microphone said
// before it stays).
TEST_F(DictationControllerTest, AfterAModelIsRemovedOrDeletedTheKeySaysWhatTheListShows) {
    const auto variant = models_folder / "openai_whisper-small";
    auto pipeline = std::make_shared<FakePipeline>(std::vector<std::string>{"Hallo"});
    provider->pipelines["openai_whisper-small"] = pipeline;
    const auto missing = std::make_exception_ptr(dz::ModelFileError(
        dz::WhisperErrorKind::modelsUnavailable, variant, "TextDecoder.mlmodelc/weights.safetensors", "gone"));
    const std::string advice = "Modell „Small“ konnte nicht geladen werden: Die Datei "
                               "„TextDecoder.mlmodelc/weights.safetensors“ fehlt. Bitte das Modell in den "
                               "Einstellungen löschen und neu herunterladen.";
    const std::string notInstalled =
        "Modell „Small“ ist nicht mehr installiert. Bitte das Modell in den Einstellungen neu herunterladen.";
    const std::string lost = Messages::microphoneLost;
    // Three ways for a model to go. The first passes through the manager, which knows at once. The
    // second removes the folder behind its back, so nothing is noticed until something looks. The
    // third adds that look.
    const auto deleteInTheSettings = [&] { models->deleteModel(WhisperModel::small); };
    const auto removeByHand = [&] { std::filesystem::remove_all(variant); };
    const auto removeWhileTheListIsShown = [&] {
        removeByHand();
        models->refreshAvailableModels(); // what the shown list does once a second
    };
    // Says when the damage is found: as the model is loaded, as a recording is transcribed, or as
    // the rest of a recording is transcribed after its microphone went.
    enum class Found { atTheLoad, atADictation, atADictationThatLostItsMicrophone };
    struct Case {
        const char* name;
        Found found;
        std::function<void()> removeBefore; // before the failure
        std::string said;                   // the failure's sentence
        std::function<void()> removeAfter;  // once it was said
        std::optional<std::string> after;   // what the menu says then
    };
    // Take the fifth row: the dictation ends with the loss and the advice in one message, and
    // deleting the model takes away the advice alone, so the loss remains. In the last row the
    // folder goes unnoticed, so the advice stands until the press looks for itself.
    const std::vector<Case> cases{
        {"the folder removed before a dictation", Found::atADictation, removeByHand, notInstalled, {},
         notInstalled},
        {"the folder removed before a dictation that lost its microphone",
         Found::atADictationThatLostItsMicrophone, removeByHand, lost + " " + notInstalled, {},
         lost + " " + notInstalled},
        {"damaged at the load, deleted", Found::atTheLoad, {}, advice, deleteInTheSettings, std::nullopt},
        {"damaged at a dictation, deleted", Found::atADictation, {}, advice, deleteInTheSettings, std::nullopt},
        {"damaged at a dictation that lost its microphone, deleted", Found::atADictationThatLostItsMicrophone,
         {}, lost + " " + advice, deleteInTheSettings, lost},
        {"damaged at the load, removed while the list is shown", Found::atTheLoad, {}, advice,
         removeWhileTheListIsShown, std::nullopt},
        // Nothing has looked yet: the press does.
        {"damaged at a dictation, removed by hand", Found::atADictation, {}, advice, removeByHand, advice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        provider->loadFailures.clear();
        pipeline->failure = nullptr;
        state->setErrorMessage(std::nullopt);
        // The case before ended without the folder, so the model is installed again before the
        // load.
        install(WhisperModel::small);
        if (c.found == Found::atTheLoad) provider->loadFailures["openai_whisper-small"] = missing;
        captureStdout([&] { waitFor(controller->loadSelectedModel()); });
        if (c.found != Found::atTheLoad) {
            ASSERT_TRUE(state->isModelLoaded());
            pipeline->failure = missing;
            // Removed between the load and the recording: the model is still loaded and the key
            // still records, and the missing folder comes to light at the transcription.
            if (c.removeBefore) c.removeBefore();
            waitFor(controller->toggle());
            ASSERT_EQ(state->state(), TranscriptionState::recording);
            captureStdout([&] {
                if (c.found == Found::atADictation) {
                    waitFor(controller->toggle());
                } else {
                    recorder.loseMicrophone();
                    // The loss ends the recording without a key press, so there is no returned
                    // call to wait for and the state is watched instead. A failing ASSERT here
                    // leaves the lambda only.
                    ASSERT_TRUE(waitUntil([&] { return state->state() == TranscriptionState::idle; }));
                }
            });
        }
        EXPECT_EQ(state->errorMessage().value_or(""), c.said);
        if (c.removeAfter) c.removeAfter();
        // Compared as an optional, so that a message that is gone (nullopt) is told apart from one
        // that is empty.
        EXPECT_EQ(state->errorMessage(), c.after);

        // The key says there is no model, and the list (drawn from the installed models as the
        // press looked at them) offers its download.
        const int starts = recorder.starts;
        waitFor(controller->toggle());
        EXPECT_EQ(state->errorMessage().value_or(""), Messages::noModel);
        EXPECT_EQ(recorder.starts, starts);
        // The press has brought the manager up to date as well, also in the case where the folder
        // was removed by hand and nothing had looked before.
        EXPECT_FALSE(models->isModelAvailable(WhisperModel::small));
    }
}

TEST_F(DictationControllerTest, AMicrophoneLostMidDictationEndsItAtOnceAndInsertsWhatWasRecorded) {
    loadInstalledSmall();
    waitFor(controller->toggle());
    ASSERT_EQ(state->state(), TranscriptionState::recording);
    recorder.nextSampleCount = 24000;
    // The news comes on another thread; the state may change on the main thread only.
    std::atomic<int> offMainThread{0};
    QObject::connect(state.get(), &AppState::changed, [&] {
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) ++offMainThread;
    });
    std::string out = captureStdout([&] {
        recorder.loseMicrophone();
        // No key is pressed after the loss. Waiting runs the event loop, through which the news
        // reaches the main thread and ends the dictation.
        ASSERT_TRUE(waitUntil([&] { return !insertion.inserted.empty(); }));
        ASSERT_TRUE(waitUntil([&] { return state->state() == TranscriptionState::idle; }));
    });
    EXPECT_EQ(recorder.stops, 1);
    EXPECT_EQ(insertion.inserted, std::vector<std::string>{"Hallo Welt"});
    EXPECT_EQ(state->lastInsertedText(), "Hallo Welt");
    EXPECT_EQ(out, "[Parlandio] Text inserted via clipboard, length: 10\n");
    EXPECT_FALSE(overlay.visible);
    // An insertion that succeeds normally leaves the menu without a message. Here the loss is
    // still said, because the text may end earlier than what was spoken.
    EXPECT_EQ(state->errorMessage().value_or(""), Messages::microphoneLost);
    EXPECT_EQ(offMainThread, 0);

    // The next press starts a new dictation instead of stopping the one that has ended.
    waitFor(controller->toggle());
    // The second start shows that the controller had really returned to idle. Had it taken the
    // recording for still running, this press would have stopped it.
    EXPECT_EQ(recorder.starts, 2);
    EXPECT_EQ(state->state(), TranscriptionState::recording);
}

TEST_F(DictationControllerTest, ALostMicrophoneIsSaidBeforeWhateverElseTheDictationEndedWith) {
    auto pipeline = std::make_shared<FakePipeline>(std::vector<std::string>{"Hallo"});
    provider->pipelines["openai_whisper-small"] = pipeline;
    loadInstalledSmall();
    const std::string lost = Messages::microphoneLost;
    using Outcome = TextInserting::InsertionResult::Outcome;
    // insertions counts the attempts that reached the fake, not the successes, so an insertion
    // that fails is counted as 1. A recording too short or not transcribed never gets that far.
    struct Case {
        const char* name;
        std::size_t samples;
        std::optional<std::string> pipelineError;
        Outcome outcome;
        std::string message;
        std::size_t insertions;
    };
    // The loss comes first, then whatever else went wrong, with a space between. A recording of
    // 100 samples adds no second sentence, as being too short is told in the log alone.
    const std::vector<Case> cases{
        {"too short to transcribe", 100, std::nullopt, Outcome::inserted, lost, 0},
        {"transcription fails", 16000, "Decoder exploded", Outcome::inserted,
         lost + " Transkription fehlgeschlagen. Einzelheiten stehen im Protokoll.", 0},
        {"left on the clipboard", 16000, std::nullopt, Outcome::leftOnClipboard,
         lost + " " + Messages::leftOnClipboard, 1},
        {"insertion fails", 16000, std::nullopt, Outcome::failed, lost + " " + Messages::insertionFailed, 1},
    };
    for (const Case& c : cases) {
        // The list, the message and the fake's settings carry over from the case before, so the
        // counts below need a clean start.
        insertion.inserted.clear();
        state->setErrorMessage(std::nullopt);
        pipeline->error = c.pipelineError;
        insertion.outcome = c.outcome;
        recorder.nextSampleCount = c.samples;
        waitFor(controller->toggle());
        ASSERT_EQ(state->state(), TranscriptionState::recording) << c.name;
        recorder.loseMicrophone();
        ASSERT_TRUE(waitUntil([&] { return state->state() == TranscriptionState::idle; })) << c.name;
        EXPECT_EQ(state->errorMessage().value_or(""), c.message) << c.name;
        EXPECT_EQ(insertion.inserted.size(), c.insertions) << c.name;
        EXPECT_FALSE(overlay.visible) << c.name;
    }
}

TEST_F(DictationControllerTest, NewsOfALostMicrophoneThatComesLateChangesNothingMore) {
    loadInstalledSmall();
    // Idle: nothing to end.
    recorder.loseMicrophone();
    // Lets news that was passed on to the main thread arrive. Without it the checks would run
    // before there was anything to go wrong.
    waitUntilIdleFor(std::chrono::milliseconds(50));
    EXPECT_EQ(recorder.stops, 0);
    EXPECT_FALSE(state->errorMessage().has_value());

    // The user's stop comes before the news: one stop, one insertion, and the loss is still said.
    waitFor(controller->toggle());
    recorder.loseMicrophone();
    captureStdout([&] { waitFor(controller->toggle()); });
    waitUntilIdleFor(std::chrono::milliseconds(50));
    // The waiting news finds the recording already ended by the user. A second stop would add to
    // this count, and a second transcription to the insertions.
    EXPECT_EQ(recorder.stops, 1);
    EXPECT_EQ(insertion.inserted.size(), 1u);
    EXPECT_EQ(state->state(), TranscriptionState::idle);
    EXPECT_EQ(state->errorMessage().value_or(""), Messages::microphoneLost);

    // The controller is gone before the news is handled.
    waitFor(controller->toggle());
    recorder.loseMicrophone();
    // The news is still queued when the controller is destroyed, and running the event loop
    // afterwards must not call into it. The recorder, a member of the fixture, lives on.
    controller.reset();
    waitUntilIdleFor(std::chrono::milliseconds(50));
    // Still the one stop from the dictation before: the news that came too late did not reach the
    // recorder.
    EXPECT_EQ(recorder.stops, 1);
    EXPECT_FALSE(recorder.failureHandler); // a controller that is gone takes no more news
}

} // namespace
