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
// Set when the program is done with its batch; a closing console waits for it.
HANDLE g_finished = nullptr;

// Runs on a thread of the system's; the press is handed to the receiver's thread.
BOOL WINAPI on_console_event(DWORD type)
{
    const bool press = type == CTRL_C_EVENT;
    const bool ending = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
    if (!press && !ending && type != CTRL_BREAK_EVENT)
        return FALSE;
    Interrupts* target = g_current.load();
    if (!target)
        return FALSE;
    const bool terminate = !press;
    QMetaObject::invokeMethod(target, [target, terminate] { emit target->interrupted(terminate); },
                              Qt::QueuedConnection);
    // The system ends the process as soon as this returns from a closing console: wait, within the
    // few seconds it grants, for the images in flight to be saved and their rows written.
    if (ending && g_finished)
        WaitForSingleObject(g_finished, INFINITE);
    return TRUE;
}
#else
int g_pipe[2] = {-1, -1};

constexpr char PRESS = 'i';
constexpr char TERMINATE = 't';

// Only async-signal-safe calls here.
void on_signal(int number)
{
    const int saved = errno;
    const char byte = number == SIGTERM ? TERMINATE : PRESS;
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}
#endif

}  // namespace

Interrupts::Interrupts(QObject* parent) : QObject(parent)
{
    Interrupts* expected = nullptr;
    if (!g_current.compare_exchange_strong(expected, this))
        return;
#if defined(_WIN32)
    g_finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    installed_ = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
#else
    // A reader that went away (`| head -1`) must not kill the batch with its images in flight:
    // the write fails instead, and the program stops as after Ctrl+C.
    ::signal(SIGPIPE, SIG_IGN);
    if (::pipe(g_pipe) != 0)
        return;
    for (const int fd : g_pipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        ssize_t n = 0;
        // Each press counts: a second one that arrived with the first still aborts.
        while ((n = ::read(g_pipe[0], bytes, sizeof bytes)) > 0)
            for (ssize_t i = 0; i < n; ++i)
                emit interrupted(bytes[i] == TERMINATE);
    });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    installed_ = ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
#endif
    if (!installed_)
        g_current.store(nullptr);
}

Interrupts::~Interrupts()
{
    if (g_current.load() != this)
        return;
#if defined(_WIN32)
    if (g_finished)
        SetEvent(g_finished);
    SetConsoleCtrlHandler(on_console_event, FALSE);
#else
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
#endif
    g_current.store(nullptr);
}

}  // namespace vellumia::cli
