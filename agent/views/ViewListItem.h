// One row of the downloads list: the view of one item, identified by it.
//
// Main thread only. The row does not own its item; it is a child widget of its list.
#pragma once

#include <QPointer>
#include <QWidget>

#include "RAItem.h"

class ViewListItem : public QWidget {
    Q_OBJECT
public:
    explicit ViewListItem(RAItem *identifier, QWidget *parent = nullptr);

    RAItem *identifier() const { return m_identifier; }
    bool isSelected() const { return m_selected; }
    void setSelected(bool selected);

private:
    QPointer<RAItem> m_identifier;
    bool m_selected = false;
};
