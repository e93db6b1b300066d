// The form's two groups: their widgets, their pickers and drops, and the request they make up.
#include "app/input_form.h"

#include "core/limits.h"
#include "app/app.h"
#include "app/form_grid.h"
#include "app/key_field.h"

#include "app/dialogs.h"
#include "app/free_spin_box.h"
#include "core/negative_prompt_templates.h"
#include "core/json_text.h"
#include "core/local_inputs.h"
#include "core/text_util.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLayoutItem>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace vellumia {
namespace {

// Filter strings in the form Qt's file dialogs take: entries split by ";;", each with its patterns
// in parentheses. This one serves the prompt file picker.
const QString TEXT_FILE_FILTER = QStringLiteral("文本文件 (*.txt);;所有文件 (*.*)");
// Serves the picker of the URL field, which takes images as well as lists, so its first entry
// shows both kinds together.
const QString INPUT_FILE_FILTER =
    QStringLiteral("图片或文本 (*.txt *.jpg *.jpeg *.png);;文本文件 (*.txt);;所有文件 (*.*)");

// A label that wraps its text only beyond `wrap` pixels and is otherwise one line of its natural
// width; QLabel's own word wrap would fold even a short text into a narrow column.
class WrapLabel : public QLabel {
public:
    // `wrap` is a width in pixels and covers the label's margins too, since sizeHint() compares it
    // with the text plus margins.
    WrapLabel(const QString& text, int wrap, QWidget* parent) : QLabel(text, parent), wrap_(wrap)
    {
        // Word wrap also marks the label's size policy as height-for-width. Without it a layout
        // would not ask heightForWidth() and a folded text would get the wrong height.
        setWordWrap(true);
        setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }

    // The natural width is the text measured as one line plus the margins. With a wrap of 720, a
    // text 300 wide gives a hint of 300 and one line; a text 1500 wide gives 720 and the height of
    // the three or more lines it folds into.
    QSize sizeHint() const override
    {
        const QMargins m = contentsMargins();
        const int extra = m.left() + m.right() + 2 * margin();
        const int natural = fontMetrics().horizontalAdvance(text()) + extra;
        const int width = std::min(natural, wrap_);
        return {width, heightForWidth(width)};
    }

    // The minimum equals the hint, so a layout with little room does not squeeze the label into a
    // narrower column with more lines.
    QSize minimumSizeHint() const override { return sizeHint(); }
    // Never wider than the wrap width, so a wide cell does not promise fewer lines than it gets.
    int heightForWidth(int width) const override { return QLabel::heightForWidth(std::min(width, wrap_)); }

private:
    int wrap_;
};

// The text area's text with its own line breaks as "\n". toPlainText() would also turn no-break
// spaces into plain ones; the raw text keeps every character as typed.
QString typed_text(const QPlainTextEdit& area)
{
    // The raw text marks its breaks with Unicode separators, which the two replacements map to the
    // same character: "a", Shift+Enter, "b", Enter, "c" becomes "a\nb\nc".
    QString text = area.document()->toRawText();
    text.replace(QChar::ParagraphSeparator, u'\n');  // between blocks
    text.replace(QChar::LineSeparator, u'\n');       // Shift+Enter
    return text;
}

}  // namespace

// The widgets that hold the form's values; var_* names the value each one holds.
struct InputForm::Fields {
    // Not owned. The form is created as its child, and the pickers and error boxes open over it.
    QWidget* window = nullptr;
    std::shared_ptr<Dialogs> dialogs;
    // The default prompt as it was at construction. Edits in the text area do not change it, so
    // request() can fall back on it when that area is blank.
    QString var_prompt_default;
    KeyField* key_field = nullptr;  // the key's row; its entry holds var_key
    // The widget pointers are null until build_basic() and build_input() have run. The widgets
    // belong to their Qt parent, the group box or a row inside it, so this struct deletes none of
    // them.
    QLineEdit* var_outdir = nullptr;
    FreeSpinBox* var_count = nullptr;
    QCheckBox* var_auto_preview = nullptr;
    FreeSpinBox* var_concurrency = nullptr;  // images in flight at once
    FreeSpinBox* var_retries = nullptr;      // retries of passing failures per image
    QCheckBox* var_skip_done = nullptr;      // images the manifest shows as saved are not sent again
    QLineEdit* var_url_input = nullptr;
    QLineEdit* var_prompt_txt = nullptr;
    QLineEdit* var_mask = nullptr;
    QPlainTextEdit* txt_prompt_def = nullptr;
    QLineEdit* var_neg = nullptr;
    QComboBox* cbo_neg_tpl = nullptr;  // holds var_neg_template
    // Holds free text like the other spin boxes, so its value has to go through a parser before
    // use.
    FreeSpinBox* var_strength = nullptr;
    QCheckBox* var_wm = nullptr;
    QCheckBox* var_name_by_input = nullptr;
};

