// The windows with the most text, at their default sizes and with the longest texts they show: no
// two texts overlap and every text has the room it needs, so nothing is cut or squeezed. A window
// may scroll its content (then the texts lie within the scrolled content) but never clip a text.
// The pictures land in <build>/test-artifacts/views.
#include "ViewTestSupport.h"

#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/GnomeSettings.h"
#include "DesktopTestTools/SessionBus.h"
#include "Platform/Desktop/Wayland/GnomeCustomShortcuts.h"
#include "Platform/Desktop/Wayland/RemoteDesktopPortal.h"
#include "TestSupport/SkipOrFail.h"

#include "Platform/Desktop/DesktopBackends.h"
#include "Views/DesktopRoadTexts.h"
#include "Views/MenuBarView.h"
#include "Views/ModelDownloadView.h"
#include "Views/OnboardingView.h"
#include "Views/Presentation.h"
#include "Views/SettingsView.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using namespace Parlandio;
using namespace Parlandio::Views;
using namespace ViewsTest;
using Platform::Desktop::DesktopRoads;

namespace {

struct PlacedText {
    QString text;
    QWidget* widget;
    QRect rect; // in the coordinates of `area`
    QWidget* area; // the window, or the scrolled content the text lies in
};

QString shownText(QWidget* widget) {
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        if (label->textFormat() == Qt::PlainText || !Qt::mightBeRichText(label->text())) return label->text();
        QTextDocument document;
        document.setHtml(label->text());
        return document.toPlainText();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        // The mnemonic's marker is not drawn ("&&" draws one "&").
        QString text = button->text();
        text.replace(QStringLiteral("&&"), QStringLiteral("\x01")).remove(QLatin1Char('&'));
        return text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    }
    return {};
}

std::vector<PlacedText> visibleTexts(QWidget& window) {
    std::vector<PlacedText> texts;
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(&window)) continue;
        const QString text = shownText(widget).trimmed();
        if (text.isEmpty()) continue;
        // Within a scroll area, texts are measured in the content it scrolls (the viewport's child).
        QWidget* area = &window;
        for (QWidget* step = widget; step != &window; step = step->parentWidget()) {
            QWidget* viewport = step->parentWidget();
            auto* scroll = qobject_cast<QAbstractScrollArea*>(viewport ? viewport->parentWidget() : nullptr);
            if (scroll && viewport == scroll->viewport()) {
                area = step;
                break;
            }
        }
        texts.push_back({text, widget, QRect(widget->mapTo(area, QPoint(0, 0)), widget->size()), area});
    }
    return texts;
}

// Fails the test for every text that is cut, squeezed, outside its area or on another text.
void expectReadable(QWidget& window, const std::string& name) {
    settle();
    screenshot(window, name);
    const auto texts = visibleTexts(window);
    ASSERT_FALSE(texts.empty());
    for (const auto& placed : texts) {
        SCOPED_TRACE(name + ": \"" + placed.text.toStdString() + "\"");
        const QWidget* widget = placed.widget;
        // Within the window, or within the content it scrolls.
        EXPECT_TRUE(QRect(QPoint(0, 0), placed.area->size()).contains(placed.rect))
            << "at " << placed.rect.x() << "," << placed.rect.y() << " " << placed.rect.width() << "x"
            << placed.rect.height() << " in " << placed.area->width() << "x" << placed.area->height();
        if (auto* label = qobject_cast<const QLabel*>(widget)) {
            if (label->wordWrap()) {
                EXPECT_GE(label->height(), label->heightForWidth(label->width()))
                    << "width " << label->width();
            } else {
                EXPECT_GE(label->width(), label->minimumSizeHint().width());
                EXPECT_GE(label->height(), label->minimumSizeHint().height());
            }
        } else {
            const QFontMetrics metrics(widget->font());
            EXPECT_GE(widget->width(), metrics.horizontalAdvance(placed.text));
            EXPECT_GE(widget->height(), metrics.height());
        }
    }
    for (std::size_t i = 0; i < texts.size(); ++i)
        for (std::size_t j = i + 1; j < texts.size(); ++j) {
            const auto& a = texts[i];
            const auto& b = texts[j];
            if (a.area != b.area || a.widget->isAncestorOf(b.widget) || b.widget->isAncestorOf(a.widget)) continue;
            EXPECT_FALSE(a.rect.intersects(b.rect))
                << name << ": \"" << a.text.toStdString() << "\" and \"" << b.text.toStdString() << "\" overlap";
        }
}

class TextLayout : public ::testing::Test {
protected:
    ~TextLayout() override { setDesktopRoads({}, {}, {}); }
    Environment env;
};

