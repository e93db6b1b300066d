// The client's module: the window finds it in "providers/" in the program's folder or beside the
// program, in that order, and keeps the failure of the last attempt when neither loads.

#include "app/client_lookup.h"

#include "support/local_server.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <ostream>
#include <variant>
#include <vector>

namespace vellumia {
namespace {

using test::LocalServer;
using test::make_temp_dir;

// What lies at a place the lookup looks at.
enum class Put { Nothing, Module, NotAModule };

struct LookupCase {
    const char* name;
    Put in_providers;  // "providers/volc_seededit.<suffix>"
    Put beside;        // "volc_seededit.<suffix>"
    bool loads;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class ClientLookupTest : public ::testing::TestWithParam<LookupCase> {};

// The built module's file name: its suffix is the platform's.
QString module_name() { return QFileInfo(QStringLiteral(VELLUMIA_CLIENT_MODULE)).fileName(); }

void put(Put what, const QString& path)
{
    if (what == Put::Nothing)
        return;
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    if (what == Put::Module) {
        ASSERT_TRUE(QFile::copy(QStringLiteral(VELLUMIA_CLIENT_MODULE), path));
        return;
    }
    QFile junk(path);
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    ASSERT_EQ(junk.write("not a module\n"), 13);
}

TEST_P(ClientLookupTest, LoadsTheFirstModuleThatLoadsAndElseKeepsTheLastFailure)
{
    const LookupCase& c = GetParam();
    const QString program_dir = make_temp_dir(QStringLiteral("lookup"));
    put(c.in_providers, program_dir + QStringLiteral("/providers/") + module_name());
    put(c.beside, program_dir + QStringLiteral("/") + module_name());

    const ClientLookup lookup = load_client_module(client_module_paths(program_dir));

    ASSERT_EQ(lookup.services.has_value(), c.loads) << lookup.error.toStdString();
    if (!c.loads) {
        // The second attempt's failure, beside the program; the first one's is dropped.
        EXPECT_FALSE(lookup.error.isEmpty());
        // Windows names the path with its own separators.
        EXPECT_TRUE(lookup.error.contains(QDir(program_dir).filePath(QStringLiteral("volc_seededit"))) ||
                    lookup.error.contains(QDir::toNativeSeparators(QDir(program_dir).filePath(QStringLiteral("volc_seededit")))))
            << lookup.error.toStdString();
        EXPECT_FALSE(lookup.error.contains(QStringLiteral("providers"))) << lookup.error.toStdString();
        return;
    }
    // The module's client works: its standalone probe reaches a server here.
    LocalServer server;
    server.get("/picture.png", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("png", "image/png");
    });
    server.start();
    const HeadResult answer = lookup.services->probe(server.url("/picture.png"), SessionOptions{});
    ASSERT_TRUE(std::holds_alternative<HeadAnswer>(answer)) << std::get<HeadFailure>(answer).error;
    EXPECT_EQ(std::get<HeadAnswer>(answer).status, 200);
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].method, "HEAD");
}

INSTANTIATE_TEST_SUITE_P(Places, ClientLookupTest,
                         ::testing::Values(LookupCase{"InProviders", Put::Module, Put::Nothing, true},
                                           LookupCase{"BesideTheProgram", Put::Nothing, Put::Module, true},
                                           LookupCase{"AFirstSuccessEndsTheSearch", Put::Module, Put::NotAModule, true},
                                           LookupCase{"BrokenInProvidersThenBeside", Put::NotAModule, Put::Module,
                                                      true},
                                           LookupCase{"Neither", Put::Nothing, Put::Nothing, false},
                                           LookupCase{"BothBroken", Put::NotAModule, Put::NotAModule, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The window's own batches go through the module beside the test program, as they do beside the
// installed program; a probe that reaches the server shows the services are the loaded client's.
TEST(ClientLookup, TheProgramsLookupLoadsTheModuleBesideIt)
{
    const ClientLookup& lookup = client_lookup();
    ASSERT_TRUE(lookup.services.has_value()) << lookup.error.toStdString();
    EXPECT_EQ(&lookup, &client_lookup());  // settled once per process

    LocalServer server;
    server.get("/picture.png", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("png", "image/png");
    });
    server.start();
    const HeadResult answer = looked_up_client_services().probe(server.url("/picture.png"), SessionOptions{});
    ASSERT_TRUE(std::holds_alternative<HeadAnswer>(answer)) << std::get<HeadFailure>(answer).error;
    EXPECT_EQ(std::get<HeadAnswer>(answer).status, 200);
}

}  // namespace
}  // namespace vellumia
