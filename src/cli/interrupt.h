#pragma once

#include <QObject>

namespace vellumia::cli {

// Turns Ctrl+C and the requests to end (SIGTERM; the console's break, close, log-off and shut-down
// events on Windows) into a signal on the thread that creates it: a self-pipe read by a
// QSocketNotifier on POSIX, a console control handler on Windows. Writing to a closed pipe sets
// errno instead of ending the process. Only one may exist at a time.
class Interrupts : public QObject {
    Q_OBJECT

public:
    explicit Interrupts(QObject* parent = nullptr);
    // On Windows, also lets a console that is closing end the process.
    ~Interrupts() override;

    bool installed() const { return installed_; }

signals:
    // Once per press or request; `terminate` when it was a request to end rather than Ctrl+C.
    void interrupted(bool terminate);

private:
    bool installed_ = false;
};

}  // namespace vellumia::cli
