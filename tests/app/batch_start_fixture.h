#pragma once

// A local stand-in for the Ark edit endpoint and the image hosts, and a window wired to it, for
// the tests of batch start and run control.

#include "app/app.h"
#include "batch/batch_runner.h"
#include "app/free_spin_box.h"
#include "batch/waitable_flag.h"
#include "providers/volc_seededit/seededit_services.h"
#include "stand_in/stand_in.h"
#include "support/gui_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace vellumia::test {

// Answers HEAD and GET under /img/ (the input images), the edit call, and GET under /out/ (the
// results). An edit of an image under /img/fail/ is answered 400, so that no result (and no
// preview) follows, and one under /img/badkey/ 401, as to a key the service does not know. Edit calls can be held until the test releases them, so that "during the run" is a
// fixed point and not a race.
class FakeArkServer {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string body;
        std::string authorization;
    };

    FakeArkServer()
    {
        server_.set_keep_alive_timeout(1);
        server_.Get(R"(/img/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("source image", "image/png");
        });
        server_.Post("/api/v3/images/generations", [this](const httplib::Request& req, httplib::Response& res) {
            const std::size_t n = record(req);
            if (req.body.find("/fail/") != std::string::npos) {
                res.status = 400;
                res.set_content(R"({"error": {"message": "refused by the test"}})", "application/json");
                return;
            }
            if (req.body.find("/badkey/") != std::string::npos) {
                res.status = 401;
                res.set_content(R"({"error": {"code": "AuthenticationError", "message": "the API key is invalid"}})",
                                "application/json");
                return;
            }
            {
                // Bounded, so that a failing test cannot hang the server's shutdown.
                std::unique_lock lock(mutex_);
                changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !held_; });
            }
            nlohmann::json item;
            item["url"] = base() + "/out/result" + std::to_string(n) + ".png";
            nlohmann::json answer;
            answer["data"] = nlohmann::json::array({item});
            res.set_content(answer.dump(), "application/json");
        });
        server_.Get(R"(/out/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content(std::string("\x89PNG\r\n\x1a\n", 8) + "edited", "image/png");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }

    ~FakeArkServer()
    {
        release_edits();
        server_.stop();
        thread_.join();
    }

    FakeArkServer(const FakeArkServer&) = delete;
    FakeArkServer& operator=(const FakeArkServer&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    std::vector<Request> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // The JSON bodies of the edit calls, in arrival order.
    std::vector<nlohmann::json> edit_bodies() const
    {
        std::vector<nlohmann::json> bodies;
        for (const Request& r : requests()) {
            if (r.method == "POST")
                bodies.push_back(nlohmann::json::parse(r.body));
        }
        return bodies;
    }

    void hold_edits()
    {
        std::lock_guard lock(mutex_);
        held_ = true;
    }

    void release_edits()
    {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }

    // Waits until `n` edit calls have arrived (held ones included).
    bool wait_for_edits(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return edits_ >= n; });
    }

private:
    std::size_t record(const httplib::Request& req)
    {
        std::size_t edits = 0;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back({req.method, req.path, req.body, req.get_header_value("Authorization")});
            if (req.method == "POST")
                ++edits_;
            edits = edits_;
        }
        changed_.notify_all();
        return edits;
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Request> requests_;
    std::size_t edits_ = 0;
    bool held_ = false;
};

// A window whose settings file, working folder and service all live in a temporary folder. The
// settings file starts as a sentinel that no Start would write, so a refusal shows as its bytes
// staying the same.
class BatchStartTest : public ::testing::Test {
protected:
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
        qputenv("ARK_BASE_URL", QByteArray::fromStdString(server.base()));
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
        // The window is never shown here, so the stored key is asked for (and the rest of start-up
        // done) as its first paint would.
        app->_after_first_paint();
        if (!store->hold_reads) {
            ASSERT_TRUE(wait_until([this] { return app->key_answered(); }));
        }
        if (type_key)
            test::find<QLineEdit>(app, "key_entry")->setText(KEY);
        test::find<QLineEdit>(app, "url_input")->setText(url("a.png"));
        test::find<QLineEdit>(app, "prompt_txt_input")->clear();
        test::find<FreeSpinBox>(app, "count_spin")->set_text_value(QStringLiteral("1"));
        test::find<QLineEdit>(app, "outdir_input")->setText(dir + "/out");
    }

    void press(const QString& name) { test::press(app, name); }

    QString url(const QString& name) const { return QString::fromStdString(server.base()) + "/img/" + name; }
    QString with_host(QString text) const { return text.replace("{H}", QString::fromStdString(server.base())); }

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

    FakeArkServer server;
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

    void SetUp() override
    {
        BatchStartTest::SetUp();
        if (HasFatalFailure())
            return;
        qputenv("ARK_BASE_URL", QByteArray::fromStdString(service.api_base()));
        test::find<QLineEdit>(app, "url_input")->setText(sample(0));
    }

    QString sample(std::size_t i) const { return QString::fromStdString(service.sample_urls().at(i)); }

    stand_in::StandIn service{knowing_the_key()};
};

}  // namespace vellumia::test
