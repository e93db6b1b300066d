#pragma once

#include "core/batch_start.h"
#include "core/settings.h"

#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>

class QComboBox;

namespace vellumia {

class Dialogs;
class KeyField;
class KeyStore;

// The form: the groups "基础配置" (the key's row among them) and "输入参数" with its parameter
// row, one above the other. It owns their widgets, runs their pickers and template buttons, and
// gives Start the request the fields make up.
class InputForm : public QWidget {
    Q_OBJECT

public:
    // Filled from `initial`; boxes and pickers open over `window`.
    InputForm(const SettingsValues& initial, std::shared_ptr<KeyStore> store, std::shared_ptr<Dialogs> dialogs,
              QWidget* window);
    ~InputForm() override;

    // The key's row, which keeps the key's state.
    KeyField* key_field() const;

    // The fields as Start reads them, with the key in effect. The values the form does not hold
    // (the window's and the preview's geometry) keep those of `base`.
    BatchRequest request(const SettingsValues& base) const;

    // The default prompt the form was built with: what Start takes when the text area is blank.
    const QString& prompt_default() const;
    bool auto_preview() const;

    // Local files and folders, from the picker or a drop, into the URL field.
    void put_inputs(const QStringList& paths);
    // Files dropped anywhere on `window`, its entries included (which would otherwise take the
    // file:// text as typed), go into the URL field; called once the window is built.
    void take_drops_on(QWidget* window);

signals:
    void log_line(const QString& line);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Fields;
    std::unique_ptr<Fields> f_;

    void build_basic(QWidget* group, const SettingsValues& initial, std::shared_ptr<KeyStore> store);
    void build_input(QWidget* group, const SettingsValues& initial);
    void choose_url_txt();
    void choose_prompt_txt();
    void choose_out();
    void open_output_dir();
    void apply_neg_template(bool append);
    // The list opens on the press itself and on Alt+Down, the same on every platform.
    static void open_on_press(QComboBox* list);
};

}  // namespace vellumia
