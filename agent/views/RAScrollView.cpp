/*
 * Paints the content view white and clears the list's selection when a mouse press reaches the
 * scroll view.
 */
#include "RAScrollView.h"

#include "ViewListView.h"

#include <QMouseEvent>
#include <QPainter>

void RAClipView::paintEvent(QPaintEvent *event)
{
    QPainter(this).fillRect(event->rect(), Qt::white);
}

RAScrollView::RAScrollView(QWidget *parent) : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(false);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void RAScrollView::mousePressEvent(QMouseEvent *event)
{
    // The cast gives null when the scrolled widget is missing or of another type; the press is
    // then only passed on.
    if (auto *list = qobject_cast<ViewListView *>(widget()))
        list->deselectListItems();
    QScrollArea::mousePressEvent(event);
}
