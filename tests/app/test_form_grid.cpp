// The form's grid cells: a widget keeps its padding, is asked for its sizes once per change rather
// than at every pass of the layout, and a change of its size still reaches the layout.

#include "app/form_grid.h"

#include <QGridLayout>
#include <QWidget>
#include <gtest/gtest.h>

namespace vellumia {
namespace {

// A widget of a given size that counts how often it is asked for it.
class Measured : public QWidget {
public:
    explicit Measured(QWidget* parent) : QWidget(parent) {}

    QSize sizeHint() const override
    {
        ++asked;
        return hint;
    }
    QSize minimumSizeHint() const override { return hint; }

    void set_hint(QSize size)
    {
        hint = size;
        updateGeometry();
    }

    QSize hint{80, 20};
    mutable int asked = 0;
};

struct GridCase {
    const char* name;
    Stick stick;
    Pad pad;
};

class FormGridTest : public ::testing::TestWithParam<GridCase> {};

void PrintTo(const GridCase& c, std::ostream* os) { *os << c.name; }

TEST_P(FormGridTest, ACellAsksItsWidgetOncePerChangeAndFollowsTheChange)
{
    const GridCase& c = GetParam();
    QWidget owner;
    QGridLayout* grid = make_grid(&owner, {0, 1});
    grid->setContentsMargins(0, 0, 0, 0);  // the cells' own padding only
    auto* widget = new Measured(&owner);
    place(grid, widget, 0, 0, 1, c.stick, c.pad);
    const int pad_w = c.pad.left + c.pad.right;
    const int pad_h = c.pad.above + c.pad.below;

    EXPECT_EQ(grid->sizeHint(), QSize(80 + pad_w, 20 + pad_h));
    const int first = widget->asked;
    for (int pass = 0; pass < 5; ++pass) {
        grid->invalidate();
        grid->setGeometry(QRect(0, 0, 300, 100));
        EXPECT_EQ(grid->sizeHint(), QSize(80 + pad_w, 20 + pad_h));
    }
    EXPECT_EQ(widget->asked, first) << "the unchanged widget was asked again at each pass";
    EXPECT_EQ(widget->geometry().top(), c.pad.above + (100 - pad_h - 20) / 2);

    widget->set_hint(QSize(120, 30));
    grid->setGeometry(QRect(0, 0, 300, 100));
    EXPECT_EQ(grid->sizeHint(), QSize(120 + pad_w, 30 + pad_h));
    EXPECT_EQ(widget->geometry().height(), 30);
    if (c.stick == Stick::Left) {
        EXPECT_EQ(widget->geometry(), QRect(c.pad.left, c.pad.above + (100 - pad_h - 30) / 2, 120, 30));
    }
    EXPECT_GT(widget->asked, first);
}

INSTANTIATE_TEST_SUITE_P(Cells, FormGridTest,
                         ::testing::Values(GridCase{"LeftPadded", Stick::Left, pad_x(6, 4, 3)},
                                           GridCase{"FullUnpadded", Stick::Full, Pad{}},
                                           GridCase{"RightPaddedAbove", Stick::Right, pad_y(5, 1)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellumia
