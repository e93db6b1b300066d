#pragma once

// Shared by the start-up programs, so that the main window and its baselines are timed to the
// same event: it prints "shown" once the watched window's first paint has been flushed, then
// ends the process (or, with `exit_after` false, goes on).

#include <QEvent>
#include <QObject>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

class FirstPaint : public QObject {
public:
    explicit FirstPaint(bool exit_after = true) : exit_after_(exit_after) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            // Queued, so it runs once the whole window has been painted and flushed.
            QTimer::singleShot(0, [exit_after = exit_after_] {
                std::fputs("shown\n", stdout);
                std::fflush(stdout);
                if (exit_after)
                    std::_Exit(0);
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool exit_after_ = true;
    bool seen_ = false;
};
