#pragma once

#include <QGroupBox>
#include <QStringList>

class QPlainTextEdit;
class QStackedWidget;
class QTabBar;
class QTextCharFormat;

namespace vellumia {

// The group "操作日志": the batch's lines as they come, failures in their colour, the newest in
// view. It owns its text area, the first of its tabs.
class LogView : public QGroupBox {
    Q_OBJECT

public:
    explicit LogView(QWidget* parent);

    void append_lines(const QStringList& lines);     // one block: one layout and one scroll
    void append_failures(const QStringList& lines);  // the same, in the colour of failures
    void clear();
    // A tab after the log's own.
    void add_tab(QWidget* page, const QString& title);

    // Height of the text area when it shows `lines` lines, and its floor.
    int height_for(int lines) const;
    int text_minimum_height() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void place_tabs();
    void insert(const QStringList& lines, const QTextCharFormat& format);

    QPlainTextEdit* log_ = nullptr;
    QTabBar* tabs_ = nullptr;
    QStackedWidget* pages_ = nullptr;
};

}  // namespace vellumia
