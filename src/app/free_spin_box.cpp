/*
 * Lets a spin box hold arbitrary text by treating the line edit's text as the only value and
 * reading it as a number anew for each step and each arrow check. A step parses, adds, clamps and
 * writes the formatted result back. That text change, like typing, triggers a repaint, which asks
 * again which arrows are live.
 */
#include "app/free_spin_box.h"

#include "core/text_util.h"

#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <algorithm>
#include <limits>

namespace vellumia {

FreeSpinBox::FreeSpinBox(double minimum, double maximum, double step, int decimals, QWidget* parent)
    : QAbstractSpinBox(parent), minimum_(minimum), maximum_(maximum), step_(step), decimals_(decimals)
{
    setWrapping(false);
    setAccelerated(false);
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);  // never used: every text is acceptable
    // Qt cuts line entries at 32,767 characters by default; a pasted text stays whole.
    lineEdit()->setMaxLength(std::numeric_limits<int>::max());
    set_text_value(format(minimum_));
    // The arrows' enabled state follows the text.
    connect(lineEdit(), &QLineEdit::textChanged, this, [this] { update(); });
}

QString FreeSpinBox::text_value() const { return lineEdit()->text(); }

void FreeSpinBox::set_text_value(const QString& text) { lineEdit()->setText(text); }

void FreeSpinBox::set_width_chars(int chars)
{
    width_chars_ = std::max(0, chars);
    updateGeometry();
}

std::optional<double> FreeSpinBox::number() const { return read_finite_real(text_value()); }

QString FreeSpinBox::format(double value) const { return QString::number(value, 'f', decimals_); }

void FreeSpinBox::stepBy(int steps)
{
    const std::optional<double> current = number();
    // In the range 0.0–1.0 by 0.1, "0.95" stepped up reaches 1.05 and is clamped to 1.0. A word
    // offers no starting point, so either arrow leads to the minimum.
    const double next = current ? std::clamp(*current + steps * step_, minimum_, maximum_) : minimum_;
    // Writing with fixed decimals also drops binary rounding noise: 0.1 + 0.2 is stored as "0.3",
    // so repeated steps do not drift.
    set_text_value(format(next));
    lineEdit()->selectAll();
}

QAbstractSpinBox::StepEnabled FreeSpinBox::stepEnabled() const
{
    const std::optional<double> current = number();
    // Both arrows stay live on unreadable text, since either one resets it to the minimum.
    if (!current)
        return StepUpEnabled | StepDownEnabled;
    StepEnabled enabled = StepNone;
    // Exactly at an end that arrow has nothing to do; outside the range both bring it back in.
    if (*current != maximum_)
        enabled |= StepUpEnabled;
    if (*current != minimum_)
        enabled |= StepDownEnabled;
    return enabled;
}

QValidator::State FreeSpinBox::validate(QString&, int&) const { return QValidator::Acceptable; }

void FreeSpinBox::fixup(QString&) const {}

QSize FreeSpinBox::sizeHint() const
{
    // The style may change the font while polishing, so this must precede the measuring.
    ensurePolished();
    const QFontMetrics fm(fontMetrics());
    int text_width = 0;
    if (width_chars_ > 0) {
        text_width = fm.horizontalAdvance(QLatin1Char('0')) * width_chars_;
    } else {
        text_width = std::max(fm.horizontalAdvance(format(minimum_)), fm.horizontalAdvance(format(maximum_)));
    }
    const QMargins margins = lineEdit()->textMargins();
    text_width += 2 + margins.left() + margins.right();  // room for the cursor
    const int height = lineEdit()->sizeHint().height();

    QStyleOptionSpinBox option;
    initStyleOption(&option);
    // The size so far covers the text alone; the style adds its frame and arrows.
    return style()->sizeFromContents(QStyle::CT_SpinBox, &option, QSize(text_width, height), this);
}

QSize FreeSpinBox::minimumSizeHint() const { return sizeHint(); }

}  // namespace vellumia
