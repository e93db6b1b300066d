#pragma once

#include <QAbstractSpinBox>
#include <optional>

namespace vellumia {

// A spin box whose text is free: it keeps whatever the operator typed (120, 1.5, a word), while
// its arrows step within [minimum, maximum] and stop at the ends. Used for the count (1–50 by 1)
// and the strength (0.0–1.0 by 0.1).
//
// A step starts from the number in the text and lands inside the range (120 stepped down gives
// 50); text that is no number steps to the minimum. Stepped values are written with `decimals`
// places.
class FreeSpinBox : public QAbstractSpinBox {
    Q_OBJECT

public:
    FreeSpinBox(double minimum, double maximum, double step, int decimals, QWidget* parent = nullptr);

    QString text_value() const;              // the text as typed
    void set_text_value(const QString& text);
    void set_width_chars(int chars);         // requested width in characters

    void stepBy(int steps) override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    StepEnabled stepEnabled() const override;
    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;

private:
    QString format(double value) const;
    std::optional<double> number() const;  // the text read as a number, if it is one

    double minimum_;
    double maximum_;
    double step_;
    int decimals_;
    int width_chars_ = 0;  // 0: the width of the range's longest end
};

}  // namespace vellumia
