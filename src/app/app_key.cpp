#include "app/app.h"

#include "app/constants.h"
#include "app/dialogs.h"
#include "app/key_store.h"
#include "common/text_util.h"

#include <QLabel>
#include <QLineEdit>
#include <exception>

namespace vellumia {

// The entry's text is never logged or shown: the entry masks it and every box below names no key.

void App::_set_key_placeholder()
{
    _key_placeholder_active = true;
    ent_key->setText(_key_placeholder_token);
}

void App::_on_key_entry_focus_in()
{
    if (!_key_placeholder_active)
        return;
    ent_key->clear();
    _key_placeholder_active = false;
}

void App::_save_key()
{
    if (_key_placeholder_active) {
        deps_.dialogs->information(
            this, QStringLiteral("提示"),
            QStringLiteral("当前已是已保存的 Key 占位（星号）。如需更换，请先点击输入框再粘贴新 Key。"));
        return;
    }
    const QString key = trim_text(ent_key->text());
    if (key.isEmpty()) {
        deps_.dialogs->warning(this, QStringLiteral("提示"), QStringLiteral("请先输入 API Key。"));
        return;
    }
    if (!deps_.key_store) {
        deps_.dialogs->error(this, QStringLiteral("错误"), key_store_unavailable_text());
        return;
    }
    try {
        deps_.key_store->write(APP_VENDOR, APP_KEY_NAME, key);
    } catch (const std::exception& e) {
        deps_.dialogs->error(this, QStringLiteral("错误"),
                             QStringLiteral("保存失败：") + QString::fromUtf8(e.what()));
        return;
    }
    _loaded_key = key;
    _set_key_placeholder();
    var_key_saved->setText(QStringLiteral("已保存 Key"));
    deps_.dialogs->information(this, QStringLiteral("成功"),
                               QStringLiteral("Key 已保存到系统凭据（下次自动加载，界面不显示明文）。"));
}

QString App::_get_effective_key() const
{
    const QString typed = trim_text(ent_key->text());
    if (!typed.isEmpty() && !_key_placeholder_active)
        return typed;
    return _loaded_key ? trim_text(*_loaded_key) : QString();
}

}  // namespace vellumia
