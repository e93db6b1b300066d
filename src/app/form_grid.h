#pragma once

// The form's grids: each label and its field share one grid without spacing, and each widget keeps
// its own padding inside its cell.
#include <QString>
#include <initializer_list>

class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace vellumia {

// Where a widget sits in its cell. No widget grows in height; all but TopLeft are centred in it.
enum class Stick { Left, Right, Full, TopLeft };

struct Pad {
    int left = 0;
    int right = 0;
    int above = 0;
    int below = 0;
};

inline Pad pad_x(int left, int right, int y = 0) { return {left, right, y, y}; }
inline Pad pad_y(int above, int below) { return {0, 0, above, below}; }

// The widget must already be a child of the grid's widget.
void place(QGridLayout* grid, QWidget* widget, int row, int column, int span, Stick stick, Pad pad = {});

QGridLayout* make_grid(QWidget* owner, std::initializer_list<int> stretch);

QLabel* make_label(const QString& text, QWidget* parent, const char* style = nullptr);
QPushButton* make_button(const QString& text, const char* name, QWidget* parent);
// A one-line entry without Qt's length limit, showing a long value from its start.
QLineEdit* make_entry(const QString& text, const char* name, QWidget* parent);

}  // namespace vellumia
