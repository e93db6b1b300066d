#include "app/app.h"

#include "core/constants.h"
#include "app/dialogs.h"
#include "keys/key_store.h"
#include "core/text_util.h"

#include <QLabel>
#include <QLineEdit>
#include <exception>
#include <utility>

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
    _key_answered = true;  // a read still under way would bring the older key back
    _set_key_placeholder();
    var_key_saved->setText(QStringLiteral("已保存 Key"));
    deps_.dialogs->information(this, QStringLiteral("成功"),
                               QStringLiteral("Key 已保存到系统凭据（下次自动加载，界面不显示明文）。"));
}

void App::_load_stored_key()
{
    _key_read_started = true;
    if (_key_answered || !deps_.key_store)
        return;
    // A failed read leaves the run without a stored key, silently.
    deps_.key_store->read_later(APP_VENDOR, APP_KEY_NAME, this, [this](KeyReadResult result) {
        _on_stored_key_read(result.error ? std::nullopt : std::move(result.secret));
    });
}

void App::_on_stored_key_read(std::optional<QString> secret)
{
    const bool start_waiting = std::exchange(_start_waits_for_key, false);
    if (!_key_answered) {
        _key_answered = true;
        _loaded_key = std::move(secret);
        if (_loaded_key && !_loaded_key->isEmpty()) {
            var_key_saved->setText(QStringLiteral("已加载保存的 Key"));
            // What the operator typed, or an entry they clicked into to paste, stays as it is;
            // the stored key still counts whenever the entry is left empty.
            if (ent_key->text().isEmpty() && !ent_key->hasFocus())
                _set_key_placeholder();
        }
    }
    if (start_waiting && !destroyed_)
        _on_start();
}

QString App::_get_effective_key() const
{
    const QString typed = trim_text(ent_key->text());
    if (!typed.isEmpty() && !_key_placeholder_active)
        return typed;
    return _loaded_key ? trim_text(*_loaded_key) : QString();
}

}  // namespace vellumia
