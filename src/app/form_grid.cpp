#include "app/form_grid.h"

#include "app/app.h"

#include <QGridLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <limits>

namespace vellumia {
namespace {

Qt::Alignment alignment_of(Stick stick)
{
    switch (stick) {
    case Stick::Left:
        return Qt::AlignLeft | Qt::AlignVCenter;
    case Stick::Right:
        return Qt::AlignRight | Qt::AlignVCenter;
    case Stick::Full:
        return Qt::AlignVCenter;  // no horizontal flag: the widget takes the width of its cells
    case Stick::TopLeft:
        return Qt::AlignLeft | Qt::AlignTop;
    }
    return {};
}

// A grid cell whose widget keeps some space around it inside the cell: the cell grows by the
// padding, the widget keeps its own size and sits in what is left. The grids have no spacing of
// their own, so these paddings are the only gaps between widgets.
// Built on the item the layouts make for a widget of their own, which keeps the widget's sizes
// until the widget says they changed: every pass of a layout asks each item several times, and
// asking the widget each time lays out its text again.
class PaddedItem : public QWidgetItemV2 {
public:
    PaddedItem(QWidget* widget, const QMargins& padding) : QWidgetItemV2(widget), padding_(padding) {}

    QSize sizeHint() const override { return grown(QWidgetItemV2::sizeHint()); }
    QSize minimumSize() const override { return grown(QWidgetItemV2::minimumSize()); }
    QSize maximumSize() const override { return grown(QWidgetItemV2::maximumSize()); }

    int heightForWidth(int width) const override
    {
        const int inner = QWidgetItemV2::heightForWidth(width - padding_.left() - padding_.right());
        return inner < 0 ? inner : inner + padding_.top() + padding_.bottom();
    }

    void setGeometry(const QRect& rect) override
    {
        if (isEmpty())
            return;
        const QRect area = rect.marginsRemoved(padding_);
        QSize size = area.size().boundedTo(widget()->maximumSize());
        const QSize hint = QWidgetItemV2::sizeHint();
        const Qt::Alignment align = alignment();
        if (align & Qt::AlignHorizontal_Mask)
            size.setWidth(std::min(size.width(), hint.width()));
        if (align & Qt::AlignVertical_Mask) {
            const int height = hasHeightForWidth() ? QWidgetItemV2::heightForWidth(size.width()) : hint.height();
            size.setHeight(std::min(size.height(), height));
        }
        int x = area.x();
        if (align & Qt::AlignRight)
            x = area.x() + area.width() - size.width();
        else if (align & Qt::AlignHCenter)
            x = area.x() + (area.width() - size.width()) / 2;
        int y = area.y();
        if (align & Qt::AlignBottom)
            y = area.y() + area.height() - size.height();
        else if (align & Qt::AlignVCenter)
            y = area.y() + (area.height() - size.height()) / 2;
        widget()->setGeometry(x, y, size.width(), size.height());
    }

private:
    QSize grown(QSize size) const
    {
        // An unbounded maximum stays unbounded.
        const auto add = [](int value, int extra) { return value >= QLAYOUTSIZE_MAX ? value : value + extra; };
        return {add(size.width(), padding_.left() + padding_.right()),
                add(size.height(), padding_.top() + padding_.bottom())};
    }

    QMargins padding_;
};

}  // namespace

void place(QGridLayout* grid, QWidget* widget, int row, int column, int span, Stick stick, Pad pad)
{
    auto* item = new PaddedItem(widget, QMargins(pad.left, pad.above, pad.right, pad.below));
    grid->addItem(item, row, column, 1, span, alignment_of(stick));
}

QGridLayout* make_grid(QWidget* owner, std::initializer_list<int> stretch)
{
    auto* grid = new QGridLayout(owner);
    grid->setSpacing(0);
    int column = 0;
    for (int weight : stretch)
        grid->setColumnStretch(column++, weight);
    return grid;
}


QLabel* make_label(const QString& text, QWidget* parent, const char* style)
{
    auto* label = new QLabel(text, parent);
    if (style)
        set_style_class(label, style);
    return label;
}

QPushButton* make_button(const QString& text, const char* name, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    set_style_class(button, "Small");
    return button;
}

QLineEdit* make_entry(const QString& text, const char* name, QWidget* parent)
{
    auto* entry = new QLineEdit(text, parent);
    entry->setObjectName(QString::fromLatin1(name));
    // Qt's default limit of 32,767 characters would cut a long paste of URLs silently, and the
    // last URL in the middle.
    entry->setMaxLength(std::numeric_limits<int>::max());
    entry->setCursorPosition(0);  // a long initial value shows from its start
    return entry;
}

}  // namespace vellumia
