#include "app/app.h"

#include "core/negative_prompt_templates.h"
#include "core/text_util.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>

namespace vellumia {
namespace {

// Dynamic property of a list with the press-to-open behaviour: set for 250 ms after an opening.
constexpr char POSTED_MARK[] = "_posted";
constexpr int POSTED_MARK_MS = 250;

// Opens its list after the list's own handling of a left press or Alt+Down. Qt's read-only combo
// box already opens on both, so the posted opening normally finds the list open and leaves it as
// it is; it still opens the list where Qt itself waits for the release of the press.
class ClickPostFilter : public QObject {
public:
    explicit ClickPostFilter(QComboBox* list) : QObject(list), list_(list)
    {
        setObjectName(QStringLiteral("click_post_filter"));
        list->setProperty(POSTED_MARK, false);
        clear_mark_.setSingleShot(true);
        clear_mark_.setInterval(POSTED_MARK_MS);
        connect(&clear_mark_, &QTimer::timeout, this, [this] {
            if (list_)
                list_->setProperty(POSTED_MARK, false);
        });
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == list_ && is_open_request(event))
            _post();
        return false;  // the list's own handling still runs
    }

private:
    static bool is_open_request(QEvent* event)
    {
        if (event->type() == QEvent::MouseButtonPress)
            return static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            return key->key() == Qt::Key_Down && (key->modifiers() & Qt::AltModifier);
        }
        return false;
    }

    void _post()
    {
        if (!list_ || !list_->isEnabled() || list_->property(POSTED_MARK).toBool())
            return;
        // A 0 ms single shot runs after the events pending now, the list's own handling of
        // this press among them.
        QTimer::singleShot(0, this, [this] { _do_post(); });
    }

    void _do_post()
    {
        if (!list_)
            return;
        if (!list_->view()->isVisible())
            list_->showPopup();
        list_->setProperty(POSTED_MARK, true);
        clear_mark_.start();
    }

    QPointer<QComboBox> list_;
    QTimer clear_mark_;
};

}  // namespace

void App::_bind_combobox_click_post(QComboBox* list)
{
    if (!list)
        return;
    list->installEventFilter(new ClickPostFilter(list));
}

void App::_apply_neg_template(bool append)
{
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
    if (append && !current.isEmpty()) {
        const bool ends_with_comma =
            current.endsWith(QLatin1Char(',')) || current.endsWith(QStringLiteral("，"));
        var_neg->setText(current + (ends_with_comma ? QStringLiteral(" ") : QStringLiteral(", ")) + tpl);
        _append(QStringLiteral("已追加负面模板：") + name);
        return;
    }
    var_neg->setText(tpl);
    _append(QStringLiteral("已填入负面模板：") + name);
}

}  // namespace vellumia
