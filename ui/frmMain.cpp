#include "ui/frmMain.h"

#include "engine/Startup.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QMessageBox>

namespace vp {

namespace {

QString Latin1(const std::string& text)
{
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

QPushButton* Button(QWidget* parent, const char* caption, int left, int top, int width, int height)
{
    auto* b = new QPushButton(QString::fromLatin1(caption), parent);
    b->setGeometry(Px(left), Px(top), Px(width), Px(height));
    return b;
}

} // namespace

frmMain::frmMain(ProxyContext& context, QWidget* parent) : QWidget(parent), context_(context)
{
    setWindowTitle(Latin1(WindowCaption()));
    resize(Px(6825), Px(7380));
    cmdSwitch = Button(this, "Start", 0, 0, 1035, 405);
    cmdConfiguration = Button(this, "Config", 1080, 0, 1035, 405);
    cmdClearLog = Button(this, "Clear", 2145, 0, 1035, 405);
    cmdDeleteCache = Button(this, "C&lear Cache", 5220, 60, 1575, 285);
    cmdStoreResource = Button(this, "&Store Resource", 5085, 6720, 1575, 285);
    auto* fraLog = new QGroupBox(QStringLiteral("Proxy Logs"), this);
    fraLog->setGeometry(Px(90), Px(420 + 390), Px(6435), Px(4485));
    lstLog = new QListWidget(fraLog);
    lstLog->setGeometry(Px(120), Px(210), Px(6195), Px(4155));
    lstLog->setStyleSheet(QStringLiteral("QListWidget { background: #000000; color: #FFFFFF; }"));
    lstLog->setUniformItemSizes(true);

    connect(cmdSwitch, &QPushButton::clicked, this, [this] { cmdSwitch_Click(); });
    connect(cmdClearLog, &QPushButton::clicked, this, [this] { lstLog->clear(); });
    flush_.setInterval(50);
    connect(&flush_, &QTimer::timeout, this, [this] { FlushDisplays(); });
    flush_.start();

    for (const std::string& problem : LoadProgramState(context_))
        WriteLog(problem);
    engine_ = std::make_unique<ProxyEngine>(context_, *this);
}

frmMain::~frmMain()
{
    engine_.reset();
}

void frmMain::closeEvent(QCloseEvent* event)
{
    if (engine_->Listening())
        engine_->StopProxy();
    event->accept();
}

void frmMain::cmdSwitch_Click()
{
    if (cmdSwitch->text() == QStringLiteral("Start")) {
        if (!engine_->StartProxy(context_.settings.ListeningPort))
            return; // the log says why; the engine stays stopped
        cmdSwitch->setText(QStringLiteral("Stop"));
        cmdDeleteCache->setEnabled(false);
        cmdConfiguration->setEnabled(false);
        cmdStoreResource->setEnabled(false);
    } else {
        engine_->StopProxy();
        cmdSwitch->setText(QStringLiteral("Start"));
        cmdConfiguration->setEnabled(true);
    }
}

void frmMain::WriteLog(const std::string& line)
{
    pendingLog_.push_back(line);
    if (pendingLog_.size() > static_cast<std::size_t>(LogLimit))
        pendingLog_.erase(pendingLog_.begin(), pendingLog_.end() - LogLimit);
}

void frmMain::FlushDisplays()
{
    if (pendingLog_.empty())
        return;
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(pendingLog_.size()));
    for (const std::string& line : pendingLog_)
        lines << Latin1(line);
    pendingLog_.clear();
    lstLog->addItems(lines);
    const int excess = lstLog->count() - LogLimit;
    for (int k = 0; k < excess; ++k)
        delete lstLog->takeItem(0);
    lstLog->scrollToBottom();
}

} // namespace vp
