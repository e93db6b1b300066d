#pragma once

#include <QString>

class QCoreApplication;

namespace vellumia {

// Qt's own texts (file dialogs, message box buttons, context menus) in Simplified Chinese, like
// the rest of the window: qtbase_zh_CN.qm (or windeployqt's qt_zh_CN.qm) from a "translations"
// folder beside the program, where the Windows package ships it, else from Qt's own translations
// folder. The translator belongs to
// `app`. Returns the file loaded, or an empty text when none was found (Qt's English remains).
QString install_qt_translations(QCoreApplication& app);

}  // namespace vellumia