// GNOME has no tray: this window is the menu. Shown at the start, it then gets the longest lines it
// has: both road lines, the advice for the shortcuts and the portal's keyboard, a taken key and an
// error, as the desktop and the model load tell them.
TEST_F(TextLayout, TheMenuWindowOfAGnomeFirstRun) {
    LauncherWindow launcher(*env.state, {[] {}, [] {}, [] {}, [] {}});
    launcher.show();
    settle();
    DesktopRoads roads;
    roads.hotkeysOnlyInX11Windows = true;
    roads.shortcutPortal = true;
    roads.pasteKeys = Platform::Desktop::InsertionRoad::xtestPaste;
    roads.pasteOnlyInX11Windows = true;
    roads.hotkeyTakenBy = "org.gnome.desktop.wm.keybindings activate-window-menu";
    roads.advice = {DesktopRoads::Advice::gnomeKeyTaken, DesktopRoads::Advice::allowRemoteDesktop,
                    DesktopRoads::Advice::writeGnomeShortcuts};
    const auto lines = describeRoads(roads);
    setDesktopRoads(QString::fromStdString(lines.hotkeys), QString::fromStdString(lines.insertion),
                    QString::fromStdString(lines.advice));
    env.state->setToggleHotkeyProblem("in GNOME belegt (org.gnome.desktop.wm.keybindings activate-window-menu)");
    env.state->setErrorMessage(
        "Das Modell „Small“ lässt sich nicht laden: Die Datei model.safetensors ist beschädigt. Bitte das "
        "Modell in den Einstellungen löschen und erneut herunterladen.");
    expectReadable(launcher, "launcher-gnome-first-run");
}

// What a damaged model makes the menu say, the longest error line it shows.
const char* damagedModel =
    "Modell „Large v3 Turbo“ konnte nicht geladen werden: Die Datei "
    "„TextDecoder.mlmodelc/weights.safetensors“ ist unvollständig oder beschädigt. Bitte "
    "das Modell in den Einstellungen löschen und neu herunterladen.";

// The tray's menu: the red line wraps within the menu instead of stretching it across the screen.
TEST_F(TextLayout, TheMenuWithTheDamagedModelSentence) {
    MenuBarView view(*env.state, {[] {}, [] {}, [] {}, [] {}});
    QMenu& menu = *view.menu();
    const int plainWidth = menu.sizeHint().width();
    env.state->setErrorMessage(damagedModel);
    settle();
    menu.popup(QPoint(0, 0));
    ASSERT_TRUE(waitUntil([&] { return menu.isVisible(); }));
    expectReadable(menu, "menu-damaged-model");
    EXPECT_LE(menu.width(), std::max(plainWidth, MenuBarView::errorLineWidth + 60));
    auto* line = menu.findChild<QLabel*>();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text(), QString::fromUtf8(damagedModel));
    EXPECT_GT(line->height(), 2 * line->fontMetrics().height()); // wrapped
    menu.hide();
}

// GNOME's menu window: the same sentence wraps there, and the window shrinks back once the
// advice and the error are gone, unless the user made it taller.
TEST_F(TextLayout, TheMenuWindowShrinksBackWhenItsLinesGo) {
    LauncherWindow launcher(*env.state, {[] {}, [] {}, [] {}, [] {}});
    launcher.show();
    settle();
    const int plain = launcher.height();
    setDesktopRoads(QStringLiteral("X11-Tastenkürzel (nur in X11-Fenstern)"),
                    QStringLiteral("Zwischenablage"),
                    QStringLiteral("In GNOMEs Tastatur-Einstellungen die Tastenkürzel für Parlandio anlegen: "
                                   "Einstellungen › Allgemein › Desktop › „Anlegen“."));
    env.state->setErrorMessage(damagedModel);
    settle();
    expectReadable(launcher, "launcher-damaged-model");
    EXPECT_GT(launcher.height(), plain);
    setDesktopRoads({}, {}, {});
    env.state->setErrorMessage(std::nullopt);
    settle();
    EXPECT_EQ(launcher.height(), plain);
    // Made taller by hand, it stays so while lines come and go, each change refitting the window
    // more than once; a line beyond that height grows it, and it shrinks back to the user's height.
    const int chosen = plain + 200;
    launcher.resize(launcher.width(), chosen);
    env.state->setErrorMessage("Keine Sprache erkannt.");
    settle();
    EXPECT_EQ(launcher.height(), chosen);
    env.state->setErrorMessage(std::nullopt);
    settle();
    EXPECT_EQ(launcher.height(), chosen);
    launcher.refresh();
    EXPECT_EQ(launcher.height(), chosen);
    QString longLine;
    for (int i = 0; i < 30; ++i) longLine += QString::fromUtf8(damagedModel) + ' ';
    env.state->setErrorMessage(longLine.toStdString());
    settle();
    EXPECT_GT(launcher.height(), chosen);
    env.state->setErrorMessage(std::nullopt);
    settle();
    EXPECT_EQ(launcher.height(), chosen);
}

