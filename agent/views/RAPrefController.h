// The agent's preferences window, loaded at run time from the interface file "Prefs" (a Qt Designer
// description compiled in as a resource): every setting of the agent bound to a control and stored the
// moment the control changes, the download-folder menu, and the torrent port and NAT traversal switch
// handed to the engine at once, with the mapping status in words beside the switch.
//
// Main thread only. One instance (`sharedInstance`) kept until `releaseSharedInstance`; the window is
// hidden and shown again, never rebuilt. Owns the window and, while it is open, the folder chooser.
// Does not own the engine access it is given.
#pragma once

#include <QFileDialog>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>

class QComboBox;
class RAEnginePorts;

class RAPrefController : public QObject {
    Q_OBJECT
public:
    // The preferences controller, created and loaded on first use; none when the interface file cannot
    // be loaded ("Malformed nib file." in the log, no window), and a later call tries again.
    static RAPrefController *sharedInstance();
    static bool instanceExists();
    // Destroys the instance and its window, if there is one.
    static void releaseSharedInstance();
    ~RAPrefController() override;

    // The interface file that the next instance loads; empty for the built-in one.
    static void setInterfaceFile(const QString &path);

    // Where the port and NAT controls go; the item controller's engine unless set.
    void setEnginePorts(RAEnginePorts *ports) { m_ports = ports; }

    QWidget *window() const { return m_window; }
    QComboBox *folderPopup() const { return m_folderPopup; }
    QComboBox *libraryFolderPopup() const { return m_libraryPopup; }
    // The folder chooser while it is open, else none.
    QFileDialog *folderChooser() const { return m_chooser; }

    // Brings the window to the front as the active window, its controls showing the stored settings.
    void showWindow();
    void awakeFromNib();
    // Fills the folder menu anew and selects the current folder in it.
    void setupDownloadMenu();
    // The folder item at `index` of the menu was chosen: it becomes the download folder.
    void changeFolder(int index);
    // Other… at `index` was chosen: opens the folder chooser as a sheet on the window.
    void chooseFolder(int index);
    // The folder chooser ended with the folder the user confirmed, or empty when cancelled.
    void didEndFileSelect(const QString &chosen);
    // Fills the media library's folder menu (the library folder, Other…) anew.
    void setupLibraryMenu();
    // Other… of the library's folder menu: the folder chooser for the library folder.
    void chooseLibraryFolder();
    // Hands the port and NAT settings to the engine, then switches NAT traversal off again when the
    // engine found no gateway or failed.
    void portAction();

    // The user's desktop, documents, videos and music folders, in menu order.
    static QStringList standardFolders();
    // The folder new downloads go to, as the menu shows it.
    static QString currentFolder();
    static QString natStatusText(int status);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    RAPrefController();
    bool init();
    void bindControls();
    void refreshControls();
    void updateDependentControls();
    void startWaitingDownloads();
    // The line beside the port: empty while the agent listens on it, else why it does not.
    void refreshPortStatus();
    void refreshNatStatus(int status);
    static void addFolderItem(QComboBox *popup, const QString &folder);
    static void addOtherItem(QComboBox *popup, const QString &startFolder);
    // One chooser at a time, as a sheet on the window; `ended` gets the confirmed folder or empty.
    void openFolderChooser(const QString &startFolder,
                           const std::function<void(const QString &chosen)> &ended);
    void selectCurrentFolder();

    QPointer<QWidget> m_window;
    QComboBox *m_folderPopup = nullptr;
    QComboBox *m_libraryPopup = nullptr;
    QPointer<QFileDialog> m_chooser;
    RAEnginePorts *m_ports;
    QTimer m_natTimer;
    bool m_loading = false;
};
