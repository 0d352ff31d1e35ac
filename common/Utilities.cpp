#include "common/Utilities.h"

#include "common/Folders.h"

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QWidget>

#include <netdb.h>
#include <sys/socket.h>

#include <memory>

namespace rivo {

namespace {

const char *const textTable = "CommonUtilities";

// True when the resolver knows an address for the host. Names under ".invalid" never resolve (RFC 6761),
// so they are answered here without sending a query that could wait for an unreachable name server.
bool hostResolves(const QString &host)
{
    if (host.isEmpty() || host.endsWith(QStringLiteral(".invalid"), Qt::CaseInsensitive) ||
        host.compare(QStringLiteral("invalid"), Qt::CaseInsensitive) == 0) {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const QByteArray name = host.toUtf8();
    const int result = getaddrinfo(name.constData(), nullptr, &hints, &found);
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    return result == 0 && found != nullptr;
}

bool proxyConfigured()
{
    static const char *const variables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                            "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
    for (const char *variable : variables) {
        if (!qEnvironmentVariableIsEmpty(variable)) {
            return true;
        }
    }
    return false;
}

QMenu *submenuOf(const QAction *item)
{
    return QMenu::menuInAction(item);
}

bool isOn(const QAction *item)
{
    return item->isCheckable() && item->isChecked();
}

void turnOn(QAction *item)
{
    item->setCheckable(true);
    item->setChecked(true);
}

QString capitalised(const QString &words)
{
    QString result = words;
    bool wordStart = true;
    for (QChar &unit : result) {
        if (unit.isSpace()) {
            wordStart = true;
        } else if (wordStart) {
            unit = unit.toUpper();
            wordStart = false;
        }
    }
    return result;
}

// The short time format without its seconds field, whatever separator precedes it.
QString timeFormatWithoutSeconds(QString format)
{
    for (const QChar separator : {QLatin1Char(':'), QLatin1Char('.')}) {
        for (const QLatin1String seconds : {QLatin1String("ss"), QLatin1String("s")}) {
            const QString field = separator + seconds;
            const qsizetype at = format.indexOf(field);
            if (at >= 0) {
                format.remove(at, field.size());
                break;
            }
        }
    }
    return format;
}

// Items are removed from the end; what this library created (parented to the menu) is destroyed with them.
void trimMenu(QMenu *menu, bool keepFirst)
{
    const qsizetype keep = keepFirst ? 1 : 0;
    while (menu->actions().size() > keep) {
        QAction *item = menu->actions().last();
        menu->removeAction(item);
        QMenu *submenu = submenuOf(item);
        if (submenu != nullptr && submenu->parent() == menu) {
            std::unique_ptr<QMenu> owned(submenu);
        } else if (item->parent() == menu) {
            std::unique_ptr<QAction> owned(item);
        }
    }
}

void addMenuItem(QMenu *menu, const QString &title, QObject *receiver, const char *member)
{
    QAction *item = menu->addAction(title);
    if (receiver != nullptr && member != nullptr) {
        QObject::connect(item, SIGNAL(triggered(bool)), receiver, member);
    }
}

} // namespace

bool isOnline(const QString &urlText)
{
    const std::optional<QUrl> url = escapedURL(urlText, QStringLiteral("#%"));
    if (!url) {
        return false;
    }
    const QString host = url->host(QUrl::FullyEncoded);
    if (host.isEmpty()) {
        return false;
    }
    return hostResolves(host) || proxyConfigured();
}

void toggleSubViewVisibility(QWidget *view, bool hidden)
{
    for (QWidget *subview : view->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        subview->setHidden(hidden);
    }
}

QList<QWidget *> removeSubViews(QWidget *container)
{
    const QList<QWidget *> subviews = container->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    for (QWidget *subview : subviews) {
        subview->setParent(nullptr);
    }
    return subviews;
}

QLineEdit *getFirstTextField(QWidget *view)
{
    for (QWidget *subview : view->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        auto *field = qobject_cast<QLineEdit *>(subview);
        if (field != nullptr && !field->isReadOnly()) {
            return field;
        }
    }
    return nullptr;
}

void getSelectionFromMenu(QMenu *menu, int *index, int *subIndex)
{
    const QList<QAction *> items = menu->actions();
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (!isOn(items[i])) {
            continue;
        }
        if (index != nullptr) {
            *index = static_cast<int>(i);
        }
        if (const QMenu *submenu = submenuOf(items[i])) {
            const QList<QAction *> subItems = submenu->actions();
            for (qsizetype j = 0; j < subItems.size(); ++j) {
                if (isOn(subItems[j])) {
                    if (subIndex != nullptr) {
                        *subIndex = static_cast<int>(j);
                    }
                    break;
                }
            }
        }
        return;
    }
}

void getSelectedTitlesFromMenu(QMenu *menu, QString *title, QString *subTitle)
{
    for (const QAction *item : menu->actions()) {
        if (!isOn(item)) {
            continue;
        }
        if (title != nullptr) {
            *title = item->text();
        }
        if (const QMenu *submenu = submenuOf(item)) {
            for (const QAction *subItem : submenu->actions()) {
                if (isOn(subItem)) {
                    if (subTitle != nullptr) {
                        *subTitle = subItem->text();
                    }
                    return;
                }
            }
        }
    }
}

void uncheckMenu(QMenu *menu)
{
    if (menu == nullptr) {
        return;
    }
    for (QAction *item : menu->actions()) {
        item->setChecked(false);
    }
}

void selectMenuItemWithTitle(const QString &title, QMenu *menu)
{
    uncheckMenu(menu);
    for (QAction *item : menu->actions()) {
        if (item->text() == title) {
            turnOn(item);
            return;
        }
    }
}

QAction *selectMenuItemWithTitles(const QString &title, const QString &subTitle, QMenu *menu)
{
    uncheckMenu(menu);
    QAction *chosenItem = nullptr;
    QAction *chosenSubItem = nullptr;
    for (QAction *item : menu->actions()) {
        QMenu *submenu = submenuOf(item);
        uncheckMenu(submenu);
        if (item->text() != title) {
            continue;
        }
        chosenItem = item;
        if (submenu != nullptr) {
            for (QAction *subItem : submenu->actions()) {
                if (subItem->text() == subTitle) {
                    chosenSubItem = subItem;
                }
            }
        }
    }
    if (chosenItem != nullptr && chosenSubItem != nullptr) {
        turnOn(chosenItem);
        turnOn(chosenSubItem);
    }
    return chosenSubItem;
}

void selectMenuItemAtIndex(int index, QMenu *menu)
{
    uncheckMenu(menu);
    const QList<QAction *> items = menu->actions();
    if (items.isEmpty()) {
        return;
    }
    if (index < 0 || index >= items.size()) {
        index = 0;
    }
    turnOn(items[index]);
}

QString getSelectedMenuItemTitle(QMenu *menu)
{
    for (const QAction *item : menu->actions()) {
        if (isOn(item)) {
            return item->text();
        }
    }
    return QString();
}

int getSelectedMenuItem(QMenu *menu)
{
    const QList<QAction *> items = menu->actions();
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (isOn(items[i])) {
            return static_cast<int>(i);
        }
    }
    return 0;
}

