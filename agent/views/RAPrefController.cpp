/*
 * Loads the settings window from a Qt Designer form and keeps its controls, the stored settings
 * and the running engine in step. Controls are found by object name, which for the bound settings
 * is the setting's key, so a rename must be made in the form and here together. A user's change
 * goes from the control's signal into RASettings and, for some keys, on to the port engine or the
 * item controller. Stored values return to the controls with signals blocked, so filling the
 * window never counts as editing it. While the window is shown, a timer polls the port mapping
 * status.
 */
#include "RAPrefController.h"

#include "RAItemController.h"

#include "AutostartEntry.h"
#include "ListeningPort.h"
#include "MediaLibrary.h"
#include "RAEnginePorts.h"
#include "RAItemController.h"
#include "RASettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStandardPaths>
#include <QUiLoader>

#include <algorithm>
#include <functional>
#include <memory>

// rcc's registration function lives in the global namespace, so its caller must too.
static void registerInterfaceResources()
{
    // Resources linked in from a static library may not register themselves; without this the
    // built-in form's ":/" path could not be opened.
    Q_INIT_RESOURCE(interface);
}

namespace {

const char *const textTable = "RAPrefController";
const char *const builtInInterface = ":/rivo/agent/interface/Prefs.ui";
// How often the mapping status beside the switch is read while the window is open.
constexpr int natStatusRefreshMs = 1000;

// Set only after init has succeeded and cleared by the destructor, so a non-null value means a
// loaded window.
RAPrefController *instance = nullptr;
QString &interfaceFile()
{
    // Created on first use, so it does not depend on the order in which static objects are built.
    // Empty selects the built-in form.
    static QString path;
    return path;
}

QString localized(const char *text)
{
    // A free function has no tr() of its own, so the translation context is named explicitly.
    return QCoreApplication::translate(textTable, text);
}

// What a folder menu item stands for, beside its represented folder.
enum FolderItemRole { FolderRole = Qt::UserRole, IsOtherRole };

// The settings the window edits with a control named after the key; the download folder has its menu.
const char *const boundSettings[] = {
    RASettings::maxDownloads,          RASettings::autoDownload,   RASettings::retryFailedDownloads,
    RASettings::pauseOnMetered,        RASettings::pauseSeedingOnBattery, RASettings::downloadLimit,
    RASettings::uploadLimit,
    RASettings::autoPlay,
    RASettings::pulsateIcon,           RASettings::itunesAdd,      RASettings::itunesAudioOnly,
    RASettings::itunesPlaylistAdd,     RASettings::itunesPlaylist, RASettings::itunesGenreSet,
    RASettings::itunesGenre,           RASettings::torrentPort,    RASettings::natTraversal,
    MediaLibrary::keepFilesInPlaceKey,
};

// Makes a stored folder comparable: with the home folder /home/me, "~/a/../Music/" becomes
// "/home/me/Music". Only "~" alone or before a slash is expanded, so "~bob/x" keeps its tilde.
QString expandedFolder(QString folder)
{
    if (folder.startsWith(QLatin1String("~/")) || folder == QLatin1String("~"))
        folder = QDir::homePath() + folder.mid(1);
    return QDir::cleanPath(folder);
}

QString lastPathComponent(const QString &folder)
{
    // The file name is empty for "/" or a path with a trailing slash; the whole path is then the
    // title, so a menu item never loses its text.
    const QString name = QFileInfo(folder).fileName();
    return name.isEmpty() ? folder : name;
}

// Switches that show the opposite of their stored key: "Set genre" is on when itunes_genre_set is
// false, the key's meaning stored settings rely on.
bool showsInverted(const QString &key)
{
    return key == QLatin1String(RASettings::itunesGenreSet);
}

bool sameFolder(const QString &a, const QString &b)
{
    // Compares cleaned text only: "~/Music/" equals "/home/me/Music" for that home, but symbolic
    // links are not resolved. The folders need not exist.
    return expandedFolder(a) == expandedFolder(b);
}

} // namespace

RAPrefController *RAPrefController::sharedInstance()
{
    // Main thread only, so nothing else can be creating one meanwhile; a failed load leaves no instance.
    if (!instance) {
        // When init fails, the unique_ptr deletes the half-built controller and the function
        // returns null, so callers must check. The next call tries to load again.
        std::unique_ptr<RAPrefController> created(new RAPrefController);
        if (created->init())
            instance = created.release();
    }
    return instance;
}

