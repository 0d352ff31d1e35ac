#include "ViewListView.h"

#include "ViewListItem.h"

#include <QVBoxLayout>

ViewListView::ViewListView(QWidget *parent) : QWidget(parent), m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_layout->addStretch(1);
}

void ViewListView::addItemWithInfo(RAItem *item)
{
    auto *row = new ViewListItem(item, this);
    m_layout->insertWidget(static_cast<int>(m_rows.size()), row);
    m_rows.append(row);
}

void ViewListView::removeListItemWithIdentifier(RAItem *item)
{
    for (qsizetype index = 0; index < m_rows.size(); ++index) {
        if (m_rows.at(index)->identifier() == item) {
            ViewListItem *row = m_rows.takeAt(index);
            m_layout->removeWidget(row);
            row->deleteLater();
            return;
        }
    }
}

void ViewListView::deselectListItems()
{
    for (ViewListItem *row : std::as_const(m_rows))
        row->setSelected(false);
}

void ViewListView::selectListItemFor(RAItem *item)
{
    for (ViewListItem *row : std::as_const(m_rows))
        if (row->identifier() == item)
            row->setSelected(true);
}

void ViewListView::selectListItems()
{
    for (ViewListItem *row : std::as_const(m_rows))
        row->setSelected(true);
}

int ViewListView::numberOfListItems() const
{
    return static_cast<int>(m_rows.size());
}

int ViewListView::indexOfSelectedItem(bool fromEnd) const
{
    const int count = numberOfListItems();
    for (int step = 0; step < count; ++step) {
        const int index = fromEnd ? count - 1 - step : step;
        if (m_rows.at(index)->isSelected())
            return index;
    }
    return -1;
}

RAItem *ViewListView::identifierOfListItemAtIndex(int index) const
{
    ViewListItem *row = listItemAtIndex(index);
    return row ? row->identifier() : nullptr;
}

ViewListItem *ViewListView::listItemAtIndex(int index) const
{
    return index >= 0 && index < m_rows.size() ? m_rows.at(index) : nullptr;
}
