#pragma once

// A window wired to a local service, for the tests of batch start and run control.

#include "app/app.h"
#include "batch/batch_runner.h"
#include "app/free_spin_box.h"
#include "batch/waitable_flag.h"
#include "providers/volc_seededit/seededit_services.h"
#include "stand_in/stand_in.h"
#include "support/gui_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPlainTextEdit>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace vellumia::test {

// A window whose settings file, working folder and service all live in a temporary folder. The
// settings file starts as a sentinel that no Start would write, so a refusal shows as its bytes
// staying the same. Each fixture names its service's address and the input a new window's form
// starts with.
class BatchStartTest : public ::testing::Test {
protected:
    virtual std::string service_base() const = 0;
    virtual QString first_input() const = 0;

    static inline const QString KEY = QStringLiteral("ark-0123456789abcdefghijklmnopqrstuvwxyz");
    static inline const QString STARTUP_PROMPT = QStringLiteral(" 启动时的提示词 ");

    void SetUp() override
    {
        dir = make_temp_dir("start");
        old_cwd = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(dir));
        dir = QDir::currentPath();  // as the process sees it, symbolic links resolved
        settings_path = dir + "/settings/settings_ui_opt.json";
        QDir().mkpath(dir + "/settings");
        nlohmann::ordered_json sentinel;
        sentinel["sentinel"] = true;
        sentinel["outdir"] = (dir + "/out").toStdString();
        sentinel["prompt_default"] = STARTUP_PROMPT.toStdString();
        sentinel["auto_preview"] = false;
        original_settings = sentinel.dump();
        qputenv("ARK_BASE_URL", QByteArray::fromStdString(service_base()));
        make_app();
    }

    void TearDown() override
    {
        if (app) {
            app->_on_stop();
            EXPECT_TRUE(wait_until([this] { return !runner->running(); }, std::chrono::seconds(30)));
            app.reset();
        }
        qunsetenv("ARK_BASE_URL");
        QDir::setCurrent(old_cwd);
    }

    // A new window with the current deps settings; the form is filled with a valid batch, the key
    // typed unless `type_key` is false.
    void make_app(bool type_key = true)
    {
        if (app) {
            app->_on_stop();
            ASSERT_TRUE(wait_until([this] { return !runner->running(); }, std::chrono::seconds(30)));
            app.reset();
        }
        // Each window starts from the sentinel, not from what an earlier Start saved.
        if (QFileInfo(settings_path).dir().exists())
            write_file(settings_path, original_settings);
        dialogs = std::make_shared<FakeDialogs>();
        App::Deps deps = window_deps(settings_path, dialogs);
        deps.key_store = store;
        deps.head_timeout = 2;
        deps.client_timeout = 20;
        deps.client_available = client_available;
        runner = std::make_shared<BatchRunner>(seededit_services(), start_thread);
        deps.runner = runner;
        deps.provider_import_error = provider_import_error;
        app = std::make_unique<App>(deps);
        // The window is never shown here (a shown one gives the key entry the focus); a paint event
        // asks the store for the saved key as the first paint of a shown one would.
        const int asked = store->reads_asked;
        const int answered = store->answers;
        QPaintEvent paint(app->rect());
        QApplication::sendEvent(app.get(), &paint);
        ASSERT_TRUE(wait_until([&] { return store->reads_asked > asked; }));
        if (!store->hold_reads) {
            ASSERT_TRUE(wait_until([&] { return store->answers > answered; }));
        }
        if (type_key)
            test::find<QLineEdit>(app, "key_entry")->setText(KEY);
        test::find<QLineEdit>(app, "url_input")->setText(first_input());
        test::find<QLineEdit>(app, "prompt_txt_input")->clear();
        test::find<FreeSpinBox>(app, "count_spin")->set_text_value(QStringLiteral("1"));
        test::find<QLineEdit>(app, "outdir_input")->setText(dir + "/out");
    }

    void press(const QString& name) { test::press(app, name); }


    QStringList log_lines() const { return without_elapsed(test::find<QPlainTextEdit>(app, "log_view")->toPlainText().split('\n', Qt::SkipEmptyParts)); }
    QString status() const { return test::find<QLabel>(app, "status_label")->text(); }
    QString progress() const { return test::find<QLabel>(app, "progress_text")->text(); }

    std::string settings_bytes() const
    {
        return QFileInfo::exists(settings_path) ? read_file(settings_path) : std::string("<missing>");
    }
    nlohmann::ordered_json settings_json() const { return nlohmann::ordered_json::parse(read_file(settings_path)); }

    // Every posted action of every worker has run.
    bool settled() const { return runner->idle(); }
    bool wait_settled() { return wait_until([this] { return settled(); }, std::chrono::seconds(30)); }

    // Start that is expected to pass, then the batch run to its end.
    void start_and_finish()
    {
        app->_on_start();
        ASSERT_TRUE(dialogs->boxes.empty()) << dialogs->boxes.front().text.toStdString();
        ASSERT_TRUE(wait_settled());
    }

    QString dir;
    QString old_cwd;
    QString settings_path;
    std::string original_settings;
    std::shared_ptr<MemoryKeyStore> store = std::make_shared<MemoryKeyStore>();
    bool client_available = true;
    QString provider_import_error;
    std::function<std::thread(std::function<void()>)> start_thread;  // empty: real threads
    std::shared_ptr<FakeDialogs> dialogs;
    std::shared_ptr<BatchRunner> runner;  // the window's; its flags are the run-control buttons'
    std::unique_ptr<App> app;
};

// The same window, its batches going to the stand-in (tools/stand_in), which knows the window's
// key; its sample pictures are the inputs.
class StandInStartTest : public BatchStartTest {
protected:
    static stand_in::Options knowing_the_key()
    {
        stand_in::Options options;
        options.api_key = KEY.toStdString();
        return options;
    }

    std::string service_base() const override { return service.api_base(); }
    QString first_input() const override { return sample(0); }

    QString sample(std::size_t i) const { return QString::fromStdString(service.sample_urls().at(i)); }

    stand_in::StandIn service{knowing_the_key()};
};

}  // namespace vellumia::test
