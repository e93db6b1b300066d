/*
 * Reads, writes and deletes secrets in the operating system's credential store; blocking calls
 * report failure by throwing, deferred reads put its text in the result. The preprocessor picks
 * one of two bodies for SystemKeyStore: on Windows it converts strings and forwards to
 * win_credential, elsewhere it drives one QtKeychain job per call. A deferred read hands its
 * result to a callback through the event loop, so that loop has to be running. Where Qt D-Bus is
 * compiled in, the session bus is probed for a backend before a store is handed out.
 */
#include "keys/key_store.h"

#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <exception>
#include <stdexcept>

#if defined(_WIN32)
#include "keys/win_credential_store.h"
#else
#include <QEventLoop>
#include <qt6keychain/keychain.h>
#endif

#if defined(QT_DBUS_LIB)
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#endif

namespace vellumia {

void KeyStore::read_later(const QString& service, const QString& user, QObject* context,
                          std::function<void(KeyReadResult)> done)
{
    QTimer::singleShot(0, context,
                       [this, service, user, done = std::move(done)] { done(read_result(service, user)); });
}

// A missing entry leaves both fields empty, so a receiver has to check error before it takes an
// empty secret to mean that nothing is stored.
KeyReadResult KeyStore::read_result(const QString& service, const QString& user)
{
    KeyReadResult result;
    try {
        result.secret = read(service, user);
    } catch (const std::exception& e) {
        result.error = QString::fromUtf8(e.what());
    }
    return result;
}

#if defined(_WIN32)

// The relay belongs to the thread that builds the store, so queued answers run on that thread.
SystemKeyStore::SystemKeyStore() : relay_(std::make_unique<QObject>()) {}

SystemKeyStore::~SystemKeyStore()
{
    // Joining has to come before the members go: a reader still holds the raw relay pointer, and
    // destroying a joinable std::thread terminates the program. Destruction therefore waits for
    // reads in progress, and answers still queued are dropped together with the relay.
    for (std::thread& reader : readers_)
        reader.join();
}

std::optional<QString> SystemKeyStore::read(const QString& service, const QString& user)
{
    const auto secret = win_credential::read_secret(service.toStdString(), user.toStdString());
    if (!secret)
        return std::nullopt;
    return QString::fromStdString(*secret);
}

void SystemKeyStore::write(const QString& service, const QString& user, const QString& secret)
{
    win_credential::write_secret(service.toStdString(), user.toStdString(), secret.toStdString());
}

void SystemKeyStore::read_later(const QString& service, const QString& user, QObject* context,
                                std::function<void(KeyReadResult)> done)
{
    // Credential Manager has no asynchronous call; the blocking one runs on a thread of the store's.
    readers_.emplace_back([relay = relay_.get(), target = QPointer<QObject>(context), service = service.toStdString(),
                           user = user.toStdString(), done = std::move(done)]() mutable {
        KeyReadResult result;
        // An exception that leaves a thread's function ends the program, so a failure travels to
        // the receiver as text.
        try {
            if (const auto secret = win_credential::read_secret(service, user))
                result.secret = QString::fromStdString(*secret);
        } catch (const std::exception& e) {
            result.error = QString::fromUtf8(e.what());
        }
        // The context is tested when the queued call runs, not here on the reader thread, where it
        // could be destroyed between the test and the callback.
        QMetaObject::invokeMethod(
            relay,
            [target = std::move(target), done = std::move(done), result = std::move(result)] {
                if (target)
                    done(result);
            },
            Qt::QueuedConnection);
    });
}

void SystemKeyStore::remove(const QString& service, const QString& user)
{
    win_credential::delete_secret(service.toStdString(), user.toStdString());
}

#else

namespace {

// Starts `job` and waits for its finished signal. User input is held back meanwhile, so that no
// handler of the window runs again inside its own store call.
void run_job(QKeychain::Job& job)
{
    // The job is a local variable of the caller, which still reads its error and data after this
    // returns, so it must not delete itself.
    job.setAutoDelete(false);
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    job.start();
    // A job that finishes inside start() has already called quit(), which does nothing to a loop
    // that is not running yet. Entering exec() then would wait for a signal that has passed.
    if (!finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
}

[[noreturn]] void throw_job_error(const QKeychain::Job& job, const char* fallback)
{
    // The backend may give an error code without a text; the fallback keeps the exception from
    // being blank.
    QString text = job.errorString();
    if (text.isEmpty())
        text = QString::fromUtf8(fallback);
    throw std::runtime_error(text.toStdString());
}

}  // namespace

SystemKeyStore::SystemKeyStore() = default;
SystemKeyStore::~SystemKeyStore() = default;

std::optional<QString> SystemKeyStore::read(const QString& service, const QString& user)
{
    QKeychain::ReadPasswordJob job(service);
    job.setKey(user);
    run_job(job);
    switch (job.error()) {
    case QKeychain::NoError:
        return job.textData();
    case QKeychain::EntryNotFound:
        return std::nullopt;
    default:
        throw_job_error(job, "读取系统凭据失败");
    }
}

void SystemKeyStore::write(const QString& service, const QString& user, const QString& secret)
{
    QKeychain::WritePasswordJob job(service);
    job.setKey(user);
    job.setTextData(secret);
    run_job(job);
    if (job.error() != QKeychain::NoError)
        throw_job_error(job, "写入系统凭据失败");
}

void SystemKeyStore::remove(const QString& service, const QString& user)
{
    QKeychain::DeletePasswordJob job(service);
    job.setKey(user);
    run_job(job);
    // An entry that does not exist counts as deleted, so removing twice is no error.
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound)
        throw_job_error(job, "删除系统凭据失败");
}

void SystemKeyStore::read_later(const QString& service, const QString& user, QObject* context,
                                std::function<void(KeyReadResult)> done)
{
    // The job talks to the store asynchronously and deletes itself once it has finished.
    auto* job = new QKeychain::ReadPasswordJob(service);
    job->setAutoDelete(true);
    job->setKey(user);
    // With context as the receiver, Qt drops the connection when context is destroyed; the job
    // still runs to its end, but done is not called.
    QObject::connect(job, &QKeychain::Job::finished, context, [done = std::move(done)](QKeychain::Job* finished) {
        const auto* read = static_cast<QKeychain::ReadPasswordJob*>(finished);
        KeyReadResult result;
        // EntryNotFound sets neither field, which matches the nullopt that read() returns for it.
        if (read->error() == QKeychain::NoError) {
            result.secret = read->textData();
        } else if (read->error() != QKeychain::EntryNotFound) {
            result.error = read->errorString().isEmpty() ? QStringLiteral("读取系统凭据失败") : read->errorString();
        }
        done(std::move(result));
    });
    job->start();
}

#endif

bool system_key_store_reachable()
{
#if defined(QT_DBUS_LIB)
    // QtKeychain 0.13 has no availability query and, without a service, only fails on the first
    // call; so look for one of the services its Linux backends talk to.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusConnectionInterface* iface = bus.interface();
    if (!iface)
        return false;
    const QStringList services = {QStringLiteral("org.freedesktop.secrets"), QStringLiteral("org.kde.kwalletd6"),
                                  QStringLiteral("org.kde.kwalletd5")};
    for (const QString& name : services) {
        const QDBusReply<bool> registered = iface->isServiceRegistered(name);
        if (registered.isValid() && registered.value())
            return true;
    }
    // None of the services is running, but one that the bus can start on demand is good enough. A
    // failed query counts as not found, here as in the loop above.
    const QDBusReply<QStringList> activatable = iface->activatableServiceNames();
    if (activatable.isValid()) {
        for (const QString& name : services) {
            if (activatable.value().contains(name))
                return true;
        }
    }
    return false;
#else
    return true;  // Windows Credential Manager and the macOS Keychain are always there
#endif
}

std::shared_ptr<KeyStore> open_system_key_store()
{
    // Callers have to handle the null pointer, which stands for a session without a store.
    if (!system_key_store_reachable())
        return nullptr;
    return std::make_shared<SystemKeyStore>();
}

QString key_store_unavailable_text()
{
    // Only a Linux session can lack a store: Windows and macOS always have theirs.
    return QStringLiteral("没有可用的系统凭据存储，Key 未保存。请安装并启动 Secret Service 服务"
                          "（如 GNOME Keyring 或 KWallet；Debian/Ubuntu 可执行 sudo apt install gnome-keyring），"
                          "重新登录桌面后再启动本程序。未保存时，输入框中的 Key 仍可用于本次运行的生成。");
}

}  // namespace vellumia
