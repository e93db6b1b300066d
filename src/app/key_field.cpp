#include "app/key_field.h"

#include "app/dialogs.h"
#include "app/form_grid.h"
#include "core/constants.h"
#include "core/text_util.h"
#include "keys/key_store.h"

#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <exception>
#include <utility>

namespace vellumia {
namespace {

// Runs the field's focus-in handler beside the entry's own focus handling, which still runs.
class KeyEntryFocusFilter : public QObject {
public:
    KeyEntryFocusFilter(KeyField* field, QObject* parent) : QObject(parent), field_(field) {}

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::FocusIn)
            field_->on_entry_focus_in();
        return false;
    }

private:
    KeyField* field_;
};

}  // namespace

KeyField::KeyField(std::shared_ptr<KeyStore> store, std::shared_ptr<Dialogs> dialogs, QWidget* window,
                   QGridLayout* grid, int row, QWidget* group)
    : QObject(group), store_(std::move(store)), dialogs_(std::move(dialogs)), window_(window)
{
    // The stored key is read once the window has been painted: an unlock prompt or a slow store
    // must not hold back the window.
    answered_ = !store_;

    ent_key = make_entry(QString(), "key_entry", group);
    // QLineEdit rereads its mask character only on a style change, which a style sheet sends only
    // to a widget that is already polished.
    ent_key->ensurePolished();
    ent_key->setStyleSheet(QStringLiteral("QLineEdit#key_entry { lineedit-password-character: 42; }"));
    ent_key->setEchoMode(QLineEdit::Password);
    place(grid, ent_key, row, 1, 2, Stick::Full, pad_y(3, 3));
    ent_key->installEventFilter(new KeyEntryFocusFilter(this, ent_key));

    QPushButton* save_key = make_button(QStringLiteral("保存/更新 Key"), "save_key_button", group);
    place(grid, save_key, row, 3, 1, Stick::Left, pad_x(4, 4));
    connect(save_key, &QPushButton::clicked, this, &KeyField::save);

    const bool key_loaded = loaded_ && !loaded_->isEmpty();
    var_key_saved =
        make_label(key_loaded ? QStringLiteral("已加载保存的 Key") : QStringLiteral("未保存 Key"), group, "Hint");
    var_key_saved->setObjectName(QStringLiteral("key_status_label"));
    place(grid, var_key_saved, row, 4, 1, Stick::Left, pad_x(6, 6));
}

void KeyField::set_placeholder()
{
    placeholder_active_ = true;
    ent_key->setText(placeholder_token_);
}

void KeyField::on_entry_focus_in()
{
    if (!placeholder_active_)
        return;
    ent_key->clear();
    placeholder_active_ = false;
}

void KeyField::save()
{
    if (placeholder_active_) {
        dialogs_->information(
            window_, QStringLiteral("提示"),
            QStringLiteral("当前已是已保存的 Key 占位（星号）。如需更换，请先点击输入框再粘贴新 Key。"));
        return;
    }
    const QString key = trim_text(ent_key->text());
    if (key.isEmpty()) {
        dialogs_->warning(window_, QStringLiteral("提示"), QStringLiteral("请先输入 API Key。"));
        return;
    }
    if (!store_) {
        dialogs_->error(window_, QStringLiteral("错误"), key_store_unavailable_text());
        return;
    }
    try {
        store_->write(APP_VENDOR, APP_KEY_NAME, key);
    } catch (const std::exception& e) {
        dialogs_->error(window_, QStringLiteral("错误"), QStringLiteral("保存失败：") + QString::fromUtf8(e.what()));
        return;
    }
    loaded_ = key;
    answered_ = true;  // a read still under way would bring the older key back
    set_placeholder();
    var_key_saved->setText(QStringLiteral("已保存 Key"));
    dialogs_->information(window_, QStringLiteral("成功"),
                          QStringLiteral("Key 已保存到系统凭据（下次自动加载，界面不显示明文）。"));
}

void KeyField::load_stored()
{
    if (answered_ || !store_)
        return;
    // A failed read leaves the run without a stored key, silently.
    store_->read_later(APP_VENDOR, APP_KEY_NAME, this, [this](KeyReadResult result) {
        on_stored_read(result.error ? std::nullopt : std::move(result.secret));
    });
}

void KeyField::on_stored_read(std::optional<QString> secret)
{
    if (!answered_) {
        answered_ = true;
        loaded_ = std::move(secret);
        if (loaded_ && !loaded_->isEmpty()) {
            var_key_saved->setText(QStringLiteral("已加载保存的 Key"));
            // What the operator typed, or an entry they clicked into to paste, stays as it is;
            // the stored key still counts whenever the entry is left empty.
            if (ent_key->text().isEmpty() && !ent_key->hasFocus())
                set_placeholder();
        }
    }
    emit stored_key_read();
}

QString KeyField::effective_key() const
{
    const QString typed = trim_text(ent_key->text());
    if (!typed.isEmpty() && !placeholder_active_)
        return typed;
    return loaded_ ? trim_text(*loaded_) : QString();
}

bool KeyField::entry_empty() const { return trim_text(ent_key->text()).isEmpty(); }

}  // namespace vellumia
