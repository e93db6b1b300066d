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

// The operating system's store through QtKeychain, or nullptr when no backend exists
// (on Linux: no Secret Service on the session bus).
std::shared_ptr<KeyStore> open_system_key_store();

// The text shown when "保存/更新 Key" finds no store.
QString key_store_unavailable_text();

}  // namespace vellumia
