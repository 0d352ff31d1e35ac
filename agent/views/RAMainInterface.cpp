/*
 * Builds the window, tray item, application controller and player box, and connects them to the
 * shared item controller. The constructor hands the item controller its partners first, then
 * connects signals, and only then runs the awakeFromNib calls. The destructor takes the partners
 * back, because the item controller is not owned here and may live longer.
 */
#include "RAMainInterface.h"

#include "DownloadsWindow.h"
#include "RAController.h"
#include "RAItem.h"
#include "RAItemController.h"
#include "RAPrefController.h"
#include "RAPlayerBox.h"
#include "TrayStatusItem.h"
#include "ViewListView.h"

#include "common/widgets/FolderAlertPanel.h"

#include <QApplication>

// The application controller holds a plain pointer to the tray item. Members are destroyed in
// reverse order of declaration, so the controller goes before the item it points to.
RAMainInterface::RAMainInterface()
    : m_window(std::make_unique<DownloadsWindow>()), m_statusItem(std::make_unique<TrayStatusItem>()),
      m_controller(std::make_unique<RAController>(m_statusItem.get())),
      m_player(new RAPlayerBox(m_window.get()))
{
    // Before the item controller asks for its folders: a missing one ends the agent with the alert panel.
    rivo::installFolderAlertPanel();
    RAItemController *items = RAItemController::sharedInstance();
    items->setListView(m_window->listView());
    items->setWindow(m_window.get());
    items->setPlayer(m_player);
    // The question shows the file's local name, or the loggable address when that name is empty.
    // The captured window pointer is valid only until the destructor replaces this function with
    // an empty one.
    items->setMeteredQuestion([window = m_window.get()](RAItem *item, std::function<void(bool)> answer) {
        const QString name = RAItem::localNameForURL(item->fileURL());
        window->askAboutMeteredDownload(name.isEmpty() ? RAItem::loggableURL(item->fileURL()) : name,
                                        std::move(answer));
    });

    connect(m_statusItem.get(), &TrayStatusItem::showDownloadsRequested, this, [] {
        if (RAItemController::instanceExists())
            RAItemController::sharedInstance()->revealWindow();
    });
    connect(m_statusItem.get(), &TrayStatusItem::preferencesRequested, m_controller.get(),
            &RAController::openPrefs);
    connect(m_window.get(), &DownloadsWindow::preferencesRequested, m_controller.get(),
            &RAController::openPrefs);
    connect(m_controller.get(), &RAController::preferencesRequested, this, [] {
        if (RAPrefController *prefs = RAPrefController::sharedInstance())
            prefs->showWindow();
    });
    // Queued, so quit runs from the event loop. A request made during the launch steps waits
    // there, while a direct call before the loop starts would have no effect.
    connect(m_statusItem.get(), &TrayStatusItem::quitRequested, qApp, &QCoreApplication::quit,
            Qt::QueuedConnection);
    connect(m_window.get(), &DownloadsWindow::quitRequested, qApp, &QCoreApplication::quit,
            Qt::QueuedConnection);
    connect(items, &RAItemController::terminateRequested, qApp, &QCoreApplication::quit,
            Qt::QueuedConnection);
    connect(qApp, &QCoreApplication::aboutToQuit, m_controller.get(),
            &RAController::applicationWillTerminate);

    m_controller->awakeFromNib();
    m_window->awakeFromNib();
    items->awakeFromNib();
    m_window->bindCount();
}

RAMainInterface::~RAMainInterface()
{
    // The preferences window goes while the application can still tear widgets down.
    RAPrefController::releaseSharedInstance();
    // An item controller that outlives the window must not reach into it.
    if (RAItemController::instanceExists()) {
        // This must happen in the body: the window, and the player box as its child, are destroyed
        // right after it.
        RAItemController::sharedInstance()->setListView(nullptr);
        RAItemController::sharedInstance()->setWindow(nullptr);
        RAItemController::sharedInstance()->setPlayer(nullptr);
        RAItemController::sharedInstance()->setMeteredQuestion({});
    }
}

void RAMainInterface::finishLaunching()
{
    m_controller->applicationWillFinishLaunching();
    m_controller->applicationDidFinishLaunching();
}

int RAMainInterface::exec(QApplication &app)
{
    finishLaunching();
    return app.exec();
}
