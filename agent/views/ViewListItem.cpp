#include "ViewListItem.h"

#include "AgentImages.h"
#include "RAImageButton.h"
#include "RAItemController.h"
#include "RANotificationHub.h"
#include "RAProgressIndicator.h"
#include "ViewListView.h"

#include "common/Folders.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QStyle>
#include <QUrl>

#include <limits>

// The title: the file's name, cut at the tail when the row is too narrow, as a link to the item's web
// page when it has one. Rich text, so the link can be followed; the name itself is always escaped.
class TitleLabel : public QLabel {
public:
    explicit TitleLabel(QWidget *parent) : QLabel(parent)
    {
        setTextFormat(Qt::RichText);
        // Links only: a click beside the link selects the row, as anywhere else on it.
        setTextInteractionFlags(Qt::LinksAccessibleByMouse);
        setOpenExternalLinks(true);
        setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    }

    void setTitle(const QString &name, const QUrl &link)
    {
        m_name = name;
        m_link = link;
        refresh();
    }
    QString name() const { return m_name; }
    QUrl link() const { return m_link; }
    qreal naturalWidth() const { return QFontMetricsF(font()).horizontalAdvance(m_name); }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        refresh();
    }

private:
    void refresh()
    {
        static const QString blue = QStringLiteral("#1a5fb4");
        const QString shown = fontMetrics().elidedText(m_name, Qt::ElideRight, width()).toHtmlEscaped();
        if (m_link.isEmpty())
            setText(QStringLiteral("<span style=\"color:%1\">%2</span>").arg(blue, shown));
        else
            setText(QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration:none\">%3</a>")
                        .arg(QString::fromLatin1(m_link.toEncoded()).toHtmlEscaped(), blue, shown));
    }

    QString m_name;
    QUrl m_link;
};

// The file-type icon, drawn at 32 units in the middle of its frame and rendered for the density of
// whatever screen shows it.
class IconView : public QWidget {
public:
    using QWidget::QWidget;
    void setIcon(const QIcon &icon)
    {
        m_icon = icon;
        update();
    }
    QIcon icon() const { return m_icon; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const QRect square(QPoint(0, 0), QSize(32, 32));
        m_icon.paint(&painter, QRect(rect().center() - square.center(), square.size()));
    }

private:
    QIcon m_icon;
};

namespace {

constexpr int itemHeight = 50;
constexpr int textLeft = 44;
// The button band: 18 units from the row's top, the stop or play button 46 units from the right
// edge, the reveal button 28.
constexpr int bandTop = 18;
constexpr int stopFromRight = 46;
constexpr int infoFromRight = 28;
constexpr int barRightMargin = 94;

QString localized(const char *text)
{
    return QCoreApplication::translate("ViewListItem", text);
}

// The fonts of the row, in device-independent pixels so the fixed 50-unit layout holds at any DPI.
QFont rowFont(qreal pixels, bool medium = false)
{
    QFont font = QApplication::font();
    font.setPixelSize(qRound(pixels));
    if (medium)
        font.setWeight(QFont::Medium);
    return font;
}

// Links open in a web browser: a feed's page address is never a way to start anything else.
QUrl webLink(const std::optional<QUrl> &url)
{
    if (!url || !url->isValid())
        return {};
    const QString scheme = url->scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") ? *url : QUrl();
}

QString lastPathComponent(const QString &path)
{
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    return trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
}

int nextTrackingTag()
{
    static int tag = 0;
    tag = tag == std::numeric_limits<int>::max() ? 1 : tag + 1;
    return tag;
}

} // namespace

ViewListItem::ViewListItem(const QRect &frame, RAItem *item, QWidget *parent) : QWidget(parent), m_item(item)
{
    setGeometry(frame);
    setAttribute(Qt::WA_OpaquePaintEvent);
    addElements();
}

ViewListItem::~ViewListItem()
{
    removeElements();
}

QLabel *ViewListItem::titleField() const
{
    return m_titleField;
}

QString ViewListItem::titleLink() const
{
    return m_titleField ? QString::fromLatin1(m_titleField->link().toEncoded()) : QString();
}

QIcon ViewListItem::icon() const
{
    return m_iconView->icon();
}

QString ViewListItem::titleText() const
{
    return m_titleField ? m_titleField->name() : QString();
}

