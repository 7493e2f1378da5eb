// A dictation in a KDE Plasma session as a user meets it: KWin (virtual backend, XWayland on) of
// an unprivileged user, the desktop's shortcut service holding Parlandio's keys, a native Wayland
// GTK window (mousepad) in front. A key pressed through KWin's own input fires the registration,
// the speech comes from a pipe microphone, and the text is read back from mousepad through the
// accessibility bus.
#include "SessionDictation.h"

#include "DesktopTestTools/EventLoop.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

#include <linux/input-event-codes.h>

using namespace ParlandioTest;

namespace {

QString fileText(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

const QString socketName = QStringLiteral("parlandio-kwin");
constexpr int altSpace = 0x08000020; // Alt+Space as the shortcut service stores it

// The display XWayland serves for the compositor with this pid (":N" on its command line).
QString xwaylandDisplay(qint64 compositor) {
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QString line = QString::fromLatin1(stat.readAll());
        const int close = line.lastIndexOf(')');
        if (!line.mid(0, close).contains("(Xwayland")) continue;
        if (line.mid(close + 2).split(' ').value(1).toLongLong() != compositor) continue;
        QFile command("/proc/" + entry + "/cmdline");
        if (!command.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& argument : command.readAll().split('\0'))
            if (argument.startsWith(':')) return QString::fromLatin1(argument);
    }
    return {};
}

class KwinDictationE2E : public SessionDictation {
protected:
    void SetUp() override {
        SetUpSession({"kwin_wayland", "Xwayland", "kbuildsycoca5"});
        if (IsSkipped() || HasFatalFailure()) return;
        // The keys KWin's input presses come through fake input, which KWin grants through
        // desktop entries; the application's own entry grants it too.
        writeDesktopEntry("parlandio-fake-keys", PARLANDIO_FAKE_KEYS);
        writeDesktopEntry("parlandio", PARLANDIO_BINARY);

        const QString kwin = session.root() + "/kwin_wayland"; // a plain copy without file capabilities
        ASSERT_TRUE(QFile::copy("/usr/bin/kwin_wayland", kwin));
        session.setVariable("XDG_CURRENT_DESKTOP", "KDE");
        session.setVariable("KDE_FULL_SESSION", "true");
        session.setVariable("KDE_SESSION_VERSION", "5");
        ASSERT_EQ(session.run("kbuildsycoca5", {"--noincremental"}, nullptr, 60000), 0);
        QProcess* compositor = session.start(kwin,
                                             {"--virtual", "--xwayland", "--no-lockscreen", "--socket",
                                              socketName, "--width", "1280", "--height", "720"},
                                             "kwin");
        ASSERT_NE(compositor, nullptr);
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(session.runtimeDir() + "/" + socketName); }, 30000))
            << session.log("kwin").toStdString();
        ASSERT_TRUE(waitUntil([&] { return session.hasBusName("org.kde.kglobalaccel"); }, 30000))
            << session.log("kwin").toStdString();
        QString display;
        ASSERT_TRUE(
            waitUntil([&] { return !(display = xwaylandDisplay(compositor->processId())).isEmpty(); }, 30000))
            << session.log("kwin").toStdString();
        session.setVariable("WAYLAND_DISPLAY", socketName);
        session.setVariable("DISPLAY", display);
        ASSERT_TRUE(enableAccessibility());
    }

    void writeDesktopEntry(const QString& name, const QString& program) {
        ASSERT_TRUE(session.writeFile(session.home() + "/.local/share/applications/" + name + ".desktop",
                                      ("[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" +
                                       program + "\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n")
                                          .toUtf8()));
    }

    // The shortcut service's keys for one of Parlandio's actions.
    QString keysOf(const QString& action, const QString& name) {
        QString out;
        session.run("dbus-send",
                    {"--session", "--print-reply", "--dest=org.kde.kglobalaccel", "/kglobalaccel",
                     "org.kde.KGlobalAccel.shortcut",
                     "array:string:parlandio," + action + ",Parlandio," + name},
                    &out, 5000);
        return out;
    }

    bool press(std::initializer_list<int> keys) {
        QStringList codes;
        for (int key : keys) codes << QString::number(key);
        return session.run(PARLANDIO_FAKE_KEYS, codes) == 0;
    }
};