// Height of one line of the text area. Chinese comes from a fallback font whose lines are taller
// than the base font's line spacing, so measure a laid-out line holding both scripts.
int text_line_height(const QFont& font)
{
    // The sample needs a Chinese character next to Latin ones: the height of a laid-out line
    // follows the tallest font used in it.
    QTextLayout layout(QStringLiteral("中Ag"), font);
    layout.beginLayout();
    // A line can be created only between beginLayout() and endLayout(). The width set next just
    // has to be ample for three characters, so that they stay on this one line.
    QTextLine line = layout.createLine();
    line.setLineWidth(1000);
    layout.endLayout();
    // Rounded up, since a cut fraction would add up over several lines and clip the last: 18.2
    // counts as 19. The base font's spacing is the lower bound.
    return std::max(QFontMetrics(font).lineSpacing(), static_cast<int>(std::ceil(line.height())));
}

InputForm::InputForm(const SettingsValues& initial, std::shared_ptr<KeyStore> store, std::shared_ptr<Dialogs> dialogs,
                     QWidget* window)
    : QWidget(window), f_(std::make_unique<Fields>())
{
    setObjectName(QStringLiteral("form_area"));
    // These three members must be set before the groups are built: build_basic() hands the dialogs
    // and the window to the key field, and build_input() fills the text area from the default
    // prompt.
    f_->window = window;
    f_->dialogs = std::move(dialogs);
    f_->var_prompt_default = initial.prompt_default;

    const auto make_group = [this](const QString& title, const char* name) {
        auto* group = new QGroupBox(title, this);
        group->setObjectName(QString::fromLatin1(name));
        set_style_class(group, "Card");
        // Never squeezed below their natural height: where the window is shorter the form scrolls.
        group->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        return group;
    };
    QGroupBox* basic = make_group(QStringLiteral("基础配置"), "group_basic");
    QGroupBox* input = make_group(QStringLiteral("输入参数"), "group_input");
    // The store is moved on to the key field and is empty here afterwards. Building this group
    // first also puts its widgets first in the Tab order, which by default follows creation.
    build_basic(basic, initial, std::move(store));
    build_input(input, initial);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(basic, 0);
    // The layout's own spacing is zero, so this is the whole gap between the groups.
    layout->addSpacing(8);
    layout->addWidget(input, 0);
    // Spare height goes to this stretch, which keeps both groups at the top.
    layout->addStretch(1);
}

// Defined here because the header only declares Fields, and unique_ptr needs the complete type to
// delete it.
InputForm::~InputForm() = default;

KeyField* InputForm::key_field() const { return f_->key_field; }

// The reference points into the form's own fields, so it must not be kept beyond the form's life.
const QString& InputForm::prompt_default() const { return f_->var_prompt_default; }

// Reads the box as it stands now, not the setting the form was built from.
bool InputForm::auto_preview() const { return f_->var_auto_preview->isChecked(); }

