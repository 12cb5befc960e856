// A tab control in the manner of the old tabbed dialogs: a strip of tabs across the top
// and a panel below, with the controls of every tab placed directly on the control (in
// twips, relative to it). Only the controls of the current tab are shown.
#pragma once

#include <QStringList>
#include <QTabBar>
#include <QWidget>
#include <vector>

namespace vp {

class TabControl : public QWidget {
    Q_OBJECT
public:
    // The tab strip's height, in twips.
    static constexpr int TabHeight = 330;

    TabControl(QWidget* parent, const QStringList& captions);

    // `control` (a child of this control) belongs to tab `tab` from now on.
    void AddToTab(int tab, QWidget* control);
    int Tab() const;
    void SetTab(int tab);
    int Tabs() const;
    QString TabCaption(int tab) const;

signals:
    void TabChanged(int tab);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void ShowTab(int tab);

    QTabBar* strip_;
    std::vector<std::pair<int, QWidget*>> controls_;
};

} // namespace vp