void ViewListItem::addElements()
{
    const int w = width();

    m_iconView = new IconView(this);
    m_iconView->setGeometry(2, 0, 40, itemHeight);
    // Clicks on the icon select the row.
    m_iconView->setAttribute(Qt::WA_TransparentForMouseEvents);
    if (m_item)
        setIcon(m_item->icon());

    m_titleField = new TitleLabel(this);
    m_titleField->setGeometry(textLeft, 2, w - textLeft, 15);
    m_titleField->setFont(rowFont(12, true));
    if (m_item) {
        QString name;
        if (!m_item->torrentPath().isNull())
            name = lastPathComponent(m_item->torrentPath());
        else if (!m_item->filePath().isNull())
            name = lastPathComponent(m_item->filePath());
        else
            name = lastPathComponent(m_item->fileURL());
        m_titleField->setTitle(name, webLink(rivo::escapedURL(m_item->permalink(), QStringLiteral("#%"))));
    }

    m_statusField = new QLabel(this);
    m_statusField->setTextFormat(Qt::PlainText);
    m_statusField->setGeometry(textLeft, 34, w - textLeft, 13);
    m_statusField->setFont(rowFont(10));
    QPalette statusPalette = m_statusField->palette();
    statusPalette.setColor(QPalette::WindowText, QColor::fromRgbF(0.226f, 0.226f, 0.226f));
    m_statusField->setPalette(statusPalette);
    m_statusField->setAttribute(Qt::WA_TransparentForMouseEvents);

    m_progressBar = new RAProgressIndicator(this);
    m_progressBar->setGeometry(textLeft, bandTop, w - barRightMargin, 14);
    m_progressBar->setAttribute(Qt::WA_TransparentForMouseEvents);

    m_subtitleField = new QLabel(this);
    m_subtitleField->setTextFormat(Qt::PlainText);
    m_subtitleField->setGeometry(textLeft, bandTop + 1, w - barRightMargin, 14);
    m_subtitleField->setFont(rowFont(10.5));
    QPalette subtitlePalette = m_subtitleField->palette();
    subtitlePalette.setColor(QPalette::WindowText, QColor(0x55, 0x5a, 0x62));
    m_subtitleField->setPalette(subtitlePalette);
    m_subtitleField->setAttribute(Qt::WA_TransparentForMouseEvents);

    m_stopButton = new RAImageButton(this);
    setStopMode(m_item && m_item->isDownloading());
    m_stopButton->sizeToFit();
    m_stopButton->move(w - stopFromRight, bandTop);
    connect(m_stopButton, &QAbstractButton::clicked, this, &ViewListItem::stopButton);

    m_playButton = new RAImageButton(this);
    m_playButton->setImage(QStringLiteral("dlPlay"));
    m_playButton->setAlternateImage(QStringLiteral("dlPlayPressed"));
    m_playButton->sizeToFit();
    m_playButton->move(w - stopFromRight, bandTop);
    connect(m_playButton, &QAbstractButton::clicked, this, &ViewListItem::playButton);

    m_infoButton = new RAImageButton(this);
    m_infoButton->setImage(QStringLiteral("dlReveal"));
    m_infoButton->setAlternateImage(QStringLiteral("dlRevealPressed"));
    m_infoButton->sizeToFit();
    m_infoButton->move(w - infoFromRight, bandTop);
    connect(m_infoButton, &QAbstractButton::clicked, this, &ViewListItem::infoButton);

    for (RAImageButton *button : {m_stopButton, m_playButton, m_infoButton})
        button->installEventFilter(this);

    if (!m_item)
        return;
    bindStatus();
    m_bindings.append(connect(m_item, &RAItem::progressChanged, this, &ViewListItem::followProgress));
    m_bindings.append(connect(m_item, &RAItem::sizeInfoStringChanged, this, [this] {
        if (m_item)
            m_subtitleField->setText(m_item->sizeInfoString());
    }));
    m_subtitleField->setText(m_item->sizeInfoString());
    followProgress();

    RANotificationHub *hub = RANotificationHub::instance();
    m_bindings.append(connect(hub, &RANotificationHub::downloadStateChange, this, &ViewListItem::setState));
    m_bindings.append(connect(hub, &RANotificationHub::updateItemTitle, this, &ViewListItem::updateTitle));
    m_bindings.append(connect(m_item, &RAItem::detailChanged, this, &ViewListItem::followDetail));
}

void ViewListItem::removeElements()
{
    unbindStatus();
    for (const QMetaObject::Connection &binding : std::as_const(m_bindings))
        disconnect(binding);
    m_bindings.clear();
}

void ViewListItem::bindStatus()
{
    if (!m_item)
        return;
    if (!m_statusBound) {
        m_bindings.append(connect(m_item, &RAItem::statusChanged, this, [this] {
            if (m_item && m_statusBound)
                m_statusField->setText(m_item->status());
        }));
        m_statusBound = true;
    }
    m_statusField->setText(m_item->status());
}

