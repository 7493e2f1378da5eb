/*
 * Loads Qt's own qtbase catalogue for a German locale and installs it in the application, giving
 * up with a line on standard output when either step fails.
 */
#include "Views/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <cstdio>

namespace Parlandio::Views {

bool installQtTranslations(QCoreApplication& app, const QLocale& locale) {
    if (locale.language() != QLocale::German) return false;
    // The translator lives as long as the application that owns it.
    auto* translator = new QTranslator(&app);
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // The || stops at a failed load, so an empty translator is never installed.
    if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), folder) ||
        !QCoreApplication::installTranslator(translator)) {
        std::printf("[Parlandio] Qt's German texts were not found in %s (package qt6-translations-l10n)\n",
                    qPrintable(folder));
        delete translator;
        return false;
    }
    return true;
}

} // namespace Parlandio::Views