void removeMenu(QMenu *menu, bool keepFirst)
{
    trimMenu(menu, keepFirst);
}

void setupPopUpMenuWithKey(const QList<QVariantMap> &records, const QString &key, QComboBox *popUp,
                           bool keepFirst)
{
    const int keep = keepFirst ? 1 : 0;
    while (popUp->count() > keep) {
        popUp->removeItem(popUp->count() - 1);
    }
    for (const QVariantMap &record : records) {
        popUp->addItem(record.value(key).toString());
    }
}

void setupMenuWithKey(const QList<QVariantMap> &records, const QString &key, QMenu *menu, bool keepFirst,
                      QObject *receiver, const char *member)
{
    trimMenu(menu, keepFirst);
    for (const QVariantMap &record : records) {
        addMenuItem(menu, record.value(key).toString(), receiver, member);
    }
}

void setupMenu(const QStringList &titles, QMenu *menu, bool keepFirst, QObject *receiver, const char *member)
{
    trimMenu(menu, keepFirst);
    for (const QString &title : titles) {
        addMenuItem(menu, title, receiver, member);
    }
}

QString commonDateStringWithRelative(const QDateTime &date)
{
    const QLocale locale;
    const QDateTime local = date.toLocalTime();
    const qint64 day = local.date().toJulianDay();
    const qint64 today = QDate::currentDate().toJulianDay();
    QString datePart;
    if (day == today) {
        datePart = capitalised(QCoreApplication::translate(textTable, "Today"));
    } else if (day == today - 1) {
        datePart = capitalised(QCoreApplication::translate(textTable, "Yesterday"));
    } else if (day == today + 1) {
        datePart = capitalised(QCoreApplication::translate(textTable, "Tomorrow"));
    } else {
        datePart = locale.toString(local.date(), QLocale::ShortFormat);
    }
    const QString timePart =
        locale.toString(local.time(), timeFormatWithoutSeconds(locale.timeFormat(QLocale::ShortFormat)));
    return datePart + QStringLiteral(", ") + timePart;
}

int simpleSort(const QVariant &a, const QVariant &b, void *context)
{
    static_cast<void>(context);
    if (a.typeId() != QMetaType::QString || b.typeId() != QMetaType::QString) {
        return 0;
    }
    const int order = a.toString().compare(b.toString(), Qt::CaseInsensitive);
    return (order > 0) - (order < 0);
}

QRectF centerRect(const QRectF &inner, const QRectF &outer)
{
    return QRectF((outer.width() - inner.width()) * 0.5 + outer.x(),
                  (outer.height() - inner.height()) * 0.5 + outer.y(), inner.width(), inner.height());
}

QString stringForFileSize(std::uint64_t size)
{
    constexpr std::uint64_t kilo = 1024;
    constexpr std::uint64_t mega = 1048576;
    constexpr std::uint64_t giga = 1073741824;
    const auto text = [](const char *format, std::uint64_t whole, std::uint64_t tenths) {
        return QString::asprintf(format, static_cast<unsigned long long>(whole),
                                 static_cast<unsigned long long>(tenths));
    };
    if (size < kilo) {
        return QString::asprintf("%llu bytes", static_cast<unsigned long long>(size));
    }
    if (size < mega) {
        return text("%llu.%llu Kb", size / kilo, (size % kilo) / 103);
    }
    if (size < giga) {
        return text("%llu.%llu Mb", size / mega, (size % mega) / 104858);
    }
    return text("%llu.%llu Gb", size / giga, (size % giga) / 107374183);
}

} // namespace rivo
