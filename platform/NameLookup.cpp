#include "platform/NameLookup.h"

namespace vp::platform {

// The lookup is asked for with a receiver's slot rather than a context and a functor: Qt 6.4
// never frees a functor it was given when the lookup is aborted, or when the context is gone
// before the answer is posted, so every lookup abandoned before its answer leaked the functor
// and all it held. Asked this way Qt holds nothing of ours: an aborted lookup just ends, and
// an answer queued for a receiver that is gone is dropped with the receiver's events.
NameLookup::NameLookup(const QString& name, QObject* parent, Answer answer)
    : QObject(parent), answer_(std::move(answer))
{
    id_ = QHostInfo::lookupHost(name, this, SLOT(Answered(QHostInfo)));
}

NameLookup::~NameLookup()
{
    if (id_ >= 0)
        QHostInfo::abortHostLookup(id_);
}

void NameLookup::Answered(const QHostInfo& info)
{
    id_ = -1;
    if (!answer_)
        return;
    const Answer answer = std::move(answer_);
    answer_ = nullptr;
    answer(info);
}

} // namespace vp::platform
