#include "tests/ui/WindowTestSupport.h"

#include <QAbstractButton>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>

namespace vp::test {

namespace {

qint64 NowMs()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

} // namespace

std::string SaveScreenshot(QWidget* widget, const std::string& name)
{
    const QString folder = QStringLiteral(VP_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    const QString path = folder + u'/' + QString::fromStdString(name) + QStringLiteral(".png");
    const QPixmap shot = widget->grab();
    if (shot.isNull() || !shot.save(path, "PNG"))
        return {};
    return path.toStdString();
}

QColor DrawnBackground(QWidget* widget)
{
    const QImage image = widget->grab().toImage();
    return QColor(image.pixel(image.width() - 3, image.height() - 3));
}

QMessageBox* OpenMessageBox()
{
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
        return box;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            return box;
    return nullptr;
}

Script::Script(int timeoutMs) : deadline_(NowMs() + timeoutMs)
{
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { Tick(); });
    timer_.start();
}

Script::~Script()
{
    timer_.stop();
}

void Script::When(std::function<bool()> ready, std::function<void()> step)
{
    steps_.push_back(Step{std::move(ready), std::move(step)});
}

void Script::AnswerMessage(QMessageBox::StandardButton button)
{
    When([] { return OpenMessageBox() != nullptr; },
         [this, button] {
             QMessageBox* box = OpenMessageBox();
             messages.push_back(SeenMessage{box->windowTitle(), box->text(), box->icon()});
             if (QAbstractButton* b = box->button(button))
                 b->click();
             else
                 box->reject();
         });
}

void Script::Tick()
{
    if (timedOut_)
        return;
    if (NowMs() > deadline_) {
        timedOut_ = true;
        steps_.clear();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && (qobject_cast<QDialog*>(w) || w->windowModality() != Qt::NonModal))
                w->close();
        return;
    }
    // A step is looked at once the one before it has begun (it may still be waiting).
    if (posted_ || steps_.empty() || !steps_.front().ready())
        return;
    // Taken off the list and run from a posted call rather than inside this tick: a step
    // may wait in a loop of its own (a message box), and a timer does not tick again while
    // its own handler runs. Meanwhile the next ticks go on with the following steps.
    Step step = std::move(steps_.front());
    steps_.pop_front();
    ++running_;
    posted_ = true;
    QMetaObject::invokeMethod(
        &timer_,
        [this, run = std::move(step.run)] {
            posted_ = false;
            run();
            --running_;
        },
        Qt::QueuedConnection);
}

} // namespace vp::test
