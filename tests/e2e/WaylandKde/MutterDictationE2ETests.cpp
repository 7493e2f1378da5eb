// A dictation in a GNOME session (mutter, headless, one virtual monitor) of an unprivileged user,
// started and stopped by `parlandio --toggle` as a GNOME custom shortcut runs it, with a native
// Wayland GTK window (mousepad) in front; the text is read back from mousepad through the
// accessibility bus.
#include "SessionDictation.h"

#include "DesktopTestTools/EventLoop.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

using namespace ParlandioTest;

namespace {

const QString socketName = QStringLiteral("parlandio-mutter");

class MutterDictationE2E : public SessionDictation {
protected:
    void SetUp() override {
        SetUpSession({"mutter", "Xwayland"});
        if (IsSkipped() || HasFatalFailure()) return;
        session.setVariable("XDG_CURRENT_DESKTOP", "GNOME");
        ASSERT_NE(session.start("mutter",
                                {"--headless", "--wayland", "--virtual-monitor", "1280x720", "--wayland-display",
                                 socketName, "--sm-disable"},
                                "mutter"),
                  nullptr);
        // mutter names its X display in its log once XWayland runs.
        QString display;
        const QRegularExpression announced(QStringLiteral("Using public X11 display (:\\d+)"));
        ASSERT_TRUE(waitUntil(
            [&] {
                auto match = announced.match(session.log("mutter"));
                if (match.hasMatch()) display = match.captured(1);
                return match.hasMatch() && QFile::exists(session.runtimeDir() + "/" + socketName);
            },
            30000))
            << session.log("mutter").toStdString();
        const QStringList authority =
            QDir(session.runtimeDir()).entryList({".mutter-Xwaylandauth.*"}, QDir::Files | QDir::Hidden);
        ASSERT_FALSE(authority.isEmpty());
        session.setVariable("WAYLAND_DISPLAY", socketName);
        session.setVariable("DISPLAY", display);
        session.setVariable("XAUTHORITY", session.runtimeDir() + "/" + authority.first());
        ASSERT_TRUE(enableAccessibility());

        // GTK windows become active only on a seat with a keyboard.
        QProcess* keyboard = session.start("/usr/bin/python3", {PARLANDIO_MUTTER_KEYBOARD}, "keyboard");
        ASSERT_NE(keyboard, nullptr);
        ASSERT_TRUE(waitUntil([&] { return session.log("keyboard").contains("ready"); }, 20000))
            << session.log("keyboard").toStdString();
    }

    bool toggle() { return session.run(PARLANDIO_BINARY, {"--toggle"}) == 0; }
};

TEST_F(MutterDictationE2E, TheToggleCommandDictatesIntoANativeWindow) {
    ASSERT_NE(startParlandio(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return session.log("parlandio").contains("[Parlandio] Session:"); }, 30000))
        << session.log("parlandio").toStdString();
    // mousepad maps after the application's own small window (there is no tray) and takes the focus.
    dictateIntoMousepad([&] { return toggle(); });
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
