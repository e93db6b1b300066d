#pragma once

#include <QString>
#include <memory>
#include <optional>

namespace vellumia {

// The credential store, seen through its two operations. Calls block until the store answers.
class KeyStore {
public:
    virtual ~KeyStore() = default;

    // The secret, nullopt when there is none; throws std::runtime_error (UTF-8 what()) on failure.
    virtual std::optional<QString> read(const QString& service, const QString& user) = 0;
    // Creates the entry or replaces its secret; throws std::runtime_error on failure.
    virtual void write(const QString& service, const QString& user, const QString& secret) = 0;
};

// The operating system's store through QtKeychain. Each call runs its job in a local event loop
// (user input held back) until the job has finished, so it may wait on an unlock prompt.
class SystemKeyStore : public KeyStore {
public:
    std::optional<QString> read(const QString& service, const QString& user) override;
    void write(const QString& service, const QString& user, const QString& secret) override;
    // Not used by the window, which never deletes its entry; tests clean up their own with it.
    void remove(const QString& service, const QString& user);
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
