// The program's start-up as main() runs it, the real credential store and dialogs included. It
// prints "shown" once the main window's first paint has been flushed, then leaves.
//   --key       also waits for the stored key (read after the first paint) and prints
//               "key loaded" or "key none" before leaving
//   --seed-key  stores a key for the program's entry when there is none, then leaves; only
//               inside the benchmark's own keyring (VELLUMIA_BENCH_OWN_KEYRING=1)

#include "app/app.h"
#include "core/constants.h"
#include "keys/key_store.h"

#include "first_paint.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QTimer>
#include <cstdio>
#include <cstring>

namespace {

int seed_key()
{
    if (qEnvironmentVariable("VELLUMIA_BENCH_OWN_KEYRING") != QStringLiteral("1")) {
        std::fputs("--seed-key runs only inside scripts/bench's own keyring\n", stderr);
        return 2;
    }
    const auto store = vellumia::open_system_key_store();
    if (!store) {
        std::fputs("no credential store\n", stderr);
        return 1;
    }
    if (!store->read(vellumia::APP_VENDOR, vellumia::APP_KEY_NAME))
        store->write(vellumia::APP_VENDOR, vellumia::APP_KEY_NAME, QStringLiteral("ark-bench-0123456789abcdefghijklmnop"));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication qapp(argc, argv);
    const bool wait_for_key = argc > 1 && std::strcmp(argv[1], "--key") == 0;
    if (argc > 1 && std::strcmp(argv[1], "--seed-key") == 0)
        return seed_key();
    QDir().mkpath(QStringLiteral("./output"));
    vellumia::App window;
    FirstPaint first_paint(!wait_for_key);
    window.installEventFilter(&first_paint);
    window.show();
    if (wait_for_key) {
        auto* poll = new QTimer(&window);
        // The key's status says when the stored key has come; without one the launch runs out
        // of time and counts as not loaded.
        const QLabel* status = window.findChild<QLabel*>(QStringLiteral("key_status_label"));
        QObject::connect(poll, &QTimer::timeout, &window, [status] {
            if (!status || status->text() != QStringLiteral("已加载保存的 Key"))
                return;
            std::fputs("key loaded\n", stdout);
            std::fflush(stdout);
            std::_Exit(0);
        });
        poll->start(1);
    }
    return QApplication::exec();
}