// Starts from a copy of `base` and overwrites what the form holds, reading the widgets at the
// moment of the call. It changes no widget, and it reports a number it cannot read through
// `unread` instead of showing a box.
BatchRequest InputForm::request(const SettingsValues& base) const
{
    const Fields& f = *f_;
    BatchRequest request;
    request.key = f.key_field->effective_key();
    SettingsValues& values = request.values;
    // Has to come before the assignments below, which it would otherwise undo.
    values = base;
    values.url_input = trim_text(f.var_url_input->text());
    values.prompt_txt = trim_text(f.var_prompt_txt->text());
    values.mask_url = trim_text(f.var_mask->text());
    // Trimmed before the test for empty, so an area holding only blanks and line breaks also falls
    // back to the default prompt.
    values.prompt_default = trim_text(typed_text(*f.txt_prompt_def));
    if (values.prompt_default.isEmpty())
        values.prompt_default = f.var_prompt_default;
    values.neg = trim_text(f.var_neg->text());
    values.neg_template = trim_text(f.cbo_neg_tpl->currentText());
    if (values.neg_template.isEmpty())
        values.neg_template = default_template_name();
    // Goes straight into the values, without the refusal message the three whole numbers below can
    // leave.
    values.strength = parse_strength(f.var_strength->text_value());
    values.watermark = f.var_wm->isChecked();
    // Blanks around the folder are dropped here, while choose_out() passes the text on as typed.
    values.outdir = trim_text(f.var_outdir->text());
    if (values.outdir.isEmpty())
        values.outdir = default_outdir();
    // The spin boxes take any text; one that is no number cannot make a batch, and the first such
    // box is told once the key has passed. 并发数 and 失败重试 are held inside their boxes' ranges.
    const auto whole = [&request](std::optional<std::int64_t> read, std::int64_t& into, const char* refusal) {
        // A number that could not be read leaves the value from `base` in place, and only the
        // first refusal is kept. With "abc" as the count and "x" as the retries, `unread` holds
        // the count's message alone.
        if (read)
            into = *read;
        else if (!request.unread)
            request.unread = QString::fromUtf8(refusal);
    };
    // The order of these three calls, the same as on the form, decides which message wins when
    // several boxes are unreadable.
    whole(parse_count(f.var_count->text_value()), values.count, "每条生成数量必须是整数。");
    whole(parse_concurrency(f.var_concurrency->text_value()), values.concurrency, "并发数必须是整数。");
    whole(parse_retries(f.var_retries->text_value()), values.retries, "失败重试次数必须是整数。");
    values.skip_done = f.var_skip_done->isChecked();
    values.auto_preview = f.var_auto_preview->isChecked();
    values.name_by_input = f.var_name_by_input->isChecked();
    // A list with the trimmed URL text as its one entry, so it must follow the assignment of
    // url_input.
    request.input_fields = {values.url_input};
    return request;
}

