// The list of item rows, in queue order, with its selection.
//
// Main thread only. Owns its rows (child widgets); does not own the items they show.
#pragma once

#include "RAListView.h"

#include <QList>
#include <QWidget>

class QVBoxLayout;
class ViewListItem;

class ViewListView : public QWidget, public RAListView {
    Q_OBJECT
public:
    explicit ViewListView(QWidget *parent = nullptr);

    void addItemWithInfo(RAItem *item) override;
    void removeListItemWithIdentifier(RAItem *item) override;
    void deselectListItems() override;
    void selectListItemFor(RAItem *item) override;
    void selectListItems() override;
    int numberOfListItems() const override;
    int indexOfSelectedItem(bool fromEnd) const override;
    RAItem *identifierOfListItemAtIndex(int index) const override;

    ViewListItem *listItemAtIndex(int index) const;

private:
    QVBoxLayout *m_layout;
    QList<ViewListItem *> m_rows;
};
