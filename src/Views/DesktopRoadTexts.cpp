/*
 * Turns the state of the desktop integration into German sentences for the user. Hotkeys, text
 * insertion and advice are worded from one DesktopRoads value by helpers that return sentence
 * fragments, which describeRoads gathers into one result. The keyboard permission of the desktop
 * portal is worded separately, from a RemoteDesktopGrant, as a status sentence paired with a short
 * action label. Everything is computed from the arguments and nothing is kept between calls, so a
 * changed state shows only after another call.
 */
#include "Views/DesktopRoadTexts.h"

namespace Parlandio::Views {

using Platform::Desktop::DesktopRoads;
using Platform::Desktop::InsertionRoad;

namespace {

// The switch names the fallback and the portal, if present, is put in front of it. Each enumerator
// has to set a text, because the portal prefix ends in "sonst" and needs something to follow it.
std::string hotkeyText(const DesktopRoads& roads) {
    std::string text;
    switch (roads.hotkeys) {
    case DesktopRoads::Hotkeys::x11Grab:
        text = roads.hotkeysOnlyInX11Windows ? "X11-Tastenkürzel (nur in X11-Fenstern)" : "X11-Tastenkürzel";
        break;
    case DesktopRoads::Hotkeys::kdeShortcuts:
        text = "KDE-Kurzbefehle (Systemeinstellungen › Kurzbefehle › Parlandio)";
        break;
    case DesktopRoads::Hotkeys::gnomeShortcuts:
        text = "GNOME-Tastenkürzel (parlandio --toggle)";
        break;
    case DesktopRoads::Hotkeys::swayBindings:
        text = "Tastenbelegung von sway (parlandio --toggle)";
        break;
    }
    // With the portal and kdeShortcuts this reads "Desktop-Portal (GlobalShortcuts), wo es bindet;
    // sonst KDE-Kurzbefehle (…)".
    if (roads.shortcutPortal) text = "Desktop-Portal (GlobalShortcuts), wo es bindet; sonst " + text;
    return text;
}

// The results complete "Einfügen per …" in insertionText, hence the dative and the missing
// article.
std::string pasteKeysText(InsertionRoad road) {
    switch (road) {
    case InsertionRoad::virtualKeyboard:
        return "virtueller Tastatur";
    case InsertionRoad::fakeInput:
        return "KWin-Eingabe";
    case InsertionRoad::remoteDesktopPortal:
        return "Desktop-Portal (RemoteDesktop)";
    // Any road without a case of its own is shown as XTest, so a new InsertionRoad needs a case
    // here to be named correctly.
    default:
        return "XTest";
    }
}

// Fragments are appended in reading order, each bringing its own separator. With all flags false
// and the default paste road the result is "Bedienungshilfen (AT-SPI), sonst Zwischenablage und
// Einfügen per XTest".
std::string insertionText(const DesktopRoads& roads) {
    std::string text = "Bedienungshilfen (AT-SPI)";
    if (roads.inputMethod) text += ", Eingabemethode des Compositors";
    text += roads.waylandClipboard ? ", sonst Wayland-Zwischenablage" : ", sonst Zwischenablage";
    text += " und Einfügen per " + pasteKeysText(roads.pasteKeys);
    // Has to follow the paste road directly, since the parenthesis qualifies that road and not the
    // clipboard.
    if (roads.pasteOnlyInX11Windows) text += " (nur in X11-Fenstern)";
    // Named, so that the user knows the roads above are the ones that serve until it answers.
    if (roads.waylandPending)
        text += "; die Wege des Wayland-Compositors (Zwischenablage, Tastatur, Eingabemethode) sind noch "
                "nicht erreicht: er hat noch nicht geantwortet";
    return text;
}

// Yields one complete sentence without a trailing space; the caller does the joining. `roads` is
// needed only for gnomeKeyTaken, which quotes what already holds the key.
std::string adviceText(const DesktopRoads& roads, DesktopRoads::Advice advice) {
    switch (advice) {
    case DesktopRoads::Advice::bindDesktopShortcut:
        return "Für alle Fenster ein Tastenkürzel des Desktops anlegen, das „parlandio --toggle“ (und "
               "„parlandio --correct“) ausführt.";
    case DesktopRoads::Advice::addSwayLines:
        return "Für alle Fenster die bindsym-Zeilen aus den Einstellungen in die Konfiguration des "
               "Compositors "
               "übernehmen.";
    case DesktopRoads::Advice::writeGnomeShortcuts:
        return "Für alle Fenster in den Einstellungen unter „Desktop“ die GNOME-Tastenkürzel anlegen.";
    case DesktopRoads::Advice::gnomeKeyTaken:
        return "Die Taste der GNOME-Tastenkürzel belegt GNOME schon selbst (" + roads.hotkeyTakenBy +
               "): in den Einstellungen eine andere aufnehmen und die Tastenkürzel neu schreiben.";
    case DesktopRoads::Advice::allowRemoteDesktop:
        return "Für das Einfügen in Wayland-Fenster ohne Bedienungshilfen in den Einstellungen unter "
               "„Desktop“ die Tastatur über das Desktop-Portal erlauben.";
    case DesktopRoads::Advice::installForKwin:
        return "Für das Einfügen in Wayland-Fenster ohne Bedienungshilfen Parlandio installieren (cmake "
               "--install), "
               "dann erlaubt KWin ihm die Eingabe.";
    }
    return {};
}

} // namespace

DesktopRoadTexts describeRoads(const DesktopRoads& roads) {
    DesktopRoadTexts texts;
    texts.hotkeys = hotkeyText(roads);
    texts.insertion = insertionText(roads);
    for (auto advice : roads.advice) {
        // The space goes before every sentence but the first, so an empty advice list leaves the
        // text empty, and the sentences keep the order of the list.
        if (!texts.advice.empty()) texts.advice += " ";
        texts.advice += adviceText(roads, advice);
    }
    return texts;
}

// The second text stays empty in the states that offer no action, asking and active. `remembers`
// matters only for active, `restoring` only for refused and `pressUnanswered` only for keyHeld.
RemoteDesktopTexts describeRemoteDesktop(const Platform::Desktop::RemoteDesktopGrant& grant, bool remembers) {
    using State = Platform::Desktop::RemoteDesktopGrant::State;
    // What the user is left with wherever the portal's keys do not serve.
    const std::string withoutKeys =
        " In Wayland-Fenstern ohne Bedienungshilfen fügt Parlandio dann nicht ein: "
        "Der Text bleibt in der Zwischenablage.";
    // withoutKeys begins with a space, so it is appended straight after a full stop. Asking and
    // active leave it out: the question is still open, or the keys do serve.
    switch (grant.state) {
    case State::notAsked:
        return {"Tastatur über das Desktop-Portal: nicht erlaubt." + withoutKeys, "&Erlauben …"};
    case State::asking:
        return {"Tastatur über das Desktop-Portal: GNOME fragt nach der Erlaubnis …", {}};
    case State::active:
        return {remembers ? "Tastatur über das Desktop-Portal: erlaubt, auch nach einem Neustart."
                          : "Tastatur über das Desktop-Portal: erlaubt, bis Parlandio beendet wird. Dieses "
                            "Desktop-Portal merkt sich die Erlaubnis nicht: nach jedem Start hier erneut "
                            "erlauben.",
                {}};
    case State::refused:
        return {std::string(grant.restoring
                                ? "Tastatur über das Desktop-Portal: Die gemerkte Erlaubnis wurde "
                                  "abgelehnt."
                                : "Tastatur über das Desktop-Portal: abgelehnt.") +
                    withoutKeys,
                "&Erneut fragen …"};
    case State::failed:
        // The portal's own account is English D-Bus text; it is in the log.
        return {"Tastatur über das Desktop-Portal: nicht verfügbar, das Desktop-Portal hat mit einem Fehler "
                "geantwortet. Einzelheiten stehen im Protokoll." +
                    withoutKeys,
                "&Erneut versuchen"};
    case State::ended:
        return {"Tastatur über das Desktop-Portal: Die Sitzung wurde in GNOME beendet." + withoutKeys,
                "&Erneut erlauben …"};
    case State::keyHeld:
        // What the dictation's message named: a press never answered, or a release not taken.
        return {std::string("Tastatur über das Desktop-Portal: Parlandio hat die Sitzung beendet, weil das "
                            "Desktop-Portal ") +
                    (grant.pressUnanswered ? "einen Tastendruck nicht beantwortet hat."
                                           : "das Loslassen einer Taste nicht rechtzeitig angenommen hat.") +
                    withoutKeys,
                "&Erneut erlauben …"};
    }
    // Reached only by a value outside the enumerators; both texts are then empty.
    return {};
}

} // namespace Parlandio::Views
