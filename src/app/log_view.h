#pragma once

#include "batch/batch_log.h"

#include <QGroupBox>
#include <QStringList>
#include <vector>

class QPlainTextEdit;
class QStackedWidget;
class QTabBar;
class QTextCharFormat;

namespace vellumia {

class BatchRunner;

// The group "操作日志": the batch's events in BatchLog's words, failures in their colour, the newest
// in view. It owns its text area, the first of its tabs.
class LogView : public QGroupBox {
    Q_OBJECT

public:
    explicit LogView(QWidget* parent);

    // Shows the runner's batches. The lines of one delivery pass go in together, so that a flood
    // of events costs one layout and one scroll, not one per line.
    void follow(const BatchRunner& runner);

    void append_lines(const QStringList& lines);  // one block: one layout and one scroll
    void clear();
    // A tab after the log's own.
    void add_tab(QWidget* page, const QString& title);
    void show_tab(QWidget* page);

    // Height of the text area when it shows `lines` lines, and its floor.
    int height_for(int lines) const;
    int text_minimum_height() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void place_tabs();
    void take(const BatchEvent& event);
    void show_pass();  // the lines taken since the last pass, one block per run of one kind
    void insert(const QStringList& lines, const QTextCharFormat& format);

    QPlainTextEdit* log_ = nullptr;
    QTabBar* tabs_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    BatchLog words_;  // of the batch being shown
    std::vector<LogLine> pass_;
};

}  // namespace vellumia
