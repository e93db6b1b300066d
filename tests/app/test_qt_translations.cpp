// Qt's own dialogs and buttons speak the window's language.
#include "app/qt_translations.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTranslator>
#include <gtest/gtest.h>

namespace vellumia {
namespace {

// Installs Qt's translations into the running application and checks both a direct lookup and the
// labels of real dialog buttons. The untranslated text is read first, so that the change seen at
// the end can be put down to the install call.
TEST(QtTranslations, QtsOwnButtonsAndDialogsAreInChinese)
{
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("Look in:"));
    const QString loaded = install_qt_translations(*QCoreApplication::instance());
    ASSERT_FALSE(loaded.isEmpty()) << "no qtbase_zh_CN.qm; scripts/install-deps installs qt6-translations-l10n";
    EXPECT_TRUE(loaded.endsWith(QStringLiteral("qtbase_zh_CN.qm"))) << loaded.toStdString();

    QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Open);
    for (const auto which : {QDialogButtonBox::Ok, QDialogButtonBox::Cancel, QDialogButtonBox::Open}) {
        // The ampersand marks the shortcut letter. Left in, "&Open" would differ from "Open" and
        // pass without being translated.
        const QString text = box.button(which)->text().remove(u'&');
        SCOPED_TRACE(text.toStdString());
        EXPECT_NE(text, QStringLiteral("OK"));
        EXPECT_NE(text, QStringLiteral("Cancel"));
        EXPECT_NE(text, QStringLiteral("Open"));
        bool chinese = false;
        for (const QChar c : text)
            chinese = chinese || (c.unicode() >= 0x4e00 && c.unicode() <= 0x9fff);
        EXPECT_TRUE(chinese);
    }
    EXPECT_NE(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("Look in:"));

    // Other tests read Qt's texts as they come.
    for (QTranslator* translator : QCoreApplication::instance()->findChildren<QTranslator*>()) {
        // findChildren returns a list of its own, so deleting a translator does not disturb the
        // loop.
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
}

}  // namespace
}  // namespace vellumia
