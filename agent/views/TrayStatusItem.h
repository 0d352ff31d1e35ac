// The agent's tray icon: the cog and its 20 animation frames, drawn from the agent's own images (never
// a theme icon, which a tray host would look up instead of drawing ours), with the menu Show
// Downloads, Preferences…, Quit.
//
// Main thread only. Owns the tray icon, its menu and the 21 icons, built once.
#pragma once

#include "RAStatusItem.h"

#include <QHash>
#include <QIcon>
#include <QObject>

class QAction;
class QMenu;
class QSystemTrayIcon;

class TrayStatusItem : public QObject, public RAStatusItem {
    Q_OBJECT
public:
    explicit TrayStatusItem(QObject *parent = nullptr);
    ~TrayStatusItem() override;

    bool isAvailable() const override;
    void show() override;
    void setImage(const QString &name) override;
    void setToolTip(const QString &text) override;
    QString image() const { return m_image; }

    QMenu *menu() const { return m_menu.get(); }
    QSystemTrayIcon *trayIcon() const { return m_tray; }

Q_SIGNALS:
    void showDownloadsRequested();
    void preferencesRequested();
    void quitRequested();

private:
    std::unique_ptr<QMenu> m_menu;
    QSystemTrayIcon *m_tray;
    QHash<QString, QIcon> m_icons;
    QString m_image;
};