bool RAPrefController::instanceExists()
{
    return instance != nullptr;
}

void RAPrefController::releaseSharedInstance()
{
    // The destructor resets the shared pointer itself, and with no instance this does nothing.
    std::unique_ptr<RAPrefController> owned(instance);
}

void RAPrefController::setInterfaceFile(const QString &path)
{
    // Read only in init, so a change affects the next instance created, not one that is already
    // loaded.
    interfaceFile() = path;
}

RAPrefController::RAPrefController() : m_ports(RAEnginePorts::itemControllerEngine())
{
    // Only the interval is set here; eventFilter starts and stops the timer with the window's
    // visibility.
    m_natTimer.setInterval(natStatusRefreshMs);
    connect(&m_natTimer, &QTimer::timeout, this, [this] { refreshNatStatus(m_ports->natTraversalStatus()); });
}

RAPrefController::~RAPrefController()
{
    if (instance == this)
        instance = nullptr;
    // The window has no parent to delete it. It goes at the end of this body, while the timer and
    // the other members that eventFilter uses still exist.
    std::unique_ptr<QWidget> window(m_window.data());
}

// Loads the form, then sets up its controls. The resources must be registered before the file is
// opened, and m_window must be set before awakeFromNib, which searches it for controls.
bool RAPrefController::init()
{
    registerInterfaceResources();
    const QString path = interfaceFile().isEmpty() ? QLatin1String(builtInInterface) : interfaceFile();
    QFile file(path);
    QUiLoader loader;
    // Null stands for both an unreadable file and a form that does not load; whether the file is
    // open decides below whose error text is logged.
    QWidget *window = file.open(QIODevice::ReadOnly) ? loader.load(&file) : nullptr;
    if (!window) {
        qWarning().noquote() << "Malformed nib file.";
        qInfo().noquote() << "Cannot load" << path
                          << (file.isOpen() ? loader.errorString() : file.errorString());
        return false;
    }
    m_window = window;
    m_folderPopup = window->findChild<QComboBox *>(QStringLiteral("folderPopup"));
    m_libraryPopup = window->findChild<QComboBox *>(QStringLiteral("libraryFolderPopup"));
    // Installed before the window is first shown, so that the first Show event already starts the
    // status timer.
    window->installEventFilter(this);
    // Closed like any settings window; it only hides.
    for (const QKeySequence &keys : {QKeySequence(Qt::CTRL | Qt::Key_W), QKeySequence(Qt::Key_Escape)})
        connect(new QShortcut(keys, window), &QShortcut::activated, window, &QWidget::close);
    // Opens awakeFromNib for this one call. A second run would connect each control again, and one
    // click would then be handled twice.
    m_loading = true;
    awakeFromNib();
    m_loading = false;
    return true;
}

void RAPrefController::awakeFromNib()
{
    if (!m_loading)
        return;
    bindControls();
    setupDownloadMenu();
    setupLibraryMenu();
    if (m_folderPopup) {
        // QComboBox emits activated only when the user picks an item, so filling the menu or
        // setting its index from code stores nothing and opens no dialog.
        connect(m_folderPopup, &QComboBox::activated, this, [this](int index) {
            if (m_folderPopup->itemData(index, IsOtherRole).toBool())
                chooseFolder(index);
            else
                changeFolder(index);
        });
    }
    if (m_libraryPopup) {
        // The one other item that can be picked is the folder already in use, so only the Other
        // item needs handling.
        connect(m_libraryPopup, &QComboBox::activated, this, [this](int index) {
            if (m_libraryPopup->itemData(index, IsOtherRole).toBool())
                chooseLibraryFolder();
        });
    }
}

