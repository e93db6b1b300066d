// Opens the main window on the X display it is given (a virtual screen with a window manager, set
// up by test_screen) and checks how it fits: the frame inside the screen's free area, no control
// over another, every control whole and reachable (scrolled into view where the form scrolls),
// and how many log lines are in view. Prints one line per fault and "log_lines=N"; exit code 0
// when nothing is wrong. Not a test on its own: QT_SCALE_FACTOR must be set before the
// application starts, so each screen and scale runs in a process of its own.
#include "app/app.h"
#include "support/gui_support.h"
#include "support/test_support.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextStream>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

using vellumia::App;

bool is_control(const QWidget* w)
{
    return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLineEdit*>(w) ||
           qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QComboBox*>(w) ||
           qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QLabel*>(w) ||
           qobject_cast<const QProgressBar*>(w);
}

// The controls an operator sees: not the parts of another control (a spin box's line edit), not
// scroll bars, not hidden ones.
std::vector<QWidget*> controls_of(App& app)
{
    std::vector<QWidget*> out;
    for (QWidget* w : app.findChildren<QWidget*>()) {
        if (!is_control(w) || !w->isVisibleTo(&app))
            continue;
        bool part = false;
        for (QWidget* up = w->parentWidget(); up && up != &app; up = up->parentWidget())
            part = part || is_control(up) || qobject_cast<QScrollBar*>(up);
        if (!part)
            out.push_back(w);
    }
    return out;
}

QString name_of(const QWidget* w)
{
    QString name = w->objectName();
    if (name.isEmpty()) {
        if (const auto* label = qobject_cast<const QLabel*>(w))
            name = QStringLiteral("label '%1'").arg(label->text());
        else
            name = QString::fromLatin1(w->metaObject()->className());
    }
    return name;
}

}  // namespace