// Lays out seven columns: row 0 for the key and the count, row 1 for the output folder and the
// preview box, row 2 for the batch options.
void InputForm::build_basic(QWidget* group, const SettingsValues& initial, std::shared_ptr<KeyStore> store)
{
    Fields& f = *f_;
    // One weight per column: columns 1 and 4 share the spare width equally, the others keep the
    // width of their widgets.
    QGridLayout* grid = make_grid(group, {0, 1, 0, 0, 1, 0, 0});

    place(grid, make_label(QStringLiteral("Ark API Key："), group), 0, 0, 1, Stick::Left, pad_x(0, 6, 3));

    // The key field receives this grid and row 0. Columns 5 and 6 of that row are filled below
    // with the count's label and box, so a change to either side must keep the columns apart.
    f.key_field = new KeyField(std::move(store), f.dialogs, f.window, grid, 0, group);

    place(grid, make_label(QStringLiteral("输出目录："), group), 1, 0, 1, Stick::Left, pad_x(0, 6, 3));

    f.var_outdir = make_entry(initial.outdir, "outdir_input", group);
    place(grid, f.var_outdir, 1, 1, 3, Stick::Full, pad_y(3, 3));

    QPushButton* choose_out = make_button(QStringLiteral("选择目录"), "choose_out_button", group);
    place(grid, choose_out, 1, 4, 1, Stick::Left, pad_x(4, 4));
    connect(choose_out, &QPushButton::clicked, this, &InputForm::choose_out);

    QPushButton* open_out = make_button(QStringLiteral("打开输出"), "open_output_button", group);
    place(grid, open_out, 1, 5, 1, Stick::Left, pad_x(4, 4));
    connect(open_out, &QPushButton::clicked, this, &InputForm::open_output_dir);

    // Right-aligned because column 5 is as wide as the button below it; on the left, the label
    // would stand away from its box in column 6.
    place(grid, make_label(QStringLiteral("每条生成："), group), 0, 5, 1, Stick::Right, pad_x(10, 4, 3));

    // The range binds the arrows only. A typed 120 stays in the box, and request() passes it to
    // parse_count().
    f.var_count = new FreeSpinBox(limits::COUNT_MIN, 50, 1, 0, group);
    f.var_count->setObjectName(QStringLiteral("count_spin"));
    f.var_count->set_width_chars(6);
    f.var_count->set_text_value(QString::number(initial.count));
    place(grid, f.var_count, 0, 6, 1, Stick::Left, pad_y(3, 3));

    f.var_auto_preview = new QCheckBox(QStringLiteral("自动打开预览"), group);
    f.var_auto_preview->setObjectName(QStringLiteral("auto_preview_check"));
    f.var_auto_preview->setChecked(initial.auto_preview);
    place(grid, f.var_auto_preview, 1, 6, 1, Stick::Left, pad_y(3, 3));

    // The batch options sit in a row of their own across the whole grid, so that the columns of
    // the two rows above keep their widths.
    auto* options_row = new QWidget(group);
    options_row->setObjectName(QStringLiteral("batch_options_row"));
    place(grid, options_row, 2, 0, 7, Stick::Full, pad_y(3, 0));
    // Column 5 holds no widget and takes all the spare width, which packs the options to the left.
    QGridLayout* options = make_grid(options_row, {0, 0, 0, 0, 0, 1});
    // Without this the layout's default margins would indent the row against the labels above it.
    options->setContentsMargins(0, 0, 0, 0);
    place(options, make_label(QStringLiteral("并发数："), options_row), 0, 0, 1, Stick::Left, pad_x(0, 6, 3));
    f.var_concurrency = new FreeSpinBox(limits::CONCURRENCY_MIN, limits::CONCURRENCY_MAX, 1, 0, options_row);
    f.var_concurrency->setObjectName(QStringLiteral("concurrency_spin"));
    f.var_concurrency->set_width_chars(6);
    f.var_concurrency->set_text_value(QString::number(initial.concurrency));
    // The range in this text is written by hand and has to change together with the CONCURRENCY
    // limits; the same goes for the retries' tip and its limits.
    f.var_concurrency->setToolTip(QStringLiteral(
        "同时交给服务处理的图片数（1~16）。4~8 可让大批量快几倍，每张费用不变，但更快触及账号的速率限制；"
        "服务回答 429 时会自动减半。"));
    place(options, f.var_concurrency, 0, 1, 1, Stick::Left, pad_y(3, 3));
    place(options, make_label(QStringLiteral("失败重试："), options_row), 0, 2, 1, Stick::Left, pad_x(14, 6, 3));
    f.var_retries = new FreeSpinBox(limits::RETRIES_MIN, limits::RETRIES_MAX, 1, 0, options_row);
    f.var_retries->setObjectName(QStringLiteral("retries_spin"));
    f.var_retries->set_width_chars(6);
    f.var_retries->set_text_value(QString::number(initial.retries));
    f.var_retries->setToolTip(QStringLiteral(
        "一张图片遇到暂时性失败（HTTP 429、500、502、503、504 或连接失败）时再试的次数（0~5）。"
        "请求发出后的超时不重试，以免重复计费。"));
    place(options, f.var_retries, 0, 3, 1, Stick::Left, pad_y(3, 3));
    f.var_skip_done = new QCheckBox(QStringLiteral("跳过已完成"), options_row);
    f.var_skip_done->setObjectName(QStringLiteral("skip_done_check"));
    f.var_skip_done->setChecked(initial.skip_done);
    f.var_skip_done->setToolTip(QStringLiteral(
        "开始时读取输出目录中的 vellumia_manifest.csv：参数相同、已成功且文件仍在的图片不再发送，不重复付费。"));
    place(options, f.var_skip_done, 0, 4, 1, Stick::Left, pad_x(14, 0, 3));

}

