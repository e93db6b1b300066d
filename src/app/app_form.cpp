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
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace vellumia {
namespace {

const QString TEXT_FILE_FILTER = QStringLiteral("文本文件 (*.txt);;所有文件 (*.*)");
const QString INPUT_FILE_FILTER =
    QStringLiteral("图片或文本 (*.txt *.jpg *.jpeg *.png);;文本文件 (*.txt);;所有文件 (*.*)");

// A label that wraps its text only beyond `wrap` pixels and is otherwise one line of its natural
// width; QLabel's own word wrap would fold even a short text into a narrow column.
class WrapLabel : public QLabel {
public:
    WrapLabel(const QString& text, int wrap, QWidget* parent) : QLabel(text, parent), wrap_(wrap)
    {
        setWordWrap(true);
        setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }

    QSize sizeHint() const override
    {
        const QMargins m = contentsMargins();
        const int extra = m.left() + m.right() + 2 * margin();
        const int natural = fontMetrics().horizontalAdvance(text()) + extra;
        const int width = std::min(natural, wrap_);
        return {width, heightForWidth(width)};
    }

    QSize minimumSizeHint() const override { return sizeHint(); }
    // Never wider than the wrap width, so a wide cell does not promise fewer lines than it gets.
    int heightForWidth(int width) const override { return QLabel::heightForWidth(std::min(width, wrap_)); }

private:
    int wrap_;
};

}  // namespace

// Height of one line of the text area. Chinese comes from a fallback font whose lines are taller
// than the base font's line spacing, so measure a laid-out line holding both scripts.
int text_line_height(const QFont& font)
{
    QTextLayout layout(QStringLiteral("中Ag"), font);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(1000);
    layout.endLayout();
    return std::max(QFontMetrics(font).lineSpacing(), static_cast<int>(std::ceil(line.height())));
}

void App::_build_form_basic()
{
    QWidget* const group = grp_basic;
    QGridLayout* grid = make_grid(group, {0, 1, 0, 0, 1, 0, 0});

    place(grid, make_label(QStringLiteral("Ark API Key："), group), 0, 0, 1, Stick::Left, pad_x(0, 6, 3));

    key_field_ = new KeyField(deps_.key_store, deps_.dialogs, this, grid, 0, group);
    // A Start pressed before the store's answer, with nothing typed, runs again when it comes.
    connect(key_field_, &KeyField::stored_key_read, this, [this] {
        if (std::exchange(_start_waits_for_key, false) && !destroyed_)
            _on_start();
    });

    place(grid, make_label(QStringLiteral("输出目录："), group), 1, 0, 1, Stick::Left, pad_x(0, 6, 3));

    var_outdir = make_entry(_initial.outdir, "outdir_input", group);
    place(grid, var_outdir, 1, 1, 3, Stick::Full, pad_y(3, 3));

    QPushButton* choose_out = make_button(QStringLiteral("选择目录"), "choose_out_button", group);
    place(grid, choose_out, 1, 4, 1, Stick::Left, pad_x(4, 4));
    connect(choose_out, &QPushButton::clicked, this, &App::_choose_out);

    QPushButton* open_out = make_button(QStringLiteral("打开输出"), "open_output_button", group);
    place(grid, open_out, 1, 5, 1, Stick::Left, pad_x(4, 4));
    connect(open_out, &QPushButton::clicked, this, &App::_open_output_dir);

    place(grid, make_label(QStringLiteral("每条生成："), group), 0, 5, 1, Stick::Right, pad_x(10, 4, 3));

    var_count = new FreeSpinBox(limits::COUNT_MIN, 50, 1, 0, group);
    var_count->setObjectName(QStringLiteral("count_spin"));
    var_count->set_width_chars(6);
    var_count->set_text_value(QString::number(_initial.count));
    place(grid, var_count, 0, 6, 1, Stick::Left, pad_y(3, 3));

    var_auto_preview = new QCheckBox(QStringLiteral("自动打开预览"), group);
    var_auto_preview->setObjectName(QStringLiteral("auto_preview_check"));
    var_auto_preview->setChecked(_initial.auto_preview);
    place(grid, var_auto_preview, 1, 6, 1, Stick::Left, pad_y(3, 3));

    // The batch options sit in a row of their own across the whole grid, so that the columns of
    // the two rows above keep their widths.
    auto* options_row = new QWidget(group);
    options_row->setObjectName(QStringLiteral("batch_options_row"));
    place(grid, options_row, 2, 0, 7, Stick::Full, pad_y(3, 0));
    QGridLayout* options = make_grid(options_row, {0, 0, 0, 0, 0, 1});
    options->setContentsMargins(0, 0, 0, 0);
    place(options, make_label(QStringLiteral("并发数："), options_row), 0, 0, 1, Stick::Left, pad_x(0, 6, 3));
    var_concurrency = new FreeSpinBox(limits::CONCURRENCY_MIN, limits::CONCURRENCY_MAX, 1, 0, options_row);
    var_concurrency->setObjectName(QStringLiteral("concurrency_spin"));
    var_concurrency->set_width_chars(6);
    var_concurrency->set_text_value(QString::number(_initial.concurrency));
    var_concurrency->setToolTip(QStringLiteral(
        "同时交给服务处理的图片数（1~16）。4~8 可让大批量快几倍，每张费用不变，但更快触及账号的速率限制；"
        "服务回答 429 时会自动减半。"));
    place(options, var_concurrency, 0, 1, 1, Stick::Left, pad_y(3, 3));
    place(options, make_label(QStringLiteral("失败重试："), options_row), 0, 2, 1, Stick::Left, pad_x(14, 6, 3));
    var_retries = new FreeSpinBox(limits::RETRIES_MIN, limits::RETRIES_MAX, 1, 0, options_row);
    var_retries->setObjectName(QStringLiteral("retries_spin"));
    var_retries->set_width_chars(6);
    var_retries->set_text_value(QString::number(_initial.retries));
    var_retries->setToolTip(QStringLiteral(
        "一张图片遇到暂时性失败（HTTP 429、500、502、503、504 或连接失败）时再试的次数（0~5）。"
        "请求发出后的超时不重试，以免重复计费。"));
    place(options, var_retries, 0, 3, 1, Stick::Left, pad_y(3, 3));
    var_skip_done = new QCheckBox(QStringLiteral("跳过已完成"), options_row);
    var_skip_done->setObjectName(QStringLiteral("skip_done_check"));
    var_skip_done->setChecked(_initial.skip_done);
    var_skip_done->setToolTip(QStringLiteral(
        "开始时读取输出目录中的 vellumia_manifest.csv：参数相同、已成功且文件仍在的图片不再发送，不重复付费。"));
    place(options, var_skip_done, 0, 4, 1, Stick::Left, pad_x(14, 0, 3));

    // Without a focus widget Qt would hand the first field, the key entry, the focus as soon as the
    // window is active, and that focus-in would take the placeholder away before the operator did
    // anything. The window itself holds the focus until the operator clicks or tabs into a field.
    setFocus(Qt::OtherFocusReason);
}

void App::_build_form_input()
{
    QWidget* const group = grp_input;
    QGridLayout* grid = make_grid(group, {0, 1, 1, 1, 0, 0});

    place(grid, make_label(QStringLiteral("图片 URL / URL TXT："), group), 0, 0, 1, Stick::Left, pad_x(0, 6, 3));
    var_url_input = make_entry(_initial.url_input, "url_input", group);
    place(grid, var_url_input, 0, 1, 4, Stick::Full, pad_y(3, 3));
    QPushButton* choose_url = make_button(QStringLiteral("选择 TXT"), "choose_url_txt_button", group);
    place(grid, choose_url, 0, 5, 1, Stick::Left, pad_x(6, 0));
    connect(choose_url, &QPushButton::clicked, this, &App::_choose_url_txt);

    place(grid, make_label(QStringLiteral("提示词 TXT："), group), 1, 0, 1, Stick::Left, pad_x(0, 6, 3));
    var_prompt_txt = make_entry(_initial.prompt_txt, "prompt_txt_input", group);
    place(grid, var_prompt_txt, 1, 1, 4, Stick::Full, pad_y(3, 3));
    QPushButton* choose_prompt = make_button(QStringLiteral("选择文件"), "choose_prompt_txt_button", group);
    place(grid, choose_prompt, 1, 5, 1, Stick::Left, pad_x(6, 0));
    connect(choose_prompt, &QPushButton::clicked, this, &App::_choose_prompt_txt);

    place(grid, make_label(QStringLiteral("蒙版 URL（可选）："), group), 2, 0, 1, Stick::Left, pad_x(0, 6, 3));
    var_mask = make_entry(_initial.mask_url, "mask_input", group);
    place(grid, var_mask, 2, 1, 5, Stick::Full, pad_y(3, 3));

    place(grid, make_label(QStringLiteral("默认提示词："), group), 3, 0, 1, Stick::TopLeft, pad_x(0, 6, 4));
    txt_prompt_def = new QPlainTextEdit(group);
    txt_prompt_def->setObjectName(QStringLiteral("prompt_default_edit"));
    txt_prompt_def->setPlainText(var_prompt_default);
    place(grid, txt_prompt_def, 3, 1, 5, Stick::Full, pad_y(3, 3));
    // Wrap at word boundaries, inside a word only when it is longer than a line.
    txt_prompt_def->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    txt_prompt_def->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    txt_prompt_def->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    txt_prompt_def->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    txt_prompt_def->setStyleSheet(QStringLiteral(
        "QPlainTextEdit#prompt_default_edit { background: #fbfbfb; border: 1px solid #000000; padding: 4px 6px; }"));
    txt_prompt_def->document()->setDocumentMargin(0);  // the padding alone is the inner margin
    txt_prompt_def->setFixedHeight(4 * text_line_height(txt_prompt_def->font()) + 2 * 4 + 2 * 1);

    place(grid, make_label(QStringLiteral("负面提示："), group), 4, 0, 1, Stick::Left, pad_x(0, 6, 3));
    var_neg = make_entry(_initial.neg, "neg_input", group);
    place(grid, var_neg, 4, 1, 5, Stick::Full, pad_y(3, 3));

    place(grid, make_label(QStringLiteral("常用模板："), group), 5, 0, 1, Stick::Left, pad_x(0, 6, 3));
    cbo_neg_tpl = new QComboBox(group);
    cbo_neg_tpl->setObjectName(QStringLiteral("neg_template_combo"));
    cbo_neg_tpl->setEditable(false);
    for (const NegativePromptTemplate& row : NEGATIVE_PROMPT_TEMPLATES)
        cbo_neg_tpl->addItem(QString::fromUtf8(row.name));
    cbo_neg_tpl->setCurrentIndex(std::max(0, cbo_neg_tpl->findText(_initial.neg_template)));
    place(grid, cbo_neg_tpl, 5, 1, 2, Stick::Full, pad_y(3, 3));
    _bind_combobox_click_post(cbo_neg_tpl);
    // activated, unlike currentIndexChanged, also fires when the name already shown is picked again.
    connect(cbo_neg_tpl, &QComboBox::activated, this, [this] { _apply_neg_template(false); });

    QPushButton* fill = make_button(QStringLiteral("填入模板"), "fill_template_button", group);
    place(grid, fill, 5, 3, 1, Stick::Left, pad_x(6, 4));
    connect(fill, &QPushButton::clicked, this, [this] { _apply_neg_template(false); });
    QPushButton* append = make_button(QStringLiteral("追加模板"), "append_template_button", group);
    place(grid, append, 5, 4, 1, Stick::Left, pad_x(2, 4));
    connect(append, &QPushButton::clicked, this, [this] { _apply_neg_template(true); });
    QLabel* template_hint = make_label(QStringLiteral("建议先用模板再微调"), group, "Hint");
    template_hint->setObjectName(QStringLiteral("template_hint_label"));
    place(grid, template_hint, 5, 5, 1, Stick::Left);

    auto* param_row = new QWidget(group);
    param_row->setObjectName(QStringLiteral("param_row"));
    place(grid, param_row, 6, 0, 6, Stick::Full, pad_y(6, 0));
    grid->setRowStretch(7, 1);  // spare height stays empty below the last row

    QGridLayout* params = make_grid(param_row, {0, 0, 0, 0, 0, 0, 0, 1});
    params->setContentsMargins(0, 0, 0, 0);
    place(params, make_label(QStringLiteral("重绘强度(0~1)："), param_row), 0, 0, 1, Stick::Left);
    var_strength = new FreeSpinBox(limits::STRENGTH_MIN, limits::STRENGTH_MAX, 0.1, 1, param_row);
    var_strength->setObjectName(QStringLiteral("strength_spin"));
    var_strength->set_width_chars(8);
    var_strength->set_text_value(qs(json_text::format_real(_initial.strength)));
    place(params, var_strength, 0, 1, 1, Stick::Left, pad_x(4, 14));
    var_wm = new QCheckBox(QStringLiteral("添加水印"), param_row);
    var_wm->setObjectName(QStringLiteral("watermark_check"));
    var_wm->setChecked(_initial.watermark);
    place(params, var_wm, 0, 2, 1, Stick::Left);
    var_name_by_input = new QCheckBox(QStringLiteral("按原图命名"), param_row);
    var_name_by_input->setObjectName(QStringLiteral("name_by_input_check"));
    var_name_by_input->setChecked(_initial.name_by_input);
    var_name_by_input->setToolTip(QStringLiteral(
        "结果以原图的文件名命名（{原图名}_{序号}.扩展名），不再用 seededit_时间_随机字符；已有的同名文件不会被覆盖。"));
    place(params, var_name_by_input, 0, 3, 1, Stick::Left, pad_x(14, 0));
    auto* hint = new WrapLabel(
        QStringLiteral("说明：数值越低越保留原图，越高改动越大；可直接粘贴多个 URL，也可填入本地图片或文件夹的路径、"
                       "选择 TXT 或图片，或把文件拖到窗口上。"), 720, param_row);
    hint->setObjectName(QStringLiteral("param_hint_label"));
    set_style_class(hint, "Hint");
    place(params, hint, 1, 0, 8, Stick::Left, pad_y(4, 0));
}

void App::_choose_url_txt()
{
    const std::optional<QStringList> paths = deps_.dialogs->open_files(this, INPUT_FILE_FILTER);
    if (paths)
        _put_inputs(*paths);
}

void App::_put_inputs(const QStringList& paths)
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
    var_url_input->setText(native.size() == 1 ? native.front() : quote_paths(native));
}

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

