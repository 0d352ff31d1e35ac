// What the agent's main interface holds and how it starts: the downloads window with its list, the
// tray status item, the application controller, and the item controller connected to them. `exec`
// delivers the launch steps in order and runs the event loop; termination cleans up once.
//
// Main thread only, after the application object exists. Owns the window, the tray item and the
// application controller; the item controller destroys itself in its clean-up.
#pragma once

#include <QObject>

#include <memory>

class DownloadsWindow;
class QApplication;
class RAController;
class RAPlayerBox;
class TrayStatusItem;

class RAMainInterface : public QObject {
    Q_OBJECT
public:
    RAMainInterface();
    ~RAMainInterface() override;

    // The launch steps after loading: the queue, the window, the power-off observer.
    void finishLaunching();
    // finishLaunching, then the event loop until the application quits.
    int exec(QApplication &app);

    DownloadsWindow *window() const { return m_window.get(); }
    TrayStatusItem *statusItem() const { return m_statusItem.get(); }
    RAController *controller() const { return m_controller.get(); }
    RAPlayerBox *player() const { return m_player; }

private:
    std::unique_ptr<DownloadsWindow> m_window;
    std::unique_ptr<TrayStatusItem> m_statusItem;
    std::unique_ptr<RAController> m_controller;
    // A child of the window.
    RAPlayerBox *m_player;
};