void RAPrefController::bindControls()
{
    // A key without a control in the form is skipped: findChild gives null and each cast below
    // fails.
    for (const char *key : boundSettings) {
        const QString name = QLatin1String(key);
        QWidget *control = m_window->findChild<QWidget *>(name);
        const bool appliesToEngine =
            name == QLatin1String(RASettings::torrentPort) || name == QLatin1String(RASettings::natTraversal);
        if (auto *box = qobject_cast<QCheckBox *>(control)) {
            // The setting is stored first because updateDependentControls and portAction read
            // RASettings, not the box. For an inverted key, ticking the box stores false. The
            // toggled signal also fires for setChecked from code, which is why code that fills a
            // box blocks its signals.
            connect(box, &QCheckBox::toggled, this, [this, name, appliesToEngine](bool on) {
                RASettings::setValue(name, showsInverted(name) ? !on : on);
                updateDependentControls();
                if (appliesToEngine)
                    portAction();
                // Only switching on starts downloads. The two pause switches below are passed on
                // in both directions.
                if (name == QLatin1String(RASettings::autoDownload) && on)
                    startWaitingDownloads();
                if ((name == QLatin1String(RASettings::pauseOnMetered) ||
                     name == QLatin1String(RASettings::pauseSeedingOnBattery)) &&
                    RAItemController::instanceExists())
                    RAItemController::sharedInstance()->applyUsageConditions();
            });
        } else if (auto *spin = qobject_cast<QSpinBox *>(control)) {
            // The box's range is what it accepts: a value outside it never reaches the setting.
            connect(spin, &QSpinBox::valueChanged, this, [this, name, appliesToEngine](int value) {
                RASettings::setValue(name, value);
                if (appliesToEngine)
                    portAction();
                if (name == QLatin1String(RASettings::maxDownloads))
                    startWaitingDownloads();
                if ((name == QLatin1String(RASettings::downloadLimit) ||
                     name == QLatin1String(RASettings::uploadLimit)) &&
                    RAItemController::instanceExists())
                    RAItemController::sharedInstance()->applyRateLimits();
            });
        } else if (auto *field = qobject_cast<QLineEdit *>(control)) {
            // Unlike textChanged, textEdited is not emitted by setText, so only typing is stored.
            // Each keystroke saves the text as it stands.
            connect(field, &QLineEdit::textEdited, this,
                    [name](const QString &text) { RASettings::setValue(name, text); });
        }
    }
    // Start at login is the autostart entry itself, not a stored setting.
    if (auto *box = m_window->findChild<QCheckBox *>(QStringLiteral("startAtLogin"))) {
        connect(box, &QCheckBox::toggled, this, [box](bool on) {
            QString error;
            if (!AutostartEntry::setEnabled(on, &error)) {
                // The box goes back to what the autostart entry really says. Without the blocker,
                // setChecked would run this handler again and repeat the failed attempt.
                qWarning().noquote() << "Start at login:" << error;
                const QSignalBlocker blocker(box);
                box->setChecked(AutostartEntry::isEnabled());
            }
        });
    }
    // The connections exist by now, so this first fill relies on the signal blockers in
    // refreshControls.
    refreshControls();
}

void RAPrefController::refreshControls()
{
    for (const char *key : boundSettings) {
        const QString name = QLatin1String(key);
        QWidget *control = m_window->findChild<QWidget *>(name);
        // Otherwise showing a changed value would write it back and, for the port or the mapping
        // switch, reconfigure the engine. A blocker accepts null, so a key without a control is
        // harmless here.
        const QSignalBlocker blocker(control);
        if (auto *box = qobject_cast<QCheckBox *>(control))
            box->setChecked(showsInverted(name) ? !RASettings::boolValue(name) : RASettings::boolValue(name));
        else if (auto *spin = qobject_cast<QSpinBox *>(control))
            spin->setValue(RASettings::intValue(name));
        else if (auto *field = qobject_cast<QLineEdit *>(control))
            field->setText(RASettings::stringValue(name));
    }
    if (auto *box = m_window->findChild<QCheckBox *>(QStringLiteral("startAtLogin"))) {
        const QSignalBlocker blocker(box);
        box->setChecked(AutostartEntry::isEnabled());
    }
    // The blocked signals did not reach the handlers that normally do this, so it is called
    // explicitly.
    updateDependentControls();
}

