/*
 * Searches the folders in order, trying both names in each, and stops at the first catalogue that
 * loads.
 */
#include "app/qt_translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>

namespace vellumia {

QString install_qt_translations(QCoreApplication& app)
{
    // applicationDirPath() needs the application object to exist already, hence the call after its
    // construction.
    const QStringList folders = {QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("translations")),
                                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
    // windeployqt writes Qt's catalogues as one qt_zh_CN.qm.
    for (const QString& folder : folders) {
        for (const QString& name : {QStringLiteral("qtbase_zh_CN"), QStringLiteral("qt_zh_CN")}) {
            auto* translator = new QTranslator(&app);
            if (translator->load(name, folder)) {
                QCoreApplication::installTranslator(translator);
                return translator->filePath();
            }
            // A translator that loaded nothing would otherwise stay a child of the application
            // until exit.
            delete translator;
        }
    }
    return {};
}

}  // namespace vellumia
