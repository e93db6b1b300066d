// The main window on the screens operators have, at the scales Windows laptops use: each row starts
// its own virtual screen (Xvfb) with a window manager (openbox) and runs the window there in a
// process of its own, which reports what does not fit.
#include "support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>

namespace vellumia::test {
namespace {

struct ScreenCase {
    const char* name;
    int width;
    int height;
    const char* scale;  // QT_SCALE_FACTOR
    int least_log_lines;
};

void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.name; }

bool wait_for(const std::function<bool()>& condition, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > ms)
            return false;
        QThread::msleep(20);  // polling a file and another process, with a deadline
    }
    return true;
}

// A virtual screen on a display number nobody uses, and a window manager on it; both end with it.
class VirtualScreen {
public:
    VirtualScreen(int width, int height, const QString& home)
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
        if (xvfb.isEmpty() || openbox.isEmpty()) {
            missing_ = QStringLiteral("Xvfb or openbox is missing; scripts/install-deps --test installs them");
            return;
        }
        // The server picks a free display itself and writes its number to standard output.
        server_ = std::make_unique<QProcess>();
        server_->setProcessChannelMode(QProcess::SeparateChannels);
        server_->start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                              QStringLiteral("0"), QStringLiteral("%1x%2x24").arg(width).arg(height),
                              QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (server_->waitForStarted(10000)) {
            QByteArray number;
            wait_for(
                [&] {
                    server_->waitForReadyRead(50);
                    number += server_->readAllStandardOutput();
                    return number.contains('\n') || server_->state() == QProcess::NotRunning;
                },
                20000);
            if (number.trimmed().size() > 0 && server_->state() == QProcess::Running)
                display_ = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
        }
        if (display_.isEmpty()) {
            missing_ = QStringLiteral("Xvfb did not start: ") + QString::fromLocal8Bit(server_->readAllStandardError());
            return;
        }
        wm_ = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display_);
        env.insert(QStringLiteral("HOME"), home);
        wm_->setProcessEnvironment(env);
        wm_->setProcessChannelMode(QProcess::MergedChannels);
        wm_->start(openbox, {QStringLiteral("--sm-disable")});
        // The window manager has claimed the screen once it names itself on the root window.
        const QString xprop = QStandardPaths::findExecutable(QStringLiteral("xprop"));
        if (!xprop.isEmpty()) {
            managed_ = wait_for(
                [&] {
                    QProcess probe;
                    probe.setProcessEnvironment(env);
                    probe.start(xprop, {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
                    probe.waitForFinished(2000);
                    return probe.readAll().contains("window id");
                },
                30000);
        }
    }

    ~VirtualScreen()
    {
        for (QProcess* p : {wm_.get(), server_.get()}) {
            if (p && p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(3000)) {
                    p->kill();
                    p->waitForFinished(3000);
                }
            }
        }
    }

    const QString& missing() const { return missing_; }
    const QString& display() const { return display_; }
    bool managed() const { return managed_; }
    QString wm_output() const { return wm_ ? QString::fromLocal8Bit(wm_->readAll()) : QString(); }

private:
    QString missing_;
    QString display_;
    bool managed_ = true;  // false when the window manager never claimed the screen
    std::unique_ptr<QProcess> server_;
    std::unique_ptr<QProcess> wm_;
};

class ScreenTest : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(ScreenTest, TheWindowFitsWithNothingOverlappedOrCutAndTheLogInView)
{
    const ScreenCase c = GetParam();
    const QString home = make_temp_dir("screen");
    VirtualScreen screen(c.width, c.height, home);
    if (!screen.missing().isEmpty())
        FAIL() << screen.missing().toStdString();
    ASSERT_TRUE(screen.managed()) << "openbox did not claim the virtual screen: " << screen.wm_output().toStdString();

    QProcess check;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), screen.display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromLatin1(c.scale));
    env.insert(QStringLiteral("HOME"), home);
    env.remove(QStringLiteral("XAUTHORITY"));
    // libxkbcommon-x11 reads a keymap name with strndup past its buffer's end, which the sanitizer
    // build's strict string checks report against the system library as Qt's xcb plugin starts.
    // They are off for this one process on the X display; every other test keeps them.
    if (env.contains(QStringLiteral("ASAN_OPTIONS")))
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":strict_string_checks=0"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    check.setProcessEnvironment(env);
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(QStringLiteral(VELLUMIA_SCREEN_CHECK), {});
    ASSERT_TRUE(check.waitForFinished(60000));
    const QString report = QString::fromUtf8(check.readAll());
    EXPECT_EQ(check.exitCode(), 0) << report.toStdString();
    const QRegularExpressionMatch lines = QRegularExpression(QStringLiteral("log_lines=(\\d+)")).match(report);
    ASSERT_TRUE(lines.hasMatch()) << report.toStdString();
    EXPECT_GE(lines.captured(1).toInt(), c.least_log_lines) << report.toStdString();
    RecordProperty("report", report.toStdString());
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenTest,
                         ::testing::Values(ScreenCase{"1366x768_100", 1366, 768, "1", 10},
                                           ScreenCase{"1366x768_125", 1366, 768, "1.25", 3},
                                           ScreenCase{"1366x768_150", 1366, 768, "1.5", 3},
                                           ScreenCase{"1280x720_100", 1280, 720, "1", 3},
                                           ScreenCase{"1280x720_125", 1280, 720, "1.25", 3},
                                           ScreenCase{"1280x720_150", 1280, 720, "1.5", 3},
                                           ScreenCase{"1920x1080_100", 1920, 1080, "1", 10},
                                           ScreenCase{"1920x1080_125", 1920, 1080, "1.25", 10},
                                           ScreenCase{"1920x1080_150", 1920, 1080, "1.5", 3}),
                         [](const ::testing::TestParamInfo<ScreenCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellumia::test
