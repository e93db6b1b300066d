#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

class QGridLayout;
class QLabel;
class QLineEdit;
class QWidget;

namespace vellumia {

class Dialogs;
class KeyStore;

// The key's row of the form: the masked entry, 保存/更新 Key and the saved-key status, placed in
// the group's grid beside the row's label. It owns these widgets and the key's state: the key the
// store gave or a save put there, and the stand-in the entry shows for it. The entry's text is
// never logged or shown: the entry masks it and no box names a key.
class KeyField : public QObject {
    Q_OBJECT

public:
    // `store` may be null: no credential store in this run. Boxes open over `window`.
    KeyField(std::shared_ptr<KeyStore> store, std::shared_ptr<Dialogs> dialogs, QWidget* window, QGridLayout* grid,
             int row, QWidget* group);

    // The typed key, else the stored one, trimmed.
    QString effective_key() const;
    // Nothing typed (the stand-in counts as typed).
    bool entry_empty() const;

    // The store has answered the start-up read (or there is none, or a save made its answer moot).
    bool answered() const { return answered_; }
    const std::optional<QString>& loaded() const { return loaded_; }
    bool placeholder_shown() const { return placeholder_active_; }

    void set_placeholder();
    void on_entry_focus_in();
    void save();
    // Asks the store for the saved key without waiting for it.
    void load_stored();
    // The store's answer: the entry and the status follow it; then stored_key_read() is emitted.
    void on_stored_read(std::optional<QString> secret);

signals:
    void stored_key_read();  // each answer of the store, moot ones included

private:
    std::shared_ptr<KeyStore> store_;
    std::shared_ptr<Dialogs> dialogs_;
    QWidget* window_;
    QLineEdit* ent_key = nullptr;  // holds var_key
    QLabel* var_key_saved = nullptr;
    QString placeholder_token_ = QStringLiteral("saved_key_mask");
    bool placeholder_active_ = false;
    std::optional<QString> loaded_;
    bool answered_ = false;
};

}  // namespace vellumia