// Lays out six columns, with the field names in column 0. Fields with a button beside them span
// four columns, those without span five and reach the right edge.
void InputForm::build_input(QWidget* group, const SettingsValues& initial)
{
    Fields& f = *f_;
    // Columns 1 to 3 share the spare width equally; the template row further down splits them
    // between its list and a button.
    QGridLayout* grid = make_grid(group, {0, 1, 1, 1, 0, 0});

    place(grid, make_label(QStringLiteral("图片 URL / URL TXT："), group), 0, 0, 1, Stick::Left, pad_x(0, 6, 3));
    f.var_url_input = make_entry(initial.url_input, "url_input", group);
    place(grid, f.var_url_input, 0, 1, 4, Stick::Full, pad_y(3, 3));
    QPushButton* choose_url = make_button(QStringLiteral("选择 TXT"), "choose_url_txt_button", group);
    place(grid, choose_url, 0, 5, 1, Stick::Left, pad_x(6, 0));
    connect(choose_url, &QPushButton::clicked, this, &InputForm::choose_url_txt);

    place(grid, make_label(QStringLiteral("提示词 TXT："), group), 1, 0, 1, Stick::Left, pad_x(0, 6, 3));
    f.var_prompt_txt = make_entry(initial.prompt_txt, "prompt_txt_input", group);
    place(grid, f.var_prompt_txt, 1, 1, 4, Stick::Full, pad_y(3, 3));
    QPushButton* choose_prompt = make_button(QStringLiteral("选择文件"), "choose_prompt_txt_button", group);
    place(grid, choose_prompt, 1, 5, 1, Stick::Left, pad_x(6, 0));
    connect(choose_prompt, &QPushButton::clicked, this, &InputForm::choose_prompt_txt);

    place(grid, make_label(QStringLiteral("蒙版 URL（可选）："), group), 2, 0, 1, Stick::Left, pad_x(0, 6, 3));
    f.var_mask = make_entry(initial.mask_url, "mask_input", group);
    place(grid, f.var_mask, 2, 1, 5, Stick::Full, pad_y(3, 3));

    // Top-aligned, as centring would put the label halfway down a field four lines tall. The
    // padding of 4 instead of 3 lowers it towards the first line of text.
    place(grid, make_label(QStringLiteral("默认提示词："), group), 3, 0, 1, Stick::TopLeft, pad_x(0, 6, 4));
    f.txt_prompt_def = new QPlainTextEdit(group);
    f.txt_prompt_def->setObjectName(QStringLiteral("prompt_default_edit"));
    f.txt_prompt_def->setPlainText(f.var_prompt_default);
    place(grid, f.txt_prompt_def, 3, 1, 5, Stick::Full, pad_y(3, 3));
    // Wrap at word boundaries, inside a word only when it is longer than a line.
    f.txt_prompt_def->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    f.txt_prompt_def->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Without scroll bars the full width is left to the text; a text longer than the four visible
    // lines still scrolls with the cursor.
    f.txt_prompt_def->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    f.txt_prompt_def->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    f.txt_prompt_def->setStyleSheet(QStringLiteral(
        "QPlainTextEdit#prompt_default_edit { background: #fbfbfb; border: 1px solid #000000; padding: 4px 6px; }"));
    f.txt_prompt_def->document()->setDocumentMargin(0);  // the padding alone is the inner margin
    // Four lines plus the style sheet's vertical padding (4 twice) and border (1 twice): a line
    // height of 20 gives 80 + 8 + 2 = 90. A change to that padding or border has to be repeated
    // here.
    f.txt_prompt_def->setFixedHeight(4 * text_line_height(f.txt_prompt_def->font()) + 2 * 4 + 2 * 1);

    place(grid, make_label(QStringLiteral("负面提示："), group), 4, 0, 1, Stick::Left, pad_x(0, 6, 3));
    f.var_neg = make_entry(initial.neg, "neg_input", group);
    place(grid, f.var_neg, 4, 1, 5, Stick::Full, pad_y(3, 3));

    place(grid, make_label(QStringLiteral("常用模板："), group), 5, 0, 1, Stick::Left, pad_x(0, 6, 3));
    f.cbo_neg_tpl = new QComboBox(group);
    f.cbo_neg_tpl->setObjectName(QStringLiteral("neg_template_combo"));
    f.cbo_neg_tpl->setEditable(false);
    for (const NegativePromptTemplate& row : NEGATIVE_PROMPT_TEMPLATES)
        f.cbo_neg_tpl->addItem(QString::fromUtf8(row.name));
    // findText() gives -1 for a name not in the list, and max() turns that into the first row.
    // Setting the index in code does not emit `activated`, so the saved negative prompt is not
    // overwritten while the form is built.
    f.cbo_neg_tpl->setCurrentIndex(std::max(0, f.cbo_neg_tpl->findText(initial.neg_template)));
    place(grid, f.cbo_neg_tpl, 5, 1, 2, Stick::Full, pad_y(3, 3));
    open_on_press(f.cbo_neg_tpl);
    // activated, unlike currentIndexChanged, also fires when the name already shown is picked again.
    connect(f.cbo_neg_tpl, &QComboBox::activated, this, [this] { apply_neg_template(false); });

    QPushButton* fill = make_button(QStringLiteral("填入模板"), "fill_template_button", group);
    place(grid, fill, 5, 3, 1, Stick::Left, pad_x(6, 4));
    connect(fill, &QPushButton::clicked, this, [this] { apply_neg_template(false); });
    QPushButton* append = make_button(QStringLiteral("追加模板"), "append_template_button", group);
    place(grid, append, 5, 4, 1, Stick::Left, pad_x(2, 4));
    connect(append, &QPushButton::clicked, this, [this] { apply_neg_template(true); });
    QLabel* template_hint = make_label(QStringLiteral("建议先用模板再微调"), group, "Hint");
    template_hint->setObjectName(QStringLiteral("template_hint_label"));
    place(grid, template_hint, 5, 5, 1, Stick::Left);

    auto* param_row = new QWidget(group);
    param_row->setObjectName(QStringLiteral("param_row"));
    place(grid, param_row, 6, 0, 6, Stick::Full, pad_y(6, 0));
    grid->setRowStretch(7, 1);  // spare height stays empty below the last row

    // Eight columns, the last one empty and taking the spare width, so the controls stay packed to
    // the left.
    QGridLayout* params = make_grid(param_row, {0, 0, 0, 0, 0, 0, 0, 1});
    params->setContentsMargins(0, 0, 0, 0);
    place(params, make_label(QStringLiteral("重绘强度(0~1)："), param_row), 0, 0, 1, Stick::Left);
    f.var_strength = new FreeSpinBox(limits::STRENGTH_MIN, limits::STRENGTH_MAX, 0.1, 1, param_row);
    f.var_strength->setObjectName(QStringLiteral("strength_spin"));
    f.var_strength->set_width_chars(8);
    f.var_strength->set_text_value(qs(json_text::format_real(initial.strength)));
    place(params, f.var_strength, 0, 1, 1, Stick::Left, pad_x(4, 14));
    f.var_wm = new QCheckBox(QStringLiteral("添加水印"), param_row);
    f.var_wm->setObjectName(QStringLiteral("watermark_check"));
    f.var_wm->setChecked(initial.watermark);
    place(params, f.var_wm, 0, 2, 1, Stick::Left);
    f.var_name_by_input = new QCheckBox(QStringLiteral("按原图命名"), param_row);
    f.var_name_by_input->setObjectName(QStringLiteral("name_by_input_check"));
    f.var_name_by_input->setChecked(initial.name_by_input);
    f.var_name_by_input->setToolTip(QStringLiteral(
        "结果以原图的文件名命名（{原图名}_{序号}.扩展名），不再用 seededit_时间_随机字符；已有的同名文件不会被覆盖。"));
    place(params, f.var_name_by_input, 0, 3, 1, Stick::Left, pad_x(14, 0));
    auto* hint = new WrapLabel(
        QStringLiteral("说明：数值越低越保留原图，越高改动越大；可直接粘贴多个 URL，也可填入本地图片或文件夹的路径、"
                       "选择 TXT 或图片，或把文件拖到窗口上。"), 720, param_row);
    hint->setObjectName(QStringLiteral("param_hint_label"));
    set_style_class(hint, "Hint");
    // Spans all eight columns, so the long text does not widen the column of a single control in
    // the row above.
    place(params, hint, 1, 0, 8, Stick::Left, pad_y(4, 0));
}

