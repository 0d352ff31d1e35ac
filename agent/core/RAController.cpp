#include "RAController.h"

#include "DesktopNotifications.h"
#include "RAItem.h"
#include "RAItemController.h"
#include "RANotificationHub.h"
#include "RASettings.h"
#include "RAStatusItem.h"
#include "SystemPowerEvents.h"

#include <QCoreApplication>
#include <QUrl>

namespace {

// Process-wide, like the animation it drives: a second controller continues where the first stopped.
int cogFrame = 0;
bool cogUp = true;

constexpr int cogFrames = 20;
constexpr int cogTickMs = 100;

} // namespace

RAController::RAController(RAStatusItem *statusItem, QObject *parent)
    : QObject(parent), m_statusItem(statusItem)
{
    m_cogTimer.setSingleShot(true);
    connect(&m_cogTimer, &QTimer::timeout, this, &RAController::cogAnimation);
}

RAController::~RAController() = default;

int RAController::animationFrame()
{
    return cogFrame;
}

bool RAController::animationRunsUp()
{
    return cogUp;
}

void RAController::awakeFromNib()
{
    if (m_statusItem) {
        m_statusItem->setImage(QStringLiteral("cog"));
        m_statusItem->show();
    }
    m_cogsArray.clear();
    for (int n = 1; n <= cogFrames; ++n)
        m_cogsArray.append(QStringLiteral("cog%1").arg(n));
    m_cogTimer.start(cogTickMs);
}

void RAController::cogAnimation()
{
    if (m_statusItem) {
        const QString reason =
            RAItemController::instanceExists() ? RAItemController::sharedInstance()->pauseReason() : QString();
        m_statusItem->setToolTip(reason.isEmpty() ? QStringLiteral("rivoAgent")
                                                  : QStringLiteral("rivoAgent \u2014 ") + reason);
    }
    // The setting is read from its file, so only once something runs that it could animate.
    const bool animate = m_cogsArray.size() == cogFrames && RAItemController::instanceExists() &&
                         RAItemController::sharedInstance()->isActive() &&
                         RASettings::boolValue(QLatin1String(RASettings::pulsateIcon));
    if (animate) {
        if (m_statusItem)
            m_statusItem->setImage(m_cogsArray.at(cogFrame));
        if (cogFrame == cogFrames - 1)
            cogUp = false;
        if (cogFrame == 0)
            cogUp = true;
        cogFrame += cogUp ? 1 : -1;
    } else {
        if (m_statusItem)
            m_statusItem->setImage(QStringLiteral("cog"));
        cogFrame = 0;
        cogUp = true;
    }
    m_cogTimer.start(cogTickMs);
}

void RAController::applicationWillFinishLaunching()
{
    if (!m_notifications) {
        m_notifications = new DesktopNotifications(QDBusConnection::sessionBus(), this);
        connect(m_notifications, &DesktopNotifications::clicked, this, &RAController::notificationClicked);
    }
    if (!m_finishedConnection)
        m_finishedConnection = connect(RANotificationHub::instance(), &RANotificationHub::desktopNotification,
                                       this, &RAController::desktopNotify);
    RAItemController::sharedInstance()->loadItems();
}

void RAController::applicationDidFinishLaunching()
{
    if (!RAItemController::instanceExists())
        return;
    RAItemController *controller = RAItemController::sharedInstance();
    if (m_statusItem && !m_statusItem->isAvailable()) {
        if (controller->window())
            controller->window()->orderFront();
    } else {
        controller->showWindow();
    }
    // Queued: the clean-up destroys the power-event source, which must not happen inside its own signal.
    if (SystemPowerEvents *power = controller->powerEvents())
        connect(power, &SystemPowerEvents::willPowerOff, this, &RAController::applicationWillTerminate,
                Qt::QueuedConnection);
}

void RAController::applicationWillTerminate()
{
    if (m_terminated)
        return;
    m_terminated = true;
    disconnect(m_finishedConnection);
    if (RAItemController::instanceExists())
        RAItemController::sharedInstance()->cleanUp();
    m_cogsArray.clear();
}

void RAController::openPrefs()
{
    Q_EMIT preferencesRequested();
}

void RAController::desktopNotify(RAItem *item)
{
    if (!item || !m_notifications)
        return;
    // The name as the address has it, escapes and all.
    QString title = item->fileURL();
    while (title.size() > 1 && title.endsWith(QLatin1Char('/')))
        title.chop(1);
    title = title.mid(title.lastIndexOf(QLatin1Char('/')) + 1);
    m_notifications->notify(title, QCoreApplication::translate("RAController", "Download finished!"), 0,
                            false, item->fileURL());
}

void RAController::notificationClicked(const QString &context)
{
    if (context.isEmpty() || !RAItemController::instanceExists())
        return;
    RAItemController *controller = RAItemController::sharedInstance();
    RAItem *item = controller->findItemForURL(context);
    if (!item)
        return;
    controller->revealWindow();
    // The row comes forward as well, so a file that cannot play is still easy to find.
    if (RAListView *list = controller->listView()) {
        list->deselectListItems();
        list->selectListItemFor(item);
    }
    controller->playItem(item);
}
