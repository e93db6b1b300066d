// The QtKeychain store against a real Secret Service. scripts/with-keyring provides one in a
// private D-Bus session; the entry is a test-only service, so the user's key is never touched.
#include "core/constants.h"
#include "keys/key_store.h"
#include "support/test_support.h"

#include <QObject>
#include <QRandomGenerator>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vellumia {
namespace {

std::string str(const std::optional<QString>& text) { return text ? text->toStdString() : "<none>"; }

TEST(KeyStoreReal, WritesReplacesAndReadsAnEntry)
{
    if (!system_key_store_reachable())
        GTEST_SKIP() << "no Secret Service on a session bus; run the tests under scripts/with-keyring";
    ASSERT_TRUE(open_system_key_store());

    SystemKeyStore store;
    const QString service = QStringLiteral("Quillmere-test-%1").arg(QRandomGenerator::global()->generate64(), 0, 16);
    struct Cleanup {
        SystemKeyStore& store;
        QString service;
        ~Cleanup()
        {
            try {
                store.remove(service, APP_KEY_NAME);
            } catch (...) {
            }
        }
    } cleanup{store, service};

    EXPECT_EQ(str(store.read(service, APP_KEY_NAME)), "<none>");
    store.write(service, APP_KEY_NAME, QStringLiteral("sk-first-密钥-0123456789abcdef"));
    EXPECT_EQ(str(store.read(service, APP_KEY_NAME)), "sk-first-密钥-0123456789abcdef");
    store.write(service, APP_KEY_NAME, QStringLiteral("sk-second"));
    EXPECT_EQ(str(store.read(service, APP_KEY_NAME)), "sk-second");
    // Another user name under the same service is another entry.
    EXPECT_EQ(str(store.read(service, QStringLiteral("OTHER_KEY"))), "<none>");

    // The read the window makes at start-up, answered through the event loop.
    for (const QString& user : {APP_KEY_NAME, QStringLiteral("OTHER_KEY")}) {
        SCOPED_TRACE(user.toStdString());
        std::optional<KeyReadResult> answer;
        QObject context;
        store.read_later(service, user, &context, [&](KeyReadResult result) { answer = std::move(result); });
        ASSERT_TRUE(test::wait_until([&] { return answer.has_value(); }));
        EXPECT_FALSE(answer->error) << answer->error.value_or(QString()).toStdString();
        EXPECT_EQ(str(answer->secret), user == APP_KEY_NAME ? "sk-second" : "<none>");
    }

    store.remove(service, APP_KEY_NAME);
    EXPECT_EQ(str(store.read(service, APP_KEY_NAME)), "<none>");
}

}  // namespace
}  // namespace vellumia