// Enables the library controls from the stored settings, so callers must store a change first.
// Names that the form lacks are skipped.
void RAPrefController::updateDependentControls()
{
    const auto enable = [this](const char *name, bool on) {
        if (QWidget *control = m_window->findChild<QWidget *>(QLatin1String(name)))
            control->setEnabled(on);
    };
    const bool adding = RASettings::boolValue(QLatin1String(RASettings::itunesAdd));
    enable(RASettings::itunesAudioOnly, adding);
    enable(RASettings::itunesPlaylistAdd, adding);
    enable(RASettings::itunesGenreSet, adding);
    enable(MediaLibrary::keepFilesInPlaceKey, adding);
    enable("libraryFolderLabel", adding);
    enable("libraryFolderPopup", adding);
    enable(RASettings::itunesPlaylist,
           adding && RASettings::boolValue(QLatin1String(RASettings::itunesPlaylistAdd)));
    // This key is inverted: a stored false means the "Set genre" box is ticked, so the genre text
    // can be edited when adding is on and the key is false.
    enable(RASettings::itunesGenre,
           adding && !RASettings::boolValue(QLatin1String(RASettings::itunesGenreSet)));
}

void RAPrefController::startWaitingDownloads()
{
    // More slots or automatic downloads now: waiting items start at once, not when a running one ends.
    if (RAItemController::instanceExists())
        RAItemController::sharedInstance()->startDownloads(false);
}