bool App::eventFilter(QObject* watched, QEvent* event)
{
    // Files dropped anywhere on the window, its entries included (which would otherwise take the
    // file:// text as typed), go into the URL field.
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* drag = static_cast<QDragMoveEvent*>(event);
        if (local_paths_of(drag->mimeData()).isEmpty())
            break;
        drag->acceptProposedAction();
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        const QStringList paths = local_paths_of(drop->mimeData());
        if (paths.isEmpty())
            break;
        drop->acceptProposedAction();
        _put_inputs(paths);
        return true;
    }
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void App::_accept_file_drops()
{
    setAcceptDrops(true);
    installEventFilter(this);
    for (QWidget* child : findChildren<QWidget*>()) {
        if (child->acceptDrops())
            child->installEventFilter(this);
    }
}

void App::_choose_prompt_txt()
{
    const std::optional<QString> path = deps_.dialogs->open_file(this, TEXT_FILE_FILTER);
    if (path && !path->isEmpty())
        var_prompt_txt->setText(*path);
}

void App::_choose_out()
{
    const QString current = var_outdir->text();  // exactly as typed, blanks included
    const QString start = current.isEmpty() ? QDir::currentPath() : current;
    const std::optional<QString> path = deps_.dialogs->choose_dir(this, start);
    if (path && !path->isEmpty())
        var_outdir->setText(*path);
}

void App::_open_output_dir()
{
    const QString folder = trim_text(var_outdir->text());
    if (folder.isEmpty())
        return;
    const QString absolute = QFileInfo(folder).absoluteFilePath();
    // A folder that cannot be made (the path names a file, the drive is gone) ends it silently.
    if (!QDir().mkpath(absolute) || !QFileInfo(absolute).isDir())
        return;
    QString error;
    if (!deps_.dialogs->open_folder(absolute, &error))
        deps_.dialogs->error(this, QStringLiteral("错误"), QStringLiteral("打开输出目录失败：") + error);
}

}  // namespace vellumia
