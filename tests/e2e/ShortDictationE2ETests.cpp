// A dictation shorter than a second ("Ja.", "Stopp.") as a user meets it: the real binary on a
// private X server, a private sound server whose microphone is a pipe this test speaks into, a
// loopback model hub serving a generated model whose decoder says the text its script lists for
// the seconds of speech it hears, and a text window to dictate into.
#include "E2eDesktop.h"

#include "DesktopTestTools/Desktop.h"
#include "DesktopTestTools/EventLoop.h"

#include <gtest/gtest.h>

using namespace ParlandioTest;

namespace {

const QString wordText = QStringLiteral("Ja.");

class ShortDictationE2E : public DesktopE2E {
protected:
    void SetUp() override {
        world = std::make_unique<E2eWorld>(QStringList{"xdotool", "espeak-ng", "sox"});
        desktop = world.get();
        if (!world->problem.empty()) PARLANDIO_SKIP_OR_FAIL(world->problem);
        // The model is installed the way the settings do it: through the application's store.
        world->serveModel(wordText, "Ein langer Satz.");
        const std::string error = installModel();
        ASSERT_EQ(error, "");

        startApplication(world->applicationEnvironment());
        if (HasFatalFailure()) return;
        startTarget(world->root + "/target.txt");
    }

    void TearDown() override {
        DesktopE2E::TearDown();
        world.reset();
    }

    std::unique_ptr<E2eWorld> world;
};

TEST_F(ShortDictationE2E, AWordOfUnderASecondArrives) {
    const auto word = spokenWord();
    ASSERT_EQ(word.size(), 12800u); // 0.8 s
    ASSERT_TRUE(startRecording()) << output().toStdString();
    speak(word);
    ASSERT_EQ(runProgram("xdotool", {"key", "alt+space"}), 0);
    EXPECT_TRUE(waitUntil([&] { return targetText() == wordText; }, 20000))
        << targetText().toStdString() << "\n"
        << output().toStdString();
}

} // namespace
