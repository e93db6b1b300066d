/*
 * Lays out the run's buttons above a status row and turns clicks into the panel's signals. It
 * keeps no state of the run: the setters write straight into the labels and the bar, and whoever
 * calls them decides what is shown and when. The outcome's colour stays until show_outcome() is
 * called again, as the other setters leave it alone.
 */
#include "app/run_panel.h"

#include "app/app.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <algorithm>
#include <cmath>

namespace vellumia {

RunPanel::RunPanel(QWidget* parent) : QGroupBox(QStringLiteral("执行与输出"), parent)
{
    setObjectName(QStringLiteral("group_run"));
    set_style_class(this, "Card");

    auto* grid = new QGridLayout(this);
    grid->setColumnStretch(0, 1);
    grid->setVerticalSpacing(0);

    auto* buttons = new QWidget(this);
    buttons->setObjectName(QStringLiteral("run_buttons"));
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    struct ButtonDef {
        const char* label;
        const char* name;
        const char* style;
        int gap_left;
        int gap_right;
        void (RunPanel::*pressed)();
    };
    // Gaps of neighbours add up: 4 + 2 = 6 pixels after the start button, 2 + 2 = 4 within a
    // group, and 2 + 8 = 10 where a new group begins. The layout's own spacing is 0 so that these
    // numbers hold alone.
    const ButtonDef defs[] = {
        {"开始生成", "start_button", "Primary", 0, 4, &RunPanel::start_pressed},
        {"暂停", "pause_button", "Small", 2, 2, &RunPanel::pause_pressed},
        {"继续", "resume_button", "Small", 2, 2, &RunPanel::resume_pressed},
        {"停止", "stop_button", "Small", 2, 2, &RunPanel::stop_pressed},
        {"打开预览", "open_preview_button", "Small", 8, 2, &RunPanel::open_preview_pressed},
        {"关闭预览", "close_preview_button", "Small", 2, 2, &RunPanel::close_preview_pressed},
        {"清空预览", "clear_preview_button", "Small", 2, 2, &RunPanel::clear_preview_pressed},
        {"清空日志", "clear_log_button", "Small", 8, 0, &RunPanel::clear_log_pressed},
    };
    for (const ButtonDef& def : defs) {
        auto* button = new QPushButton(QString::fromUtf8(def.label), buttons);
        button->setObjectName(QString::fromLatin1(def.name));
        set_style_class(button, def.style);
        row->addSpacing(def.gap_left);
        row->addWidget(button);
        row->addSpacing(def.gap_right);
        // The signal's pointer is copied into the lambda, because `def` and the table are gone by
        // the time of a click.
        connect(button, &QPushButton::clicked, this, [this, pressed = def.pressed] { emit(this->*pressed)(); });
    }
    row->addStretch(1);
    grid->addWidget(buttons, 0, 0, Qt::AlignLeft);
    // Row 1 holds no widget; it is the gap between the buttons and the status row, as the grid's
    // vertical spacing is 0.
    grid->setRowMinimumHeight(1, 6);

    auto* status_row = new QWidget(this);
    status_row->setObjectName(QStringLiteral("status_row"));
    auto* status = new QGridLayout(status_row);
    status->setContentsMargins(0, 0, 0, 0);
    status->setHorizontalSpacing(0);
    status->setVerticalSpacing(4);
    // The status column takes the spare width, which pushes the time left and the count to the
    // right edge.
    status->setColumnStretch(1, 1);
    status->addWidget(new QLabel(QStringLiteral("状态："), status_row), 0, 0, Qt::AlignLeft);
    var_status = new QLabel(QStringLiteral("就绪"), status_row);
    var_status->setObjectName(QStringLiteral("status_label"));
    set_style_class(var_status, "Status");
    var_status->setContentsMargins(0, 0, 16, 0);
    status->addWidget(var_status, 0, 1, Qt::AlignLeft);
    var_time_left = new QLabel(status_row);
    var_time_left->setObjectName(QStringLiteral("time_left_label"));
    set_style_class(var_time_left, "Hint");
    var_time_left->setContentsMargins(0, 0, 12, 0);
    status->addWidget(var_time_left, 0, 2, Qt::AlignRight);
    var_progress_text = new QLabel(QStringLiteral("0 / 0"), status_row);
    var_progress_text->setObjectName(QStringLiteral("progress_text"));
    status->addWidget(var_progress_text, 0, 3, Qt::AlignRight);
    prog = new QProgressBar(status_row);
    prog->setObjectName(QStringLiteral("progress_bar"));
    prog->setRange(0, 100);
    prog->setTextVisible(false);
    status->addWidget(prog, 1, 0, 1, 4);
    grid->addWidget(status_row, 2, 0);
    prog->setValue(0);
}

void RunPanel::set_status(const QString& text) { var_status->setText(text); }

// Works both ways, so calling it with false takes back the colours of an earlier failed batch.
void RunPanel::show_outcome(bool failed)
{
    set_style_class(var_status, failed ? "Error" : "Status");
    // A style already applied is not worked out again by itself when the class changes; unpolish
    // and polish make that happen.
    var_status->style()->unpolish(var_status);
    var_status->style()->polish(var_status);
    QPalette palette = prog->palette();
    // The usual colour comes from the application's palette, since the bar's own may still hold
    // the failure colour.
    palette.setColor(QPalette::Highlight,
                     failed ? failure_colour() : QApplication::palette(prog).color(QPalette::Highlight));
    prog->setPalette(palette);
}

void RunPanel::show_progress(std::int64_t done, std::int64_t total, double percent)
{
    var_progress_text->setText(QStringLiteral("%1 / %2").arg(done).arg(total));
    // The bar's range is 0 to 100: 130 is shown as 100, -5 as 0, and 99.6 rounds to 100. The count
    // beside it is written as given.
    const double shown = std::clamp(percent, 0.0, 100.0);
    prog->setValue(static_cast<int>(std::lround(shown)));
}

void RunPanel::set_time_left(const QString& text) { var_time_left->setText(text); }

}  // namespace vellumia