// The model list in the settings while a model is converted, with the longest size lines: the
// status names the conversion once and fits, also at its last moment.
TEST_F(TextLayout, TheModelListWhileAModelIsConverted) {
    for (WhisperModel model : allWhisperModels)
        env.provider->sizes[std::string(rawValue(model))] = {1'624'000'000, 1'618'000'000};
    ViewServices services;
    services.center = &env.center;
    SettingsView settings(*env.state, *env.models, services);
    settings.setCurrentIndex(1);
    settings.show();
    ASSERT_TRUE(waitUntil([&] { return env.models->modelSizes().size() == allWhisperModels.size(); }));
    struct Case {
        WhisperModel model;
        double fraction;
        const char* said;
    };
    for (const Case& c : {Case{WhisperModel::largeTurbo, 1.0, "Wird vorbereitet…"},
                          Case{WhisperModel::base, 0.42, "Wird vorbereitet…\n42%"}}) {
        SCOPED_TRACE(c.said);
        env.provider->conversionStep = c.fraction;
        env.provider->conversionGate = std::make_shared<Gate>();
        auto download = env.models->downloadModel(c.model);
        ASSERT_TRUE(waitUntil(
            [&] { return env.models->isConverting() && env.models->conversionProgress() == c.fraction; }));
        settle();
        ModelRow* row = settings.models()->list()->row(c.model);
        settings.models()->list()->ensureWidgetVisible(row);
        EXPECT_EQ(row->progressLabel()->text(), QString::fromUtf8(c.said));
        expectReadable(settings,
                       c.fraction == 1.0 ? "settings-models-converted" : "settings-models-converting");
        // Nothing hides to the right of the list either.
        EXPECT_FALSE(settings.models()->list()->horizontalScrollBar()->isVisible());
        EXPECT_LE(row->progressBlock()->geometry().right(), row->width());
        env.provider->conversionGate->open();
        ASSERT_TRUE(waitUntil([&] { return !env.models->isDownloading(); }));
    }
}

// The setup's last step with both keys taken: the red lines must not squeeze the key plates.
TEST_F(TextLayout, TheSetupsLastStepWithTakenKeys) {
    env.state->setToggleHotkeyProblem("von einem anderen Programm belegt");
    env.state->setCorrectionHotkeyProblem("von einem anderen Programm belegt");
    ViewServices services;
    services.center = &env.center;
    OnboardingView view(*env.state, *env.models, services, {},
                        [](std::chrono::milliseconds, std::function<void()>) {});
    view.show();
    view.moveTo(4);
    ASSERT_TRUE(waitUntil([&] { return !view.isAnimating(); }));
    expectReadable(view, "setup-4-keys-taken");
}

// An installation waiting for another program's installation of the same model: the settings'
// model list and the setup say so, and the sentence fits both.
TEST_F(TextLayout, AnInstallationWaitingForAnotherOne) {
    env.provider->waitingGate = std::make_shared<Gate>();
    env.state->setSelectedModelRaw("openai_whisper-tiny");
    auto download = env.models->downloadModel(WhisperModel::tiny);
    ASSERT_TRUE(waitUntil([&] { return env.models->isWaiting(); }));
    ViewServices services;
    services.center = &env.center;
    {
        SettingsView settings(*env.state, *env.models, services);
        settings.show();
        settings.setCurrentIndex(1);
        expectReadable(settings, "settings-models-waiting");
    }
    OnboardingView setup(*env.state, *env.models, services, {},
                         [](std::chrono::milliseconds, std::function<void()>) {});
    setup.show();
    setup.moveTo(3);
    ASSERT_TRUE(waitUntil([&] { return !setup.isAnimating(); }));
    settle();
    EXPECT_TRUE(setup.visibleTexts().contains(installWaitingText()))
        << setup.visibleTexts().join(" | ").toStdString();
    EXPECT_FALSE(setup.visibleTexts().contains("0%"));
    expectReadable(setup, "setup-3-waiting-for-another-installation");
    env.provider->waitingGate->open();
    ASSERT_TRUE(waitUntil([&] { return !env.models->isDownloading(); }));
}

// The microphone step without a sound server: the sentence in place of the badge fits.
TEST_F(TextLayout, TheSetupsMicrophoneStepWithoutASoundServer) {
    env.state->setHasMicrophonePermission(true);
    env.state->setMicrophoneProblem(std::string(MicrophoneStatus::noServer));
    ViewServices services;
    services.center = &env.center;
    OnboardingView view(*env.state, *env.models, services, {},
                        [](std::chrono::milliseconds, std::function<void()>) {});
    view.show();
    view.moveTo(1);
    ASSERT_TRUE(waitUntil([&] { return !view.isAnimating(); }));
    expectReadable(view, "setup-1-no-sound-server-layout");
}