void RAPrefController::showWindow()
{
    // Settings may have changed while the window was hidden, so the bound controls are read again
    // on each opening.
    refreshControls();
    // Calling show() on a minimized window leaves it minimized; showNormal restores it first.
    if (m_window->isMinimized())
        m_window->showNormal();
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

QStringList RAPrefController::standardFolders()
{
    // The download folder first: it is where downloads go unless the user says otherwise.
    QStringList folders{RASettings::xdgDownloadFolder()};
    for (const QStandardPaths::StandardLocation location :
         {QStandardPaths::DesktopLocation, QStandardPaths::DocumentsLocation, QStandardPaths::MoviesLocation,
          QStandardPaths::MusicLocation})
        folders.append(QDir::cleanPath(QStandardPaths::writableLocation(location)));
    return folders;
}

QString RAPrefController::currentFolder()
{
    // An empty setting means the default download folder. A stored one may begin with "~" and is
    // expanded before use.
    const QString stored = RASettings::stringValue(QLatin1String(RASettings::downloadFolder));
    return stored.isEmpty() ? RASettings::xdgDownloadFolder() : expandedFolder(stored);
}

void RAPrefController::addFolderItem(QComboBox *popup, const QString &folder)
{
    static const QFileIconProvider icons;
    const QFileInfo info(folder);
    // A folder that does not exist still gets an item, with the generic folder icon.
    const QIcon icon = info.isDir() ? icons.icon(info) : icons.icon(QAbstractFileIconProvider::Folder);
    // addItem keeps its third argument under Qt::UserRole, which is the value of FolderRole. The
    // tooltip shows the full path, so two folders with the same last name can be told apart.
    popup->addItem(icon, lastPathComponent(folder), folder);
    popup->setItemData(popup->count() - 1, folder, Qt::ToolTipRole);
}

// Ends a menu with the item that opens the chooser. Its folder is only where the chooser starts;
// the IsOtherRole mark keeps it from being taken for a choice.
void RAPrefController::addOtherItem(QComboBox *popup, const QString &startFolder)
{
    popup->insertSeparator(popup->count());
    popup->addItem(localized("Other%1").arg(QChar(0x2026)), startFolder);
    popup->setItemData(popup->count() - 1, true, IsOtherRole);
}

// Rebuilds the menu from the stored setting. With "/mnt/disk/Music" stored and not among the five
// standard folders, it holds that folder, a separator, the five, another separator and Other: nine
// entries, with the folder at index 0. With a standard folder stored, the first two are left out
// and seven remain.
void RAPrefController::setupDownloadMenu()
{
    if (!m_folderPopup)
        return;
    const QSignalBlocker blocker(m_folderPopup);
    m_folderPopup->clear();
    const QStringList standard = standardFolders();
    const QString stored = RASettings::stringValue(QLatin1String(RASettings::downloadFolder));
    // A folder of its own only when it is none of the standard ones: the same name elsewhere (another
    // disk's "Music") is a different folder and gets its item, or the menu would name the wrong one.
    const bool ownItem =
        !stored.isEmpty() && std::none_of(standard.begin(), standard.end(),
                                          [&](const QString &f) { return sameFolder(f, stored); });
    if (ownItem) {
        addFolderItem(m_folderPopup, expandedFolder(stored));
        m_folderPopup->insertSeparator(m_folderPopup->count());
    }
    for (const QString &folder : standard)
        addFolderItem(m_folderPopup, folder);
    addOtherItem(m_folderPopup, currentFolder());
    selectCurrentFolder();
}

void RAPrefController::setupLibraryMenu()
{
    if (!m_libraryPopup)
        return;
    const QSignalBlocker blocker(m_libraryPopup);
    m_libraryPopup->clear();
    addFolderItem(m_libraryPopup, MediaLibrary::folder());
    addOtherItem(m_libraryPopup, MediaLibrary::folder());
    // Index 0 is the folder in use, so a rebuild also moves the selection off the Other item.
    m_libraryPopup->setCurrentIndex(0);
}

// Selects the item whose path is the current folder. Right after a rebuild there is one, as the
// folder is either standard or has its own item. The first item with the same title is the
// fallback for a setting changed since the menu was built; with neither, index -1 shows no
// selection.
void RAPrefController::selectCurrentFolder()
{
    const QString current = currentFolder();
    int byTitle = -1;
    for (int index = 0; index < m_folderPopup->count(); ++index) {
        if (m_folderPopup->itemData(index, IsOtherRole).toBool())
            continue;
        const QString folder = m_folderPopup->itemData(index, FolderRole).toString();
        // Separators count as entries but carry no folder.
        if (folder.isEmpty())
            continue;
        if (sameFolder(folder, current)) {
            m_folderPopup->setCurrentIndex(index);
            return;
        }
        if (byTitle < 0 && m_folderPopup->itemText(index) == lastPathComponent(current))
            byTitle = index;
    }
    m_folderPopup->setCurrentIndex(byTitle);
}

void RAPrefController::changeFolder(int index)
{
    if (!m_folderPopup)
        return;
    // The menu is not rebuilt here, so a folder with its own item stays on offer after a standard
    // one is picked, until the next setupDownloadMenu.
    const QString folder = m_folderPopup->itemData(index, FolderRole).toString();
    if (!folder.isEmpty())
        RASettings::setValue(QLatin1String(RASettings::downloadFolder), folder);
}

// Opens the folder dialog for either menu without waiting for it. The function `ended` later gets
// the cleaned path, or an empty string when the user cancels. Both menus share one dialog: while
// it is open, a further request only raises it and its own `ended` is not called.
void RAPrefController::openFolderChooser(const QString &startFolder,
                                         const std::function<void(const QString &chosen)> &ended)
{
    if (m_chooser) {
        m_chooser->raise();
        return;
    }
    auto *panel = new QFileDialog(m_window, localized("Select A Directory"));
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly, true);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setDirectory(startFolder);
    panel->setWindowModality(Qt::WindowModal);
    // `ended` is captured by value because the caller's function object is a temporary that is
    // gone long before the dialog finishes.
    connect(panel, &QFileDialog::finished, this, [this, panel, ended](int result) {
        const QStringList chosen = panel->selectedFiles();
        // The panel is inside its own finished signal: it goes once that returns.
        panel->hide();
        panel->deleteLater();
        // Cleared before `ended` runs, so that a chooser opened from there would not be mistaken
        // for this one.
        if (m_chooser == panel)
            m_chooser = nullptr;
        const bool confirmed = result == QDialog::Accepted && !chosen.isEmpty() && !chosen.first().isEmpty();
        ended(confirmed ? QDir::cleanPath(chosen.first()) : QString());
    });
    m_chooser = panel;
    panel->open();
}

void RAPrefController::chooseFolder(int index)
{
    if (!m_folderPopup)
        return;
    openFolderChooser(m_folderPopup->itemData(index, FolderRole).toString(),
                      [this](const QString &chosen) { didEndFileSelect(chosen); });
}

void RAPrefController::didEndFileSelect(const QString &chosen)
{
    // An accepted folder is stored before the rebuild, which reads the setting to decide whether
    // the folder needs its own item. After a cancel the popup still shows Other, since the click
    // selected it, so the selection returns to the current folder.
    if (!chosen.isEmpty()) {
        RASettings::setValue(QLatin1String(RASettings::downloadFolder), chosen);
        setupDownloadMenu();
    } else if (m_folderPopup) {
        const QSignalBlocker blocker(m_folderPopup);
        selectCurrentFolder();
    }
}

