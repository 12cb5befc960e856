// A host name resolved in the background by Qt, answered on the event loop of the thread
// that asked. Destroying the object forgets the lookup: no answer comes, and nothing of the
// lookup stays allocated, whether it was still waiting, running or already answered.
#pragma once

#include <QHostInfo>
#include <QObject>
#include <QString>
#include <functional>

namespace vp::platform {

class NameLookup : public QObject {
    Q_OBJECT
public:
    using Answer = std::function<void(const QHostInfo&)>;
    // `answer` is called once, unless the object goes first; it may delete the object later
    // (deleteLater), never from inside the call.
    NameLookup(const QString& name, QObject* parent, Answer answer);
    ~NameLookup() override;

private Q_SLOTS:
    void Answered(const QHostInfo& info);

private:
    Answer answer_;
    int id_ = -1;
};

} // namespace vp::platform
