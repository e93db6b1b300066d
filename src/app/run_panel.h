#pragma once

#include <QGroupBox>
#include <QString>
#include <cstdint>

class QLabel;
class QProgressBar;

namespace vellumia {

// The group "执行与输出": the run's buttons, its status, the time left, and the progress as a count
// and a bar. It owns these widgets and tells of presses through its signals.
class RunPanel : public QGroupBox {
    Q_OBJECT

public:
    explicit RunPanel(QWidget* parent);

    void set_status(const QString& text);
    // The status and the bar in the colour of failures when a batch ended with some, else as usual.
    void show_outcome(bool failed);
    // "done / total", and the bar at `percent` as far as its range allows.
    void show_progress(std::int64_t done, std::int64_t total, double percent);
    void set_time_left(const QString& text);  // empty: no estimate

signals:
    void start_pressed();
    void pause_pressed();
    void resume_pressed();
    void stop_pressed();
    void open_preview_pressed();
    void close_preview_pressed();
    void clear_preview_pressed();
    void clear_log_pressed();

private:
    QLabel* var_status = nullptr;
    QLabel* var_progress_text = nullptr;
    QLabel* var_time_left = nullptr;
    QProgressBar* prog = nullptr;
};

}  // namespace vellumia