void RAPrefController::chooseLibraryFolder()
{
    openFolderChooser(MediaLibrary::folder(), [this](const QString &chosen) {
        if (!chosen.isEmpty())
            RASettings::setValue(QLatin1String(MediaLibrary::folderKey), chosen);
        // Runs after a cancel too, to put the selection back on the folder in use.
        setupLibraryMenu();
    });
}

// Sends the stored port and mapping switch to the engine, whichever of them changed, so both must
// be stored beforehand. If the status read straight afterwards is no gateway or an error, mapping
// is turned off in the engine, the setting and the box alike.
void RAPrefController::portAction()
{
    m_ports->setBindPort(RASettings::intValue(QLatin1String(RASettings::torrentPort)));
    m_ports->setNatTraversal(RASettings::boolValue(QLatin1String(RASettings::natTraversal)));
    const int status = m_ports->natTraversalStatus();
    qInfo("NAT status: %d", status);
    if (status == RAEnginePorts::NatNoGateway || status == RAEnginePorts::NatError) {
        m_ports->setNatTraversal(false);
        RASettings::setValue(QLatin1String(RASettings::natTraversal), false);
        if (auto *box = m_window->findChild<QCheckBox *>(QLatin1String(RASettings::natTraversal))) {
            // Without the blocker, unticking the box would call portAction again from inside
            // itself.
            const QSignalBlocker blocker(box);
            box->setChecked(false);
        }
    }
    // Shows the status read before mapping was switched off, so the user sees the reason, such as
    // "No gateway found", at least until the next timer tick.
    refreshNatStatus(status);
}

QString RAPrefController::natStatusText(int status)
{
    switch (status) {
    case RAEnginePorts::NatMapping:
        return localized("Mapping the port%1").arg(QChar(0x2026));
    case RAEnginePorts::NatMapped:
        return localized("Port mapped");
    case RAEnginePorts::NatNoGateway:
        return localized("No gateway found");
    case RAEnginePorts::NatError:
        return localized("Port mapping failed");
    case RAEnginePorts::NatUnmapping:
        return localized("Switching off%1").arg(QChar(0x2026));
    case RAEnginePorts::NatOff:
        return localized("Off");
    default:
        return localized("Unknown");
    }
}

void RAPrefController::refreshNatStatus(int status)
{
    if (auto *label = m_window->findChild<QLabel *>(QStringLiteral("natStatus")))
        label->setText(natStatusText(status));
    // The port line is renewed with every mapping update, so while the window is shown it also
    // follows the timer, once a second.
    refreshPortStatus();
}

void RAPrefController::refreshPortStatus()
{
    auto *label = m_window->findChild<QLabel *>(QStringLiteral("portStatus"));
    if (!label)
        return;
    // Only an open engine listens; without one there is nothing to tell.
    QString text;
    if (RAItemController::instanceExists() && RAItemController::sharedInstance()->torrentController()) {
        const int port = RASettings::intValue(QLatin1String(RASettings::torrentPort));
        // The number must be a valid port, since the cast keeps only 16 bits: 70000 would become
        // 4464. A port held by this program leaves the text empty, as having no engine does.
        switch (ListeningPort::stateOf(static_cast<quint16>(port))) {
        case ListeningPort::State::Ours:
            break;
        case ListeningPort::State::Another:
            text = tr("In use by another program");
            break;
        case ListeningPort::State::Nobody:
            text = tr("Not listening");
            break;
        }
    }
    label->setText(text);
}

bool RAPrefController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window) {
        if (event->type() == QEvent::Show) {
            // Reads the status at once, because the timer's first tick comes only a second later.
            // Stopping on Hide ends the polling while nobody can see the result.
            refreshNatStatus(m_ports->natTraversalStatus());
            m_natTimer.start();
        } else if (event->type() == QEvent::Hide) {
            m_natTimer.stop();
        }
    }
    // The events are only observed: the base class returns false, so the window still handles them
    // itself.
    return QObject::eventFilter(watched, event);
}
