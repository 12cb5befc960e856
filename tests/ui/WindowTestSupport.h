// Helpers for the window tests: screenshots, scripted answers to windows that a routine
// waits for, and finding the windows that are open.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace vp::test {

// Writes the widget as a PNG under the build folder; returns the file's path (empty on failure).
std::string SaveScreenshot(QWidget* widget, const std::string& name);

// The colour the widget is drawn with near its bottom right corner, inside a border.
QColor DrawnBackground(QWidget* widget);

// The visible top-level window of type T, or null.
template <class T> T* OpenWindow()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible())
            return t;
    return nullptr;
}

struct SeenMessage {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Steps run on the event loop, in order, each as soon as its condition holds, while the
// code under test waits in its own loop (a modal window, a message box). When the steps
// do not all run in time, every open dialog and message box is closed, so the waiting
// code returns and the test can fail instead of hanging.
class Script {
public:
    explicit Script(int timeoutMs = 10000);
    ~Script();
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;

    void When(std::function<bool()> ready, std::function<void()> step);
    // Once window T is open, runs step with it.
    template <class T> void WhenOpen(std::function<void(T*)> step)
    {
        When([] { return OpenWindow<T>() != nullptr; }, [step] { step(OpenWindow<T>()); });
    }
    // Answers the next message box with `button` and records it in `messages`.
    void AnswerMessage(QMessageBox::StandardButton button);

    bool Finished() const { return steps_.empty() && running_ == 0; }
    bool TimedOut() const { return timedOut_; }

    std::vector<SeenMessage> messages;

private:
    struct Step {
        std::function<bool()> ready;
        std::function<void()> run;
    };
    void Tick();

    std::deque<Step> steps_;
    QTimer timer_;
    qint64 deadline_;
    int running_ = 0;
    bool posted_ = false;
    bool timedOut_ = false;
};

// The message box on top now, if any.
QMessageBox* OpenMessageBox();

} // namespace vp::test
