// The template list of the form: it opens on the press itself.
#include "app/input_form.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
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

void InputForm::open_on_press(QComboBox* list)
{
    if (!list)
        return;
    list->installEventFilter(new ClickPostFilter(list));
}

}  // namespace vellumia
