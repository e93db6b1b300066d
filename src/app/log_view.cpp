#include "app/log_view.h"

#include "app/app.h"
#include "batch/batch_runner.h"
#include "core/text_util.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>
#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace vellumia {
namespace {

// The log lays out each line as one paragraph, and one of megabytes without a break (a list entry
// of that size, quoted back by a failure) holds the window for seconds. Longer lines show their
// start and how much was left out.
constexpr qsizetype MAX_LOG_LINE = 10000;

QString fit_log_line(const QString& text)
{
    if (text.size() <= MAX_LOG_LINE)
        return text;
    qsizetype keep = MAX_LOG_LINE;
    if (text.at(keep - 1).isHighSurrogate())
        --keep;
    return text.left(keep) + QStringLiteral("…（此行过长，已省略 %1 个字符）").arg(text.size() - keep);
}

QTextCharFormat format_of(bool failure)
{
    QTextCharFormat format;
    if (failure)
        format.setForeground(failure_colour());
    return format;
}

// Never fewer lines in view than this (the splitter's floor).
constexpr int LOG_MIN_LINES = 3;

}  // namespace

LogView::LogView(QWidget* parent) : QGroupBox(QStringLiteral("操作日志"), parent)
{
    setObjectName(QStringLiteral("group_log"));
    set_style_class(this, "Card");
    auto* layout = new QVBoxLayout(this);
    // The tabs sit at the right of the group's title row, outside the layout: the text area keeps
    // every pixel the window shares out to the log.
    tabs_ = new QTabBar(this);
    tabs_->setObjectName(QStringLiteral("log_tabs"));
    tabs_->setDocumentMode(true);
    tabs_->setExpanding(false);
    pages_ = new QStackedWidget(this);
    connect(tabs_, &QTabBar::currentChanged, pages_, &QStackedWidget::setCurrentIndex);
    log_ = new QPlainTextEdit(pages_);
    log_->setObjectName(QStringLiteral("log_view"));
    // A word longer than a line (a signed URL, a long path) breaks anywhere instead of running
    // past the right edge, where no scroll bar would reach it.
    log_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    log_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    log_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    log_->setFrameShape(QFrame::NoFrame);
    log_->document()->setDocumentMargin(0);
    log_->setMinimumHeight(height_for(LOG_MIN_LINES));
    log_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    add_tab(log_, QStringLiteral("操作日志"));
    layout->addWidget(pages_, 1);
}

void LogView::resizeEvent(QResizeEvent* event)
{
    QGroupBox::resizeEvent(event);
    place_tabs();
}

void LogView::place_tabs()
{
    const QSize size = tabs_->sizeHint();
    // Its bottom on the top of the pages, its right edge in from the frame.
    const int bottom = pages_->geometry().top() > 0 ? pages_->geometry().top() : contentsRect().top();
    tabs_->setGeometry(width() - size.width() - 12, std::max(0, bottom - size.height()), size.width(), size.height());
    tabs_->raise();
}

void LogView::show_tab(QWidget* page)
{
    if (const int at = pages_->indexOf(page); at >= 0)
        tabs_->setCurrentIndex(at);
}

void LogView::add_tab(QWidget* page, const QString& title)
{
    pages_->addWidget(page);
    tabs_->addTab(title);
    place_tabs();
}

int LogView::height_for(int lines) const
{
    // One pixel more than the lines: QPlainTextEdit counts a line as in view only when the
    // viewport is taller than it.
    return lines * text_line_height(log_->font()) + 2 * 6 + 1;
}

int LogView::text_minimum_height() const { return log_->minimumHeight(); }

void LogView::clear() { log_->clear(); }

void LogView::follow(const BatchRunner& runner)
{
    connect_events(runner, this, [this](const BatchEvent& event) { take(event); });
    connect(&runner, &BatchRunner::delivered, this, &LogView::show_pass);
}

void LogView::take(const BatchEvent& event)
{
    std::vector<LogLine> lines = words_.lines(event);
    pass_.insert(pass_.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
}

void LogView::show_pass()
{
    const std::vector<LogLine> pass = std::exchange(pass_, {});
    QStringList run;
    bool failures = false;
    for (const LogLine& line : pass) {
        if (line.failure != failures && !run.isEmpty())
            insert(std::exchange(run, {}), format_of(failures));
        failures = line.failure;
        run.append(QString::fromStdString(line.text));
    }
    insert(run, format_of(failures));
}

// A line written now (a button's) goes after the events taken before it.
void LogView::append_lines(const QStringList& lines)
{
    show_pass();
    insert(lines, format_of(false));
}

void LogView::insert(const QStringList& lines, const QTextCharFormat& format)
{
    if (lines.isEmpty())
        return;
    QStringList fitted;
    fitted.reserve(lines.size());
    for (const QString& line : lines)
        fitted.append(fit_log_line(escape_controls(line)));
    // Each block gets its format here, so a line never takes the colour of the one before it.
    QTextCursor end(log_->document());
    end.movePosition(QTextCursor::End);
    end.beginEditBlock();
    if (!log_->document()->isEmpty())
        end.insertBlock(QTextBlockFormat(), format);
    else
        end.setBlockCharFormat(format);
    end.insertText(fitted.join(QChar::ParagraphSeparator), format);
    end.endEditBlock();
    QScrollBar* bar = log_->verticalScrollBar();
    bar->setValue(bar->maximum());
}

}  // namespace vellumia
