#include "ViewListItem.h"

#include "RAItem.h"

ViewListItem::ViewListItem(RAItem *identifier, QWidget *parent) : QWidget(parent), m_identifier(identifier) {}

void ViewListItem::setSelected(bool selected)
{
    if (selected == m_selected)
        return;
    m_selected = selected;
    update();
}
