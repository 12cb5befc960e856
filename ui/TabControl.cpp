#include "ui/TabControl.h"

#include "ui/Twips.h"

#include <QPainter>
#include <QStyleOptionTabWidgetFrame>

namespace vp {

TabControl::TabControl(QWidget* parent, const QStringList& captions) : QWidget(parent), strip_(new QTabBar(this))
{
    strip_->setExpanding(true);
    strip_->setDrawBase(false);
    strip_->setUsesScrollButtons(false);
    strip_->setElideMode(Qt::ElideRight);
    for (const QString& caption : captions)
        strip_->addTab(caption);
    strip_->setGeometry(0, 0, width(), Px(TabHeight));
    connect(strip_, &QTabBar::currentChanged, this, [this](int tab) {
        ShowTab(tab);
        emit TabChanged(tab);
    });
}

void TabControl::AddToTab(int tab, QWidget* control)
{
    controls_.emplace_back(tab, control);
    control->setVisible(tab == Tab());
    strip_->raise();
}

int TabControl::Tab() const
{
    return strip_->currentIndex();
}

void TabControl::SetTab(int tab)
{
    strip_->setCurrentIndex(tab);
    ShowTab(Tab());
}

int TabControl::Tabs() const
{
    return strip_->count();
}

QString TabControl::TabCaption(int tab) const
{
    return strip_->tabText(tab);
}

void TabControl::ShowTab(int tab)
{
    for (const auto& [t, control] : controls_)
        control->setVisible(t == tab);
}

void TabControl::resizeEvent(QResizeEvent* event)
{
    strip_->setGeometry(0, 0, width(), Px(TabHeight));
    QWidget::resizeEvent(event);
}

void TabControl::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QStyleOptionTabWidgetFrame panel;
    panel.initFrom(this);
    panel.rect = QRect(0, Px(TabHeight) - 1, width(), height() - Px(TabHeight) + 1);
    panel.shape = QTabBar::RoundedNorth;
    panel.tabBarSize = strip_->size();
    style()->drawPrimitive(QStyle::PE_FrameTabWidget, &panel, &painter, this);
}

} // namespace vp