void ViewListItem::unbindStatus()
{
    // The connection stays; an unbound status line simply stops following.
    m_statusBound = false;
}

void ViewListItem::followProgress()
{
    if (!m_item)
        return;
    const QVariant progress = m_item->progress();
    const bool pending = progress.isValid();
    m_progressBar->setValue(pending ? qBound(0, qRound(progress.toDouble()), 100) : 0);
    m_progressBar->setHidden(!pending);
    m_stopButton->setHidden(!pending);
    m_subtitleField->setHidden(pending);
    m_playButton->setHidden(pending);
}

void ViewListItem::followDetail()
{
    if (!m_item)
        return;
    const QString detail = m_item->detail();
    setToolTip(detail.isEmpty() ? QString() : detail);
}

namespace {

// The style's file icon, made once and shared by every row: each standardIcon call decodes its own
// images (about 64 KiB), which a queue of a thousand rows would hold a thousand times. Kept on the
// style, so it goes with it.
QIcon fallbackFileIcon(QStyle *style)
{
    static const char *const key = "rivoRowFileIcon";
    const QVariant kept = style->property(key);
    if (kept.canConvert<QIcon>())
        return kept.value<QIcon>();
    const QIcon icon = style->standardIcon(QStyle::SP_FileIcon);
    style->setProperty(key, QVariant::fromValue(icon));
    return icon;
}

} // namespace

void ViewListItem::setIcon(const FileTypes::IconNames &names)
{
    QIcon icon = QIcon::fromTheme(names.specific);
    if (icon.isNull())
        icon = QIcon::fromTheme(names.generic);
    if (icon.isNull())
        icon = QIcon::fromTheme(QStringLiteral("text-x-generic"));
    if (icon.isNull())
        icon = fallbackFileIcon(style());
    m_iconView->setIcon(icon);
}

void ViewListItem::resizeEvent(QResizeEvent *event)
{
    // The texts and the bar follow the row's width; the buttons keep their distance from its right edge.
    const int w = width();
    m_titleField->resize(w - textLeft, m_titleField->height());
    m_statusField->resize(w - textLeft, m_statusField->height());
    m_progressBar->resize(w - barRightMargin, m_progressBar->height());
    m_subtitleField->resize(w - barRightMargin, m_subtitleField->height());
    m_stopButton->move(w - stopFromRight, bandTop);
    m_playButton->move(w - stopFromRight, bandTop);
    m_infoButton->move(w - infoFromRight, bandTop);
    QWidget::resizeEvent(event);
}

void ViewListItem::setStopMode(bool stop)
{
    m_stopButton->setImage(stop ? QStringLiteral("dlStop") : QStringLiteral("dlResume"));
    m_stopButton->setAlternateImage(stop ? QStringLiteral("dlStopPressed")
                                         : QStringLiteral("dlResumePressed"));
    m_stopButton->setTag(stop ? 0 : 1);
}

void ViewListItem::setState(RAItem *item)
{
    if (!m_item || item != m_item)
        return;
    setStopMode(m_item->isDownloading());
    update();
}

void ViewListItem::updateTitle(RAItem *item)
{
    if (!m_item || item != m_item)
        return;
    QString name;
    if (!m_item->torrentPath().isNull())
        name = lastPathComponent(m_item->torrentPath());
    else if (!m_item->filePath().isNull())
        name = lastPathComponent(m_item->filePath());
    else
        return;
    // A transfer under way is titled with the name it will land under, not its working file's.
    if (name.endsWith(QLatin1String(".partial")) && name.size() > 8)
        name.chop(8);
    m_titleField->setTitle(name, webLink(QUrl(m_item->permalink(), QUrl::StrictMode)));
    const FileTypes::IconNames names = FileTypes::iconNamesForFileName(name);
    if (!QIcon::fromTheme(names.specific).isNull() || !QIcon::fromTheme(names.generic).isNull())
        setIcon(names);
}

void ViewListItem::setSelected(bool selected)
{
    if (selected == m_selected)
        return;
    m_selected = selected;
    update();
}

qreal ViewListItem::requiredWidth() const
{
    return std::max<qreal>(m_titleField->naturalWidth() + 100, 240);
}