// Shares put_inputs() with the drops, so picked and dropped paths end up in the field in the same
// form. No value from the dialog leaves the field as it was.
void InputForm::choose_url_txt()
{
    const std::optional<QStringList> paths = f_->dialogs->open_files(f_->window, INPUT_FILE_FILTER);
    if (paths)
        put_inputs(*paths);
}

// Replaces the field's whole text instead of adding to it. A list that is empty, or holds only
// empty paths, leaves the field alone.
void InputForm::put_inputs(const QStringList& paths)
{
    QStringList native;
    for (const QString& path : paths) {
        if (!path.isEmpty())
            native.push_back(QDir::toNativeSeparators(path));
    }
    if (native.isEmpty())
        return;
    // One path stands alone, as a list file always has; several go in quotes so that blanks in
    // them do not split them.
    f_->var_url_input->setText(native.size() == 1 ? native.front() : quote_paths(native));
}

// Keeps the local files and folders and skips web links, so a mixed drop yields its local part.
// Null data gives an empty list, which eventFilter() takes as "not ours".
static QStringList local_paths_of(const QMimeData* data)
{
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile() && !url.toLocalFile().isEmpty())
            paths.push_back(url.toLocalFile());
    }
    return paths;
}

// Sees drag events before the watched widget does. Returning true ends the event there, which
// keeps an entry from inserting the dropped address itself; a drag without local paths goes on to
// the widget, so dragging plain text still works.
bool InputForm::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // One cast serves both cases, as QDragEnterEvent derives from QDragMoveEvent.
        auto* drag = static_cast<QDragMoveEvent*>(event);
        if (local_paths_of(drag->mimeData()).isEmpty())
            break;
        // Needed on entering and moving alike: Qt delivers the drop only where the drag was
        // accepted.
        drag->acceptProposedAction();
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        const QStringList paths = local_paths_of(drop->mimeData());
        if (paths.isEmpty())
            break;
        drop->acceptProposedAction();
        put_inputs(paths);
        return true;
    }
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void InputForm::take_drops_on(QWidget* window)
{
    window->setAcceptDrops(true);
    window->installEventFilter(this);
    // A child that accepts drops gets the events itself, so the filter on the window alone would
    // miss them; drags over other children reach the window. The search goes through all levels
    // but finds only widgets that exist now, so one added later needs its own filter.
    for (QWidget* child : window->findChildren<QWidget*>()) {
        if (child->acceptDrops())
            child->installEventFilter(this);
    }
}

