#include "RIWindow.h"

#include "RIController.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

namespace {

QString localized(const char *text)
{
    return QCoreApplication::translate("RIController", text);
}

} // namespace

RIWindow::RIWindow(RIController *controller) : m_controller(controller)
{
    setWindowTitle(localized("rivo Updater"));
    setObjectName(QStringLiteral("RIWindow"));

    m_icon = new QLabel(this);
    // The desktop's own update icon where its theme has one; headless machines have no theme, so Adwaita.
    const QString iconName = QStringLiteral("system-software-update");
    QIcon icon = QIcon::fromTheme(iconName);
    if (icon.isNull()) {
        QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
        icon = QIcon::fromTheme(iconName);
    }
    if (icon.isNull())
        icon = style()->standardIcon(QStyle::SP_BrowserReload);
    setWindowIcon(icon);
    m_icon->setPixmap(icon.pixmap(48, 48));
    m_icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status"));
    QFont bold = m_status->font();
    bold.setBold(true);
    m_status->setFont(bold);
    m_status->setTextFormat(Qt::PlainText);

    m_subStatus = new QLabel(this);
    m_subStatus->setObjectName(QStringLiteral("subStatus"));
    QFont small = m_subStatus->font();
    if (small.pointSizeF() > 0) {
        small.setPointSizeF(small.pointSizeF() * 0.9);
        m_subStatus->setFont(small);
    }
    m_subStatus->setTextFormat(Qt::PlainText);
    m_subStatus->setMinimumHeight(m_subStatus->fontMetrics().height());

    m_progressBar = new QProgressBar(this);
    m_progressBar->setTextVisible(false);
    m_progressBar->setRange(0, 100);

    m_abort = new QPushButton(localized("Abort"), this);
    m_abort->setObjectName(QStringLiteral("abort"));
    m_abort->setAutoDefault(false);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(6);
    texts->addWidget(m_status);
    texts->addWidget(m_progressBar);
    texts->addWidget(m_subStatus);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_abort);
    texts->addLayout(buttons);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(16);
    layout->addWidget(m_icon);
    layout->addLayout(texts, 1);
    setFixedWidth(440);

    connect(controller, &RIController::statusChanged, this, [this] { m_status->setText(m_controller->status()); });
    connect(controller, &RIController::subStatusChanged, this,
            [this] { m_subStatus->setText(m_controller->subStatus()); });
    connect(controller, &RIController::progressChanged, this,
            [this] { m_progressBar->setValue(static_cast<int>(m_controller->progress())); });
    connect(controller, &RIController::canAbortChanged, this,
            [this] { m_abort->setEnabled(m_controller->canAbort()); });
    connect(m_abort, &QPushButton::clicked, controller, &RIController::abortUpdate);

    m_status->setText(controller->status());
    m_subStatus->setText(controller->subStatus());
    m_progressBar->setValue(static_cast<int>(controller->progress()));
    m_abort->setEnabled(controller->canAbort());
}

void RIWindow::centreAndShow()
{
    adjustSize();
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        move(available.center() - rect().center());
    }
    show();
    raise();
    activateWindow();
}

void RIWindow::closeEvent(QCloseEvent *event)
{
    // The window goes with the application, and only when the controller lets it.
    event->ignore();
    m_controller->abortUpdate();
}