QColor ViewListItem::selectedControlColor(const QPalette &palette)
{
    // The highlight softened towards white, so the row's dark texts stay readable on it.
    const QColor highlight = palette.color(QPalette::Active, QPalette::Highlight);
    const QColor base(Qt::white);
    const qreal share = 0.32;
    return QColor::fromRgbF(static_cast<float>(highlight.redF() * share + base.redF() * (1 - share)),
                            static_cast<float>(highlight.greenF() * share + base.greenF() * (1 - share)),
                            static_cast<float>(highlight.blueF() * share + base.blueF() * (1 - share)));
}

void ViewListItem::paintEvent(QPaintEvent *event)
{
    if (isHidden())
        return;
    QPainter painter(this);
    QColor color = Qt::white;
    auto *list = qobject_cast<ViewListView *>(parentWidget());
    if (m_selected)
        color = selectedControlColor(palette());
    else if (list && list->indexForListItem(this) % 2 == 0)
        color = list->backgroundColor();
    painter.fillRect(event->rect(), color);
}

void ViewListItem::stopButton()
{
    if (!m_item)
        return;
    if (m_stopButton->tag() == 1) {
        m_item->downloadEnclosure();
        setStopMode(true);
    } else {
        m_item->cancelEnclosure(true);
        setStopMode(false);
    }
}

void ViewListItem::infoButton()
{
    if (m_item)
        m_item->revealEnclosure();
}

void ViewListItem::playButton()
{
    if (!m_item)
        return;
    RAItemController::sharedInstance()->playItem(m_item);
    bindStatus();
    m_playButton->setImage(QStringLiteral("dlPlay"));
}

// The buttons' own enter and leave events are the tracking areas; they already know whether the mouse
// starts inside a button, so the location is not needed to tell.
void ViewListItem::addTrackingRectForLocation(const QPoint &)
{
    m_stopTag = nextTrackingTag();
    m_infoTag = nextTrackingTag();
    m_playTag = nextTrackingTag();
}

void ViewListItem::removeTrackingRectsFromView(QWidget *)
{
    m_stopTag = 0;
    m_infoTag = 0;
    m_playTag = 0;
}

RAImageButton *ViewListItem::buttonForTag(int trackingNumber) const
{
    if (trackingNumber == m_stopTag && !m_stopButton->isHidden())
        return m_stopButton;
    if (trackingNumber == m_infoTag && !m_infoButton->isHidden())
        return m_infoButton;
    if (trackingNumber == m_playTag && !m_playButton->isHidden())
        return m_playButton;
    return nullptr;
}

void ViewListItem::mouseEntered(int trackingNumber)
{
    if (!m_stopTag || !m_infoTag || !m_playTag || !window()->isActiveWindow())
        return;
    unbindStatus();
    RAImageButton *button = buttonForTag(trackingNumber);
    if (button == m_stopButton) {
        const bool stop = m_stopButton->tag() == 0;
        m_stopButton->setImage(stop ? QStringLiteral("dlStopRollover") : QStringLiteral("dlResumeRollover"));
        m_statusField->setText(stop ? localized("Stop downloading")
                                    : localized("Start or resume downloading"));
    } else if (button == m_infoButton) {
        m_infoButton->setImage(QStringLiteral("dlRevealRollover"));
        m_statusField->setText(localized("Show in Finder"));
    } else if (button == m_playButton) {
        m_playButton->setImage(QStringLiteral("dlPlayRollover"));
        m_statusField->setText(localized("Play or open file"));
    }
    update();
}

void ViewListItem::mouseExited(int trackingNumber)
{
    if (!m_stopTag || !m_infoTag || !m_playTag)
        return;
    bindStatus();
    RAImageButton *button = buttonForTag(trackingNumber);
    if (button == m_stopButton)
        m_stopButton->setImage(m_stopButton->tag() == 1 ? QStringLiteral("dlResume")
                                                        : QStringLiteral("dlStop"));
    else if (button == m_infoButton)
        m_infoButton->setImage(QStringLiteral("dlReveal"));
    else if (button == m_playButton)
        m_playButton->setImage(QStringLiteral("dlPlay"));
    update();
}

bool ViewListItem::eventFilter(QObject *watched, QEvent *event)
{
    // The buttons' own enter and leave events stand in for tracking areas over their frames.
    if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
        int tag = 0;
        if (watched == m_stopButton)
            tag = m_stopTag;
        else if (watched == m_infoButton)
            tag = m_infoTag;
        else if (watched == m_playButton)
            tag = m_playTag;
        if (tag) {
            if (event->type() == QEvent::Enter)
                mouseEntered(tag);
            else
                mouseExited(tag);
        }
    }
    return QWidget::eventFilter(watched, event);
}