TEST_F(KwinDictationE2E, TheDesktopsShortcutStartsADictationThatArrivesInANativeWindow) {
    ASSERT_NE(startParlandio(), nullptr);
    // Registered again at this start: the service holds Alt+Space for the dictation.
    const QString toggleName = QStringLiteral("Diktat starten/beenden");
    ASSERT_TRUE(waitUntil(
        [&] { return keysOf("toggle-dictation", toggleName).contains(QString::number(altSpace)); }, 30000))
        << keysOf("toggle-dictation", toggleName).toStdString() << session.log("parlandio").toStdString();

    dictateIntoMousepad([&] { return press({KEY_LEFTALT, KEY_SPACE}); });
}

// The Wayland clipboard as a native program pastes it.
QString waylandClipboard(UserSession& session) {
    QString out;
    session.run("wl-paste", {"--no-newline"}, &out, 5000);
    return out;
}

TEST_F(KwinDictationE2E, ANativeTerminalAndAGtkWindowWithoutAccessibilityGetTheTextNeverTheOldClipboard) {
    if (auto missing = missingPrograms({"konsole", "wl-copy", "wl-paste"}); !missing.isEmpty())
        PARLANDIO_SKIP_OR_FAIL("missing: " + missing.join(' ').toStdString());
    ASSERT_NE(startParlandio(), nullptr);
    const QString toggleName = QStringLiteral("Diktat starten/beenden");
    ASSERT_TRUE(waitUntil(
        [&] { return keysOf("toggle-dictation", toggleName).contains(QString::number(altSpace)); }, 30000))
        << session.log("parlandio").toStdString();
    // What the user copied before: it must come back, and never be pasted.
    ASSERT_NE(session.start("wl-copy", {"--foreground", "CLIP-N1"}, "wl-copy"), nullptr);
    ASSERT_TRUE(waitUntil([&] { return waylandClipboard(session) == "CLIP-N1"; }, 10000));
    auto press = [&] { return this->press({KEY_LEFTALT, KEY_SPACE}); };

    // Konsole as a native window, its shell copying every byte that arrives into a file. Its
    // terminal offers no editable text to the accessibility bus: the text goes through the
    // clipboard and KWin's fake input.
    const QString typed = session.home() + "/konsole.txt";
    QProcessEnvironment native;
    native.insert("QT_QPA_PLATFORM", "wayland");
    ASSERT_NE(session.start("konsole",
                            {"--separate", "-e", "sh", "-c", "stty raw -echo; exec cat > " + typed},
                            "konsole", native),
              nullptr);
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(typed); }, 30000))
        << session.log("konsole").toStdString();
    dictate(press);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(waitUntil([&] { return fileText(typed) == spokenText; }, 30000))
        << fileText(typed).toUtf8().toHex().toStdString() << "\n"
        << session.log("parlandio").toStdString();
    EXPECT_TRUE(waitUntil(
        [&] { return session.log("parlandio").contains("Text inserted via clipboard (fake input)"); }, 10000))
        << session.log("parlandio").toStdString();
    EXPECT_TRUE(waitUntil([&] { return waylandClipboard(session) == "CLIP-N1"; }, 10000))
        << waylandClipboard(session).toStdString();

    // A GTK window that is not on the accessibility bus.
    const QString written = session.home() + "/gtk.txt";
    native.insert("GDK_BACKEND", "wayland");
    native.insert("NO_AT_BRIDGE", "1");
    ASSERT_NE(session.start("/usr/bin/python3", {PARLANDIO_GTK_WINDOW, written}, "gtk", native), nullptr);
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(written); }, 30000)) << session.log("gtk").toStdString();
    dictate(press);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(waitUntil([&] { return fileText(written) == spokenText; }, 30000))
        << fileText(written).toStdString() << "\n"
        << session.log("parlandio").toStdString();
    EXPECT_TRUE(waitUntil([&] { return waylandClipboard(session) == "CLIP-N1"; }, 10000))
        << waylandClipboard(session).toStdString();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