// The path goes into the field just as the dialog returns it, without the change of separators
// that put_inputs() makes.
void InputForm::choose_prompt_txt()
{
    const std::optional<QString> path = f_->dialogs->open_file(f_->window, TEXT_FILE_FILTER);
    if (path && !path->isEmpty())
        f_->var_prompt_txt->setText(*path);
}

void InputForm::choose_out()
{
    const QString current = f_->var_outdir->text();  // exactly as typed, blanks included
    // Only a truly empty field starts at the current directory; one holding just blanks is handed
    // over as it is.
    const QString start = current.isEmpty() ? QDir::currentPath() : current;
    const std::optional<QString> path = f_->dialogs->choose_dir(f_->window, start);
    if (path && !path->isEmpty())
        f_->var_outdir->setText(*path);
}

// An empty field does nothing here, although request() would put the default folder in its place.
void InputForm::open_output_dir()
{
    const QString folder = trim_text(f_->var_outdir->text());
    if (folder.isEmpty())
        return;
    // A relative folder is resolved against the process's current directory, and the checks and
    // the dialog then work on that one absolute path.
    const QString absolute = QFileInfo(folder).absoluteFilePath();
    // A folder that cannot be made (the path names a file, the drive is gone) ends it silently.
    if (!QDir().mkpath(absolute) || !QFileInfo(absolute).isDir())
        return;
    QString error;
    if (!f_->dialogs->open_folder(absolute, &error))
        f_->dialogs->error(f_->window, QStringLiteral("错误"), QStringLiteral("打开输出目录失败：") + error);
}

// Serves the list, the fill button and the append button. Every early return leaves the negative
// prompt untouched and logs nothing.
void InputForm::apply_neg_template(bool append)
{
    QComboBox* const cbo_neg_tpl = f_->cbo_neg_tpl;
    QLineEdit* const var_neg = f_->var_neg;
    const QString name = cbo_neg_tpl ? trim_text(cbo_neg_tpl->currentText()) : QString();
    if (name.isEmpty())
        return;
    const std::optional<QString> text = template_text(name);
    if (!text)
        return;
    const QString tpl = trim_text(*text);
    if (tpl.isEmpty())
        return;  // "自定义（不覆盖）" leaves the negative prompt alone
    const QString current = trim_text(var_neg->text());
    // Appending to "blur" gives "blur, noise" for a template "noise"; "blur," gets only a blank,
    // and so does a text ending in the full-width comma, so no comma is doubled. An empty prompt
    // has nothing to append to and falls through to the plain fill, which also logs it as a fill.
    if (append && !current.isEmpty()) {
        const bool ends_with_comma =
            current.endsWith(QLatin1Char(',')) || current.endsWith(QStringLiteral("，"));
        var_neg->setText(current + (ends_with_comma ? QStringLiteral(" ") : QStringLiteral(", ")) + tpl);
        emit log_line(QStringLiteral("已追加负面模板：") + name);
        return;
    }
    // Replaces whatever was typed before, since only the append button passes true.
    var_neg->setText(tpl);
    emit log_line(QStringLiteral("已填入负面模板：") + name);
}

}  // namespace vellumia
