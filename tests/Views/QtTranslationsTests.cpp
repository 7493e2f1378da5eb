// Qt's own words follow a German desktop: the key names in the menu's shortcuts, for one.

#include "ViewTestSupport.h"

#include "Views/QtTranslations.h"

#include <QCoreApplication>
#include <QKeySequence>

#include <gtest/gtest.h>

using namespace Parlandio::Views;

namespace {

TEST(QtTranslations, AGermanLocaleGetsQtsGermanKeyNamesAndAnotherKeepsQtsOwn) {
    ViewsTest::ensureApplication();
    auto& app = *QCoreApplication::instance();
    EXPECT_FALSE(installQtTranslations(app, QLocale(QLocale::English, QLocale::UnitedStates)));
    EXPECT_EQ(QKeySequence(QStringLiteral("Ctrl+Q")).toString(QKeySequence::NativeText), "Ctrl+Q");

    ASSERT_TRUE(installQtTranslations(app, QLocale(QLocale::German, QLocale::Austria)));
    EXPECT_EQ(QKeySequence(QStringLiteral("Ctrl+Q")).toString(QKeySequence::NativeText), "Strg+Q");
    EXPECT_EQ(QKeySequence(QStringLiteral("Ctrl+,")).toString(QKeySequence::NativeText), "Strg+,");
}

} // namespace
