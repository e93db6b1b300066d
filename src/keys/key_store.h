#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

class QObject;

namespace vellumia {

// What a read found: the secret (nullopt when there is none), or the failure's text.
struct KeyReadResult {
    std::optional<QString> secret;
    std::optional<QString> error;
};

// The credential store, seen through its two operations. read() and write() block until the store
// answers; read_later() does not.
class KeyStore {
public:
    virtual ~KeyStore() = default;

    // The secret, nullopt when there is none; throws std::runtime_error (UTF-8 what()) on failure.
    virtual std::optional<QString> read(const QString& service, const QString& user) = 0;
    // Creates the entry or replaces its secret; throws std::runtime_error on failure.
    virtual void write(const QString& service, const QString& user, const QString& secret) = 0;
    // Reads without holding the caller back: `done` runs later on the thread of `context`, and not
    // at all once `context` is gone. The store must outlive `context`. This default runs read() on
    // the next pass of the event loop, which suits stores that answer at once.
    virtual void read_later(const QString& service, const QString& user, QObject* context,
                            std::function<void(KeyReadResult)> done);

protected:
    // read(), with its failure as the result's error.
    KeyReadResult read_result(const QString& service, const QString& user);
};

// The operating system's store: our own Credential Manager backend on Windows, QtKeychain
// elsewhere. read() and write() run QtKeychain's job in a local event loop (user input held back)
// until it has finished, so they may wait on an unlock prompt; read_later() lets the job run on
// its own, and on Windows reads on a thread of its own.
class SystemKeyStore : public KeyStore {
public:
    SystemKeyStore();
    ~SystemKeyStore() override;
    SystemKeyStore(const SystemKeyStore&) = delete;
    SystemKeyStore& operator=(const SystemKeyStore&) = delete;

    std::optional<QString> read(const QString& service, const QString& user) override;
    void write(const QString& service, const QString& user, const QString& secret) override;
    void read_later(const QString& service, const QString& user, QObject* context,
                    std::function<void(KeyReadResult)> done) override;
    // Not used by the window, which never deletes its entry; tests clean up their own with it.
    void remove(const QString& service, const QString& user);

private:
#if defined(_WIN32)
    std::unique_ptr<QObject> relay_;     // lives on the creating thread; answers are posted to it
    std::vector<std::thread> readers_;  // joined when the store goes
#endif
};

// Whether a backend for QtKeychain is reachable now. On Linux that is a Secret Service (or
// KWallet) on the session bus, running or startable by bus activation; elsewhere always true.
bool system_key_store_reachable();

// A SystemKeyStore, or nullptr when no backend is reachable at this moment; the window asks once
// at start-up and keeps the answer for the whole run.
std::shared_ptr<KeyStore> open_system_key_store();

// The text shown when "保存/更新 Key" finds no store.
QString key_store_unavailable_text();

}  // namespace vellumia