// A desktop portal that offers a keyboard and fails every request: the settings' row then shows
// one of its longest lines, with a button.
class FailingRemoteDesktopPortal : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() == "GetAll") {
            connection.send(message.createReply(
                QVariant::fromValue(QVariantMap{{"version", uint(1)}, {"AvailableDeviceTypes", uint(1)}})));
        } else {
            connection.send(message.createErrorReply(QDBusError::Failed, "no such device"));
        }
        return true;
    }
};

// The settings of a GNOME first run, opened at the portal's keyboard as a message leads there: the
// default key taken (the row names the owner and offers a free key) and the portal's line in one of
// its longest states. Every line of the desktop row is within the page, and the button is in sight.
TEST_F(TextLayout, TheSettingsDesktopRowOfAGnomeSessionShowsEveryLine) {
    ASSERT_TRUE(ParlandioTest::useMemorySettings());
    if (!Platform::Desktop::GnomeCustomShortcuts::isAvailable())
        PARLANDIO_SKIP_OR_FAIL("GNOME's media-keys schema is not installed");
    SessionEnvironment gnome("wayland", "GNOME");
    QTemporaryDir folder;
    ParlandioTest::SessionBus bus(folder.path());
    if (!bus.running()) PARLANDIO_SKIP_OR_FAIL("dbus-daemon could not be started");
    QDBusConnection service = bus.connect("layout-portal");
    FailingRemoteDesktopPortal fake;
    ASSERT_TRUE(service.registerVirtualObject("/org/freedesktop/portal/desktop", &fake, QDBusConnection::SubPath));
    ASSERT_TRUE(service.registerService(Platform::Desktop::RemoteDesktopPortal::service));
    {
        // Opened at the start, as a first run does: the portal's answers come once the window shows.
        auto portal = std::make_shared<Platform::Desktop::RemoteDesktopPortal>(bus.connect("layout-app"));
        ViewServices services;
        services.center = &env.center;
        services.desktopSession = "Wayland (GNOME)";
        services.hotkeyRoad = describeRoads(DesktopRoads{}).hotkeys;
        services.insertionRoad =
            "Bedienungshilfen (AT-SPI), sonst Zwischenablage und Einfügen per Desktop-Portal (RemoteDesktop)";
        services.remoteDesktop = portal;
        env.state->setToggleHotkeyProblem(
            "in GNOME belegt (org.gnome.desktop.wm.keybindings activate-window-menu)");
        SettingsView settings(*env.state, *env.models, services);
        settings.present();
        ASSERT_TRUE(ParlandioTest::waitUntil([&] { return portal->probed(); }, 5000));
        ASSERT_TRUE(portal->isOffered());
        portal->ask();
        ASSERT_TRUE(ParlandioTest::waitUntil(
            [&] { return portal->grant().state == Platform::Desktop::RemoteDesktopGrant::State::failed; }, 5000));
        settings.presentAtDesktopKeyboard();
        settle();
        QPushButton* button = settings.general()->remoteDesktopButton();
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isVisible());
        EXPECT_TRUE(button->hasFocus());
        ASSERT_TRUE(settings.general()->adoptFreeKeyButton() && settings.general()->adoptFreeKeyButton()->isVisible());
        auto* page = qobject_cast<QScrollArea*>(settings.currentWidget());
        ASSERT_NE(page, nullptr);
        // The button and the line beside it, whole within what the page shows.
        const QRect shown = page->viewport()->rect();
        for (QWidget* widget : {static_cast<QWidget*>(button),
                                static_cast<QWidget*>(settings.general()->remoteDesktopLine())}) {
            const QRect at(widget->mapTo(page->viewport(), QPoint(0, 0)), widget->size());
            EXPECT_TRUE(shown.contains(at)) << at.y() << "+" << at.height() << " in " << shown.height();
        }
        expectReadable(settings, "settings-gnome-desktop-row");
        // Scrolled to its end, the page shows its last line whole.
        page->verticalScrollBar()->setValue(page->verticalScrollBar()->maximum());
        settle();
        const QRect line(settings.general()->permissionHint()->mapTo(page->viewport(), QPoint(0, 0)),
                         settings.general()->permissionHint()->size());
        if (settings.general()->permissionHint()->isVisible()) {
            EXPECT_LE(line.bottom(), shown.bottom());
        }
        screenshot(settings, "settings-gnome-desktop-row-end");
    }
    service.unregisterService(Platform::Desktop::RemoteDesktopPortal::service);
    service.unregisterObject("/org/freedesktop/portal/desktop");
}

} // namespace