int main(int argc, char** argv)
{
    const QString home = vellumia::test::make_temp_dir("screen-home");
    qputenv("HOME", home.toLocal8Bit());
    qunsetenv("ARK_API_KEY");
    QApplication qapp(argc, argv);
    QTextStream out(stdout);
    int faults = 0;
    const auto fault = [&](const QString& text) {
        out << "FAULT " << text << '\n';
        ++faults;
    };

    App::Deps deps =
        vellumia::test::window_deps(home + "/settings_ui_opt.json", std::make_shared<vellumia::test::FakeDialogs>());
    vellumia::test::write_file(deps.settings_path, R"({"auto_preview": false})");
    App app(deps);
    app.show();

    QScreen* screen = app.screen();
    const QRect available = screen->availableGeometry();
    out << "screen " << screen->geometry().width() << "x" << screen->geometry().height() << " available "
        << available.width() << "x" << available.height() << '\n';
    // Framed by the window manager and fitted to the screen; a frame that never fits is the fault.
    const bool framed =
        vellumia::test::wait_until([&] { return app.frameGeometry() != app.geometry(); }, std::chrono::seconds(30));
    if (!framed)
        fault(QStringLiteral("the window manager never framed the window"));
    const bool fits =
        vellumia::test::wait_until([&] { return available.contains(app.frameGeometry()); }, std::chrono::seconds(10));
    const QRect frame = app.frameGeometry();
    out << "window " << app.width() << "x" << app.height() << " frame " << frame.x() << "," << frame.y() << " "
        << frame.width() << "x" << frame.height() << " minimum " << app.minimumWidth() << "x" << app.minimumHeight()
        << '\n';
    if (!fits)
        fault(QStringLiteral("the frame lies past the screen's free area"));
    if (app.minimumWidth() > app.width() || app.minimumHeight() > app.height())
        fault(QStringLiteral("the minimum size is larger than the window"));
    QCoreApplication::processEvents();

    auto* form = app.findChild<QScrollArea*>(QStringLiteral("form_scroll"));
    if (!form) {
        fault(QStringLiteral("no scrolling form"));
        return 1;
    }
    const std::vector<QWidget*> controls = controls_of(app);
    const auto in_form = [&](QWidget* w) { return form->widget()->isAncestorOf(w); };
    // Where each control lies: the form's in the form's own coordinates, the rest in the window's.
    const auto place = [&](QWidget* w) {
        QWidget* space = in_form(w) ? form->widget() : static_cast<QWidget*>(&app);
        return QRect(w->mapTo(space, QPoint(0, 0)), w->size());
    };
    for (std::size_t i = 0; i < controls.size(); ++i) {
        for (std::size_t j = i + 1; j < controls.size(); ++j) {
            if (in_form(controls[i]) != in_form(controls[j]))
                continue;
            if (place(controls[i]).intersects(place(controls[j])))
                fault(name_of(controls[i]) + " overlaps " + name_of(controls[j]));
        }
    }
    const QRect client(QPoint(0, 0), app.size());
    for (QWidget* w : controls) {
        // Whole: no smaller than the control needs (a cut label or button shows as one).
        const QSize needs = w->minimumSizeHint();
        if (!qobject_cast<QPlainTextEdit*>(w) && (w->width() < needs.width() || w->height() < needs.height()))
            fault(QStringLiteral("%1 is cut: %2x%3 of %4x%5")
                      .arg(name_of(w)).arg(w->width()).arg(w->height()).arg(needs.width()).arg(needs.height()));
        // Reachable: the form's controls once scrolled to, the others as they stand.
        // (QScrollArea::ensureWidgetVisible would bring only an entry's cursor into view.)
        if (in_form(w)) {
            const QRect in_content(w->mapTo(form->widget(), QPoint(0, 0)), w->size());
            for (QScrollBar* bar : {form->verticalScrollBar(), form->horizontalScrollBar()}) {
                const bool vertical = bar == form->verticalScrollBar();
                const int at = vertical ? in_content.y() : in_content.x();
                const int length = vertical ? in_content.height() : in_content.width();
                const int view = vertical ? form->viewport()->height() : form->viewport()->width();
                bar->setValue(std::min(at, std::max(bar->value(), at + length - view)));
            }
        }
        QCoreApplication::processEvents();
        const QRect shown(w->mapTo(&app, QPoint(0, 0)), w->size());
        QRect visible = shown;
        if (in_form(w))
            visible = shown.intersected(QRect(form->viewport()->mapTo(&app, QPoint(0, 0)), form->viewport()->size()));
        if (visible != shown || !client.contains(shown))
            fault(QStringLiteral("%1 cannot be brought into view: at %2,%3 %4x%5, in view %6x%7")
                      .arg(name_of(w)).arg(shown.x()).arg(shown.y()).arg(shown.width()).arg(shown.height())
                      .arg(visible.width()).arg(visible.height())
                  + QStringLiteral(" (scroll %1 of %2, content %3, viewport %4 at %5, widget in content %6)")
                        .arg(form->verticalScrollBar()->value()).arg(form->verticalScrollBar()->maximum())
                        .arg(form->widget()->height()).arg(form->viewport()->height())
                        .arg(form->viewport()->mapTo(&app, QPoint(0, 0)).y()).arg(w->mapTo(form->widget(), QPoint(0, 0)).y()));
        const QRect on_screen(w->mapToGlobal(QPoint(0, 0)), w->size());
        if (!available.contains(on_screen))
            fault(name_of(w) + " lies past the screen");
    }
    form->verticalScrollBar()->setValue(0);

    const QWidget* log = app.findChild<QPlainTextEdit*>(QStringLiteral("log_view"));
    if (!log) {
        fault("no log view");
        return 1;
    }
    const int line = vellumia::text_line_height(log->font());
    // The log is its lines, 6 px of padding above and below, and one pixel.
    const int lines = (log->height() - 2 * 6 - 1) / std::max(1, line);
    out << "log_lines=" << lines << '\n';
    out << "controls=" << controls.size() << '\n';
    out.flush();
    return faults == 0 ? 0 : 1;
}
