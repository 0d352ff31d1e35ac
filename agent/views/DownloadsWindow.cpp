#include "DownloadsWindow.h"

#include "NumToStringTransformer.h"
#include "RAItemController.h"
#include "RAPlayerPanel.h"
#include "RASettings.h"
#include "RAScrollView.h"
#include "ViewListView.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDir>
#include <QDropEvent>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QMimeData>
#include <QUrl>
#include <QHideEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <optional>

namespace {

QString localized(const char *text)
{
    return QCoreApplication::translate("RAItemController", text);
}

RAItemController *itemController()
{
    return RAItemController::instanceExists() ? RAItemController::sharedInstance() : nullptr;
}

// Screen frames with y growing downwards (Qt) and upwards (the zoom rule), within `screen`.
QRect flipped(const QRect &frame, const QRect &screen)
{
    return QRect(frame.x(), screen.y() + screen.bottom() + 1 - (frame.y() + frame.height()), frame.width(),
                 frame.height());
}

// An http(s) address with a host, as the intake downloads it; none for anything else.
std::optional<QUrl> webAddress(const QString &text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return std::nullopt;
    return url;
}

bool isTorrentFile(const QUrl &url)
{
    return url.isLocalFile() && url.toLocalFile().endsWith(QLatin1String(".torrent"), Qt::CaseInsensitive);
}

// The addresses a drop carries: its links, else the lines of its text.
QList<QUrl> droppedAddresses(const QMimeData *data)
{
    QList<QUrl> found;
    if (!data)
        return found;
    if (data->hasUrls()) {
        for (const QUrl &url : data->urls())
            if (isTorrentFile(url) || webAddress(url.toString()))
                found.append(url);
        return found;
    }
    if (data->hasText()) {
        const QStringList lines = data->text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString &line : lines)
            if (const std::optional<QUrl> url = webAddress(line))
                found.append(*url);
    }
    return found;
}

} // namespace

DownloadsWindow::DownloadsWindow(QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle(localized("Downloads"));
    setObjectName(QStringLiteral("downloadsWindow"));

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_scrollView = new RAScrollView(central);
    m_listView = new ViewListView;
    m_scrollView->setWidget(m_listView);
    layout->addWidget(m_scrollView, 1);

    auto *separator = new QFrame(central);
    separator->setFrameShape(QFrame::HLine);
    separator->setFixedHeight(1);
    separator->setStyleSheet(QStringLiteral("background: #d5d8dc; border: none;"));
    layout->addWidget(separator);

    auto *bar = new QWidget(central);
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(10, 6, 10, 7);
    barLayout->setSpacing(8);
    m_clearButton = new QPushButton(localized("Clear"), bar);
    m_clearButton->setToolTip(localized("Remove the selected downloads from the list"));
    m_clearButton->setEnabled(false);
    m_clearButton->setFocusPolicy(Qt::NoFocus);
    m_countField = new QLabel(bar);
    m_countField->setAlignment(Qt::AlignCenter);
    QPalette countPalette = m_countField->palette();
    countPalette.setColor(QPalette::WindowText, QColor(0x4a, 0x4f, 0x57));
    m_countField->setPalette(countPalette);
    // A spacer as wide as the button keeps the count in the middle of the window.
    auto *balance = new QWidget(bar);
    balance->setFixedWidth(m_clearButton->sizeHint().width());
    barLayout->addWidget(m_clearButton);
    barLayout->addWidget(m_countField, 1);
    barLayout->addWidget(balance);
    layout->addWidget(bar);
    setCentralWidget(central);

    m_listView->setClearButton(m_clearButton);
    connect(m_clearButton, &QPushButton::clicked, m_listView, &ViewListView::clear);

    QMenu *file = menuBar()->addMenu(localized("&File"));
    m_addAddress = file->addAction(localized("Add Address…"), this, &DownloadsWindow::chooseAddress);
    m_openTorrent = file->addAction(localized("Open Torrent…"), this, &DownloadsWindow::chooseTorrentFile);
    file->addSeparator();
    m_close = file->addAction(localized("Close Window"), this, &QWidget::close);
    // The tray's Preferences… and Quit here too: without a tray (many desktops, any headless session)
    // this window is the only way in. Same actions, so the tray's texts and translations.
    file->addSeparator();
    m_preferences = file->addAction(QCoreApplication::translate("RAController", "Preferences…"), this,
                                    &DownloadsWindow::preferencesRequested);
    m_quit = file->addAction(QCoreApplication::translate("RAController", "Quit"), this,
                             &DownloadsWindow::quitRequested);
    QMenu *edit = menuBar()->addMenu(localized("&Edit"));
    m_selectAll = edit->addAction(localized("Select All"), this, [] {
        if (RAItemController *controller = itemController())
            controller->selectAll();
    });
    m_revealItem = edit->addAction(localized("Show Item in rivo"), this, [] {
        if (RAItemController *controller = itemController())
            controller->revealItem();
    });
    QMenu *window = menuBar()->addMenu(localized("&Window"));
    m_zoom = window->addAction(localized("Zoom"), this, &DownloadsWindow::zoom);
    for (QMenu *menu : {file, edit, window})
        connect(menu, &QMenu::aboutToShow, this, &DownloadsWindow::validateMenus);
    connect(m_listView, &ViewListView::selectionChanged, this, &DownloadsWindow::validateMenus);

    updateCount(0);
    resize(440, 320);
    // Where the user left it last time, as the window manager lets it be.
    const QByteArray saved = RASettings::value(QLatin1String(geometryKey)).toByteArray();
    if (!saved.isEmpty())
        restoreGeometry(saved);
    validateMenus();
    installHotKeys();
    setAcceptDrops(true);
}

