// Reachability, menu, view and formatting utilities shared by the agent and the updater.
// Main thread only; all functions are synchronous.
#pragma once

#include <QDateTime>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>

class QAction;
class QComboBox;
class QLineEdit;
class QMenu;
class QWidget;

namespace rivo {

// True when the host of `urlText` ("http://HOST") resolves, or when any HTTP, HTTPS or SOCKS proxy is
// configured in the environment.
bool isOnline(const QString &urlText);

void toggleSubViewVisibility(QWidget *view, bool hidden);
// Detaches every child widget of `container` and hands them to the caller, still alive.
QList<QWidget *> removeSubViews(QWidget *container);
QLineEdit *getFirstTextField(QWidget *view);

void getSelectionFromMenu(QMenu *menu, int *index, int *subIndex);
void getSelectedTitlesFromMenu(QMenu *menu, QString *title, QString *subTitle);
void uncheckMenu(QMenu *menu);
void selectMenuItemWithTitle(const QString &title, QMenu *menu);
QAction *selectMenuItemWithTitles(const QString &title, const QString &subTitle, QMenu *menu);
void selectMenuItemAtIndex(int index, QMenu *menu);
QString getSelectedMenuItemTitle(QMenu *menu);
int getSelectedMenuItem(QMenu *menu);
void removeMenu(QMenu *menu, bool keepFirst);
void setupPopUpMenuWithKey(const QList<QVariantMap> &records, const QString &key, QComboBox *popUp,
                           bool keepFirst);
void setupMenuWithKey(const QList<QVariantMap> &records, const QString &key, QMenu *menu, bool keepFirst,
                      QObject *receiver, const char *member);
void setupMenu(const QStringList &titles, QMenu *menu, bool keepFirst, QObject *receiver, const char *member);

// "Today, 14:05", "Yesterday, 23:59" or "18/12/2026, 09:00" in the user's locale.
QString commonDateStringWithRelative(const QDateTime &date);
// The comparison used for sorting: <0, 0 or >0.
int simpleSort(const QVariant &a, const QVariant &b, void *context);
QRectF centerRect(const QRectF &inner, const QRectF &outer);
QString stringForFileSize(std::uint64_t size);

} // namespace rivo
