// What the window leaves until its first frame is on screen: the frame shows the same tabs, and
// what they hold arrives right after it.

#include "app/app.h"

#include "support/gui_support.h"
#include "support/test_support.h"

#include <QTabBar>
#include <QTableView>
#include <gtest/gtest.h>

namespace vellumia {
namespace {

QStringList tab_titles(const QTabBar& bar)
{
    QStringList titles;
    for (int i = 0; i < bar.count(); ++i)
        titles << bar.tabText(i);
    return titles;
}

TEST(FirstPaint, TheResultsTabIsInTheFirstFrameAndItsTableComesRightAfter)
{
    const QString folder = test::make_temp_dir(QStringLiteral("first_paint"));
    App app(test::window_deps(folder + "/settings.json", std::make_shared<test::FakeDialogs>(), false));
    auto* bar = app.findChild<QTabBar*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(tab_titles(*bar), QStringList({QStringLiteral("操作日志"), QStringLiteral("结果")}));
    EXPECT_EQ(bar->currentIndex(), 0);
    EXPECT_EQ(app.findChild<QTableView*>(QStringLiteral("results_table")), nullptr);

    app.show();
    ASSERT_TRUE(test::wait_until([&app] { return app.findChild<QTableView*>(QStringLiteral("results_table")); }));
    EXPECT_EQ(tab_titles(*bar), QStringList({QStringLiteral("操作日志"), QStringLiteral("结果")}));
    EXPECT_EQ(bar->currentIndex(), 0);
    EXPECT_FALSE(app.findChild<QTableView*>(QStringLiteral("results_table"))->isVisible());
}

}  // namespace
}  // namespace vellumia
