/*
 * Relays a console interrupt into Qt's event loop. The one instance that claims g_current sets up
 * the system hook, which does next to nothing itself: it passes the press on, as a pipe byte or a
 * queued call, and the signal is emitted later on the object's own thread. That thread must
 * therefore run an event loop. The destructor undoes the hook.
 */
#include "cli/interrupt.h"

#include <QMetaObject>
#include <QPointer>
#include <atomic>

#if defined(_WIN32)
#include <windows.h>
#else
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vellumia::cli {

namespace {

std::atomic<Interrupts*> g_current{nullptr};

#if defined(_WIN32)
// Runs on a thread of the system's; the press is handed to the receiver's thread.
BOOL WINAPI on_console_event(DWORD type)
{
    // Other console events, such as closing the window, go on to the next handler.
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
        return FALSE;
    Interrupts* target = g_current.load();
    if (!target)
        return FALSE;
    QMetaObject::invokeMethod(target, [target] { emit target->interrupted(); }, Qt::QueuedConnection);
    return TRUE;
}
#else
int g_pipe[2] = {-1, -1};

// Only async-signal-safe calls here.
void on_signal(int)
{
    // write() may change errno, which the code that the signal interrupted may be about to read.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}
#endif

}  // namespace

Interrupts::Interrupts(QObject* parent) : QObject(parent)
{
    Interrupts* expected = nullptr;
    // A second instance loses this exchange, stays uninstalled, and its destructor leaves the
    // first one's handler alone.
    if (!g_current.compare_exchange_strong(expected, this))
        return;
#if defined(_WIN32)
    installed_ = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
#else
    if (::pipe(g_pipe) != 0)
        return;
    // Non-blocking at both ends: a full pipe cannot hang the handler, and the read loop ends once
    // the pipe is empty.
    for (const int fd : g_pipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        ssize_t n = 0;
        int presses = 0;
        while ((n = ::read(g_pipe[0], bytes, sizeof bytes)) > 0)
            presses += static_cast<int>(n);
        // Each press counts: a second one that arrived with the first still aborts.
        for (int i = 0; i < presses; ++i)
            emit interrupted();
    });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    installed_ = ::sigaction(SIGINT, &action, nullptr) == 0;
#endif
    if (!installed_)
        g_current.store(nullptr);
}

Interrupts::~Interrupts()
{
    if (g_current.load() != this)
        return;
#if defined(_WIN32)
    SetConsoleCtrlHandler(on_console_event, FALSE);
#else
    ::signal(SIGINT, SIG_DFL);
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
#endif
    g_current.store(nullptr);
}

}  // namespace vellumia::cli