bool DownloadsWindow::addAddress(const QString &text)
{
    const std::optional<QUrl> url = webAddress(text);
    RAItemController *controller = itemController();
    if (!url) {
        showRefusal(QCoreApplication::translate("RAItem", "Only web addresses (http, https) can be downloaded"));
        return false;
    }
    if (!controller)
        return false;
    controller->addItem({{QStringLiteral("url"), url->toString(QUrl::FullyEncoded)},
                         {QStringLiteral("action"), true}});
    return true;
}

bool DownloadsWindow::openTorrentFile(const QString &path)
{
    RAItemController *controller = itemController();
    if (!controller)
        return false;
    QString error;
    if (!controller->addLocalTorrent(path, &error)) {
        showRefusal(error);
        return false;
    }
    return true;
}

bool DownloadsWindow::canTakeDrop(const QMimeData *data)
{
    return !droppedAddresses(data).isEmpty();
}

int DownloadsWindow::addDropped(const QMimeData *data)
{
    int taken = 0;
    for (const QUrl &url : droppedAddresses(data))
        if (isTorrentFile(url) ? openTorrentFile(url.toLocalFile()) : addAddress(url.toString()))
            ++taken;
    return taken;
}

void DownloadsWindow::dragEnterEvent(QDragEnterEvent *event)
{
    if (canTakeDrop(event->mimeData()))
        event->acceptProposedAction();
}

void DownloadsWindow::dragMoveEvent(QDragMoveEvent *event)
{
    if (canTakeDrop(event->mimeData()))
        event->acceptProposedAction();
}

void DownloadsWindow::dropEvent(QDropEvent *event)
{
    if (addDropped(event->mimeData()) > 0)
        event->acceptProposedAction();
}

void DownloadsWindow::chooseAddress()
{
    if (m_addressDialog) {
        m_addressDialog->raise();
        return;
    }
    m_addressDialog = new QInputDialog(this);
    m_addressDialog->setAttribute(Qt::WA_DeleteOnClose);
    m_addressDialog->setWindowTitle(localized("Add Address"));
    m_addressDialog->setLabelText(localized("Web address of the file or .torrent to download:"));
    m_addressDialog->setInputMode(QInputDialog::TextInput);
    m_addressDialog->resize(460, m_addressDialog->sizeHint().height());
    connect(m_addressDialog, &QInputDialog::textValueSelected, this, &DownloadsWindow::addAddress);
    m_addressDialog->open();
}

void DownloadsWindow::chooseTorrentFile()
{
    if (m_torrentDialog) {
        m_torrentDialog->raise();
        return;
    }
    m_torrentDialog = new QFileDialog(this, localized("Open Torrent"));
    m_torrentDialog->setAttribute(Qt::WA_DeleteOnClose);
    m_torrentDialog->setFileMode(QFileDialog::ExistingFiles);
    m_torrentDialog->setNameFilter(localized("Torrent files (*.torrent)"));
    m_torrentDialog->setDirectory(QDir::homePath());
    connect(m_torrentDialog, &QFileDialog::filesSelected, this, [this](const QStringList &files) {
        for (const QString &file : files)
            openTorrentFile(file);
    });
    m_torrentDialog->open();
}

