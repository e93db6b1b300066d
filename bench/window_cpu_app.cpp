// The window side of benchmark 10: the main window, shown, takes one batch's reports from a batch
// runner connected as the window connects its own (log, status, progress, time left, preview with
// automatic preview on), against the stand-in at ARK_BASE_URL with the key in ARK_API_KEY.
//   window_cpu_app URL_FILE OUTDIR IN_FLIGHT FIGURES_FILE
// Writes "cpu_ms saved previews" to FIGURES_FILE: the process's CPU time from the start of the
// batch to its end, the images saved, and the pictures handed to the preview.

#include "quiet_dialogs.h"

#include "app/app.h"
#include "batch/batch_runner.h"
#include "providers/volc_seededit/seededit_services.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <string>
#include <sys/resource.h>

namespace {

double cpu_ms()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void run_for(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace vellumia;
    QApplication app(argc, argv);
    if (argc != 5) {
        std::fputs("usage: window_cpu_app URL_FILE OUTDIR IN_FLIGHT FIGURES_FILE\n", stderr);
        return 2;
    }
    BatchJob job;
    QFile list(QString::fromLocal8Bit(argv[1]));
    if (!list.open(QIODevice::ReadOnly))
        return 2;
    for (const QByteArray& line : list.readAll().split('\n'))
        if (!line.trimmed().isEmpty())
            job.urls.push_back(line.trimmed().toStdString());
    job.key = qEnvironmentVariable("ARK_API_KEY").toStdString();
    job.prompt_default = "把背景换成纯白色摄影棚，保持商品不变";
    job.outdir = argv[2];
    job.concurrency = std::atoi(argv[3]);

    // The window's own runner, started here with the job as Start would make it.
    const auto shared_runner = std::make_shared<BatchRunner>(seededit_services());
    BatchRunner& runner = *shared_runner;
    App::Deps deps;
    deps.dialogs = std::make_shared<bench::QuietDialogs>();
    deps.settings_path = QDir(QString::fromLocal8Bit(argv[2])).filePath(QStringLiteral("../settings_ui_opt.json"));
    deps.runner = shared_runner;
    App window(deps);
    window.show();
    run_for(300);  // shown and painted

    int saved = 0;
    int previews = 0;
    QObject::connect(&runner, &BatchRunner::image_finished, [&](const ImageReport& image) {
        saved += image.outcome == ImageReport::Outcome::Success ? 1 : 0;
    });
    QObject::connect(&runner, &BatchRunner::image_saved, [&](const QString&) { ++previews; });
    // A moment more for the last preview and the log's layout to be painted, the loop idle.
    QObject::connect(&runner, &BatchRunner::batch_ended, &app,
                     [&app] { QTimer::singleShot(200, &app, &QApplication::quit); });

    window._reset_progress(static_cast<std::int64_t>(job.urls.size()));
    const double before = cpu_ms();
    runner.start(job, BatchRunner::Timeouts{});
    QApplication::exec();
    const double used = cpu_ms() - before;

    QFile out(QString::fromLocal8Bit(argv[4]));
    if (!out.open(QIODevice::WriteOnly))
        return 2;
    QTextStream(&out) << used << ' ' << saved << ' ' << previews << '\n';
    window.close();
    return 0;
}
