#pragma once

#include <QObject>

namespace vellumia::cli {

// Turns Ctrl+C into a signal on the thread that creates it: a self-pipe read by a QSocketNotifier on
// POSIX, a console control handler on Windows. Only one may exist at a time.
class Interrupts : public QObject {
    Q_OBJECT

public:
    explicit Interrupts(QObject* parent = nullptr);
    ~Interrupts() override;

    bool installed() const { return installed_; }

signals:
    void interrupted();

private:
    bool installed_ = false;
};

}  // namespace vellumia::cli