void DownloadsWindow::askAboutMeteredDownload(const QString &name, std::function<void(bool)> answer)
{
    auto *box = new QMessageBox(QMessageBox::Question, localized("Metered connection"),
                                localized("The network is metered. Download \u201c%1\u201d anyway?").arg(name),
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this,
            [answer = std::move(answer)](int result) { answer(result == QMessageBox::Yes); });
    m_meteredQuestion = box;
    box->open();
}

void DownloadsWindow::showRefusal(const QString &text)
{
    m_lastRefusal = text;
    auto *box = new QMessageBox(QMessageBox::Warning, localized("Cannot add the download"), text, QMessageBox::Ok,
                                this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void DownloadsWindow::awakeFromNib()
{
    QPalette background = palette();
    background.setColor(QPalette::Window, QColor::fromRgbF(0.98f, 0.98f, 0.98f, 1.0f));
    setPalette(background);
    setAutoFillBackground(true);
    // The list stays the document view of the new content view.
    QWidget *document = m_scrollView->takeWidget();
    m_scrollView->setViewport(new RAClipView);
    m_scrollView->setWidget(document);
}

void DownloadsWindow::bindCount()
{
    RAItemController *controller = itemController();
    if (!controller)
        return;
    connect(controller, &RAItemController::itemCountChanged, this, [this] {
        if (RAItemController *current = itemController())
            updateCount(current->itemCount());
    });
    updateCount(controller->itemCount());
}

void DownloadsWindow::updateCount(int count)
{
    m_countField->setText(NumToStringTransformer::transformedValue(count).toString());
    validateMenus();
}

bool DownloadsWindow::isWindowVisible() const
{
    return isVisible();
}

void DownloadsWindow::orderFront()
{
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    show();
    raise();
}

void DownloadsWindow::makeKeyAndOrderFront()
{
    setAttribute(Qt::WA_ShowWithoutActivating, false);
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
}

void DownloadsWindow::hideWindow()
{
    hide();
}

void DownloadsWindow::hideEvent(QHideEvent *event)
{
    // Hidden is how the window ends, at quit too: its size and place are kept for the next start.
    if (!event->spontaneous())
        RASettings::setValue(QLatin1String(geometryKey), saveGeometry());
    QMainWindow::hideEvent(event);
}

void DownloadsWindow::closeEvent(QCloseEvent *event)
{
    hide();
    event->ignore();
}

bool DownloadsWindow::validateMenuItem(const QAction *action) const
{
    if (action == m_selectAll)
        return m_listView->numberOfListItems() > 0;
    if (action == m_revealItem)
        return m_listView->indexOfSelectedItem(false) >= 0;
    return true;
}

void DownloadsWindow::validateMenus()
{
    for (QAction *action : {m_selectAll, m_revealItem, m_zoom, m_close})
        action->setEnabled(validateMenuItem(action));
}

QRect DownloadsWindow::standardFrame(const QRect &defaultFrame, const QRect &frame, int scrollHeight,
                                     int requiredHeight, qreal requiredWidth, int playerWidth)
{
    const QRect &d = defaultFrame;
    int w = static_cast<int>(requiredWidth);
    if (playerWidth > 240)
        w = playerWidth;
    const int grow = requiredHeight - scrollHeight;
    int h = frame.height() + grow;
    int y = frame.y() - grow;
    int x = frame.x();
    if (x + w > d.x() + d.width()) {
        x = d.x() + d.width() - w - 20;
        if (x < 0) {
            x = 0;
            w = d.width() - d.x();
        }
    }
    if (y + h > d.y() + d.height()) {
        y = d.y() + d.height() - h - 20;
        if (y < 0) {
            y = 0;
            h = d.height() - d.y();
        }
    }
    return QRect(x, y, w, h);
}

void DownloadsWindow::zoom()
{
    const QScreen *screen = this->screen();
    if (!screen)
        return;
    if (m_zoomedFrame.isValid() && geometry() == m_zoomedFrame && m_userFrame.isValid()) {
        setGeometry(m_userFrame);
        m_zoomedFrame = QRect();
        return;
    }
    const QRect whole = screen->geometry();
    const RAItemController *controller = itemController();
    const RAPlayerPanel *player = controller ? controller->player() : nullptr;
    const int playerWidth = player && player->isPlayerVisible() ? player->movieNaturalWidth() : 0;
    const QRect zoomed = flipped(standardFrame(flipped(screen->availableGeometry(), whole),
                                               flipped(geometry(), whole), m_scrollView->height(),
                                               m_listView->requiredHeight(), m_listView->requiredWidth(),
                                               playerWidth),
                                 whole);
    m_userFrame = geometry();
    m_zoomedFrame = zoomed;
    setGeometry(zoomed);
}
