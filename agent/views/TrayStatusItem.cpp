#include "TrayStatusItem.h"

#include "AgentImages.h"

#include <QCoreApplication>
#include <QMenu>
#include <QSystemTrayIcon>

namespace {
QString localized(const char *text)
{
    return QCoreApplication::translate("RAController", text);
}
} // namespace

TrayStatusItem::TrayStatusItem(QObject *parent)
    : QObject(parent), m_menu(std::make_unique<QMenu>()), m_tray(new QSystemTrayIcon(this))
{
    m_icons.insert(QStringLiteral("cog"), agentIcon(QStringLiteral("cog")));
    for (int n = 1; n <= 20; ++n) {
        const QString name = QStringLiteral("cog%1").arg(n);
        m_icons.insert(name, agentIcon(name));
    }
    connect(m_menu->addAction(localized("Show Downloads")), &QAction::triggered, this,
            &TrayStatusItem::showDownloadsRequested);
    connect(m_menu->addAction(localized("Preferences…")), &QAction::triggered, this,
            &TrayStatusItem::preferencesRequested);
    m_menu->addSeparator();
    connect(m_menu->addAction(localized("Quit")), &QAction::triggered, this, &TrayStatusItem::quitRequested);
    m_tray->setContextMenu(m_menu.get());
    m_tray->setToolTip(QStringLiteral("rivoAgent"));
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            Q_EMIT showDownloadsRequested();
    });
}

TrayStatusItem::~TrayStatusItem()
{
    m_tray->setContextMenu(nullptr);
}

bool TrayStatusItem::isAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayStatusItem::show()
{
    m_tray->show();
}

void TrayStatusItem::setToolTip(const QString &text)
{
    // Asked at every animation tick: only a change travels to the tray host.
    if (m_tray->toolTip() != text)
        m_tray->setToolTip(text);
}

void TrayStatusItem::setImage(const QString &name)
{
    // Each change travels to the tray host; a tick that shows the same frame sends nothing.
    if (name == m_image)
        return;
    const auto found = m_icons.constFind(name);
    if (found == m_icons.constEnd())
        return;
    m_image = name;
    m_tray->setIcon(*found);
}
