#pragma once

#include <QLocale>

class QCoreApplication;

namespace Parlandio::Views {

// Where the locale's language is German, installs Qt's own German texts (Debian's
// qt6-translations-l10n) into the application, so the toolkit's words (key names such as "Strg+Q",
// standard buttons and dialogs) match the rest of the interface. Answers whether they were loaded;
// without the package Qt keeps its English texts.
bool installQtTranslations(QCoreApplication& app, const QLocale& locale = QLocale());

} // namespace Parlandio::Views
