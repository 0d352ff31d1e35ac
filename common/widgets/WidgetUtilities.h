// Menu and view utilities shared by the agent's windows and the updater: the parts of the common
// library that need Qt Widgets. Main thread only; all functions are synchronous.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class QAction;
class QComboBox;
class QLineEdit;
class QMenu;
class QObject;
class QWidget;

namespace rivo {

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

} // namespace rivo
