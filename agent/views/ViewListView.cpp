#include "ViewListView.h"

#include "RAItemController.h"
#include "ViewListItem.h"

#include <QAbstractButton>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

namespace {
constexpr int rowHeight = 50;
constexpr qreal emptyListWidth = 240;
} // namespace

ViewListView::ViewListView(QWidget *parent)
    : QWidget(parent), m_textColor(palette().color(QPalette::WindowText)),
      m_backgroundColor(QColor::fromRgbF(0.9294f, 0.9529f, 0.9961f, 1.0f))
{
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(width(), requiredHeight());
}

// Event filters and connections end with either side by themselves.
ViewListView::~ViewListView() = default;

void ViewListView::setClearButton(QAbstractButton *button)
{
    m_clearButton = button;
    setClearButtonEnabled(indexOfSelectedItem(false) >= 0);
}

void ViewListView::setTextColor(const QColor &color)
{
    m_textColor = color;
    repaint();
}

void ViewListView::setBackgroundColor(const QColor &color)
{
    m_backgroundColor = color;
    repaint();
    for (ViewListItem *row : std::as_const(m_viewItemArray))
        row->update();
}

void ViewListView::setClearButtonEnabled(bool enabled)
{
    if (m_clearButton)
        m_clearButton->setEnabled(enabled);
}

// The scroll view is found, and followed, through the parent chain: the list is the widget of a
// scroll area, a child of its viewport, and the viewport may be replaced.
bool ViewListView::event(QEvent *event)
{
    if (event->type() == QEvent::ParentChange)
        attachToScrollView();
    return QWidget::event(event);
}

void ViewListView::attachToScrollView()
{
    QWidget *viewport = parentWidget();
    auto *scrollView = viewport ? qobject_cast<QScrollArea *>(viewport->parentWidget()) : nullptr;
    if (scrollView && scrollView == this->scrollView() && viewport == m_viewport)
        return;
    disconnect(m_scrolled);
    if (QScrollArea *previous = this->scrollView())
        previous->removeEventFilter(this);
    if (m_viewport)
        m_viewport->removeEventFilter(this);
    m_scrollGuard = scrollView;
    m_scrollView = scrollView;
    m_viewport = scrollView ? viewport : nullptr;
    m_scrollRect = QRect();
    if (!m_scrollView)
        return;
    m_scrollView->installEventFilter(this);
    m_viewport->installEventFilter(this);
    m_scrolled = connect(m_scrollView->verticalScrollBar(), &QScrollBar::valueChanged, this,
                         &ViewListView::didChangeBounds);
}

bool ViewListView::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize) {
        if (watched == m_scrollGuard)
            didChangeFrame();
        else if (watched == m_viewport)
            followViewportWidth();
    }
    return QWidget::eventFilter(watched, event);
}

int ViewListView::visibleWidth() const
{
    return m_viewport ? m_viewport->width() : width();
}

QRect ViewListView::documentVisibleRect() const
{
    if (!m_viewport)
        return rect();
    return QRect(-pos(), m_viewport->size());
}

void ViewListView::addItemWithInfo(RAItem *item)
{
    addListItem(new ViewListItem(QRect(0, 0, width(), rowHeight), item, this));
}

void ViewListView::addListItem(ViewListItem *row)
{
    // Only the new row needs a place: the rows above it stay where they are, which keeps a long list
    // (or a burst of hand-overs) from re-laying out every row for each one.
    const int index = static_cast<int>(m_viewItemArray.size());
    m_viewItemArray.append(row);
    row->setParent(this);
    resize(width(), requiredHeight());
    row->setGeometry(0, index * rowHeight, visibleWidth(), rowHeight);
    row->show();
    resetCursorTracking();
    update();
}

void ViewListView::removeListItem(ViewListItem *row)
{
    if (!m_viewItemArray.contains(row))
        return;
    const int scrolled = scrollView() ? scrollView()->verticalScrollBar()->value() : 0;
    row->removeTrackingRectsFromView(this);
    m_viewItemArray.removeOne(row);
    row->hide();
    // The row may be inside one of its own events (a button of it started the removal).
    row->deleteLater();
    positionViews();
    if (scrollView())
        scrollView()->verticalScrollBar()->setValue(scrolled);
}

void ViewListView::removeListItemAtIndex(int index)
{
    if (index >= 0 && index < m_viewItemArray.size())
        removeListItem(m_viewItemArray.at(index));
}

void ViewListView::removeListItemWithIdentifier(RAItem *item)
{
    for (ViewListItem *row : std::as_const(m_viewItemArray)) {
        if (row->identifier() == item) {
            removeListItem(row);
            return;
        }
    }
}

int ViewListView::numberOfListItems() const
{
    return static_cast<int>(m_viewItemArray.size());
}

int ViewListView::indexForListItem(const ViewListItem *row) const
{
    return static_cast<int>(m_viewItemArray.indexOf(const_cast<ViewListItem *>(row)));
}

ViewListItem *ViewListView::listItemAtIndex(int index) const
{
    return index >= 0 && index < m_viewItemArray.size() ? m_viewItemArray.at(index) : nullptr;
}

RAItem *ViewListView::identifierOfListItemAtIndex(int index) const
{
    ViewListItem *row = listItemAtIndex(index);
    return row ? row->identifier() : nullptr;
}

ViewListItem *ViewListView::viewItemAtPoint(const QPoint &point) const
{
    for (ViewListItem *row : m_viewItemArray)
        if (!row->isHidden() && row->geometry().contains(point))
            return row;
    return nullptr;
}

int ViewListView::indexOfSelectedItem(bool fromEnd) const
{
    const int count = numberOfListItems();
    for (int step = 0; step < count; ++step) {
        const int index = fromEnd ? count - 1 - step : step;
        if (m_viewItemArray.at(index)->isSelected())
            return index;
    }
    return -1;
}

void ViewListView::selectListItem(ViewListItem *row)
{
    if (!row)
        return;
    row->setSelected(true);
    setClearButtonEnabled(true);
    Q_EMIT selectionChanged();
}

void ViewListView::selectListItemAtIndex(int index)
{
    if (m_viewItemArray.isEmpty())
        return;
    if (index < 0 || index >= m_viewItemArray.size())
        index = 0;
    ViewListItem *row = m_viewItemArray.at(index);
    if (scrollView() && !documentVisibleRect().contains(row->geometry()))
        scrollView()->ensureWidgetVisible(row, 0, 0);
    selectListItem(row);
}

void ViewListView::selectListItemFor(RAItem *item)
{
    for (qsizetype index = 0; index < m_viewItemArray.size(); ++index) {
        if (m_viewItemArray.at(index)->identifier() == item) {
            selectListItemAtIndex(static_cast<int>(index));
            return;
        }
    }
}

void ViewListView::revealListItemFor(RAItem *item)
{
    if (!scrollView())
        return;
    // The newest row is the last one: look from the end.
    for (qsizetype index = m_viewItemArray.size() - 1; index >= 0; --index) {
        ViewListItem *row = m_viewItemArray.at(index);
        if (row->identifier() != item)
            continue;
        if (!documentVisibleRect().contains(row->geometry()))
            scrollView()->ensureWidgetVisible(row, 0, 0);
        return;
    }
}

void ViewListView::deselectListItems()
{
    for (ViewListItem *row : std::as_const(m_viewItemArray))
        row->setSelected(false);
    setClearButtonEnabled(false);
    Q_EMIT selectionChanged();
}

void ViewListView::selectListItems()
{
    for (ViewListItem *row : std::as_const(m_viewItemArray))
        row->setSelected(true);
    setClearButtonEnabled(true);
    Q_EMIT selectionChanged();
}

int ViewListView::requiredHeight() const
{
    int height = 0;
    for (ViewListItem *row : m_viewItemArray)
        height += row->rowHeight();
    return height == 0 ? rowHeight : height;
}

qreal ViewListView::requiredWidth() const
{
    qreal widest = 0;
    for (ViewListItem *row : m_viewItemArray)
        widest = std::max(widest, row->requiredWidth());
    return widest == 0 ? emptyListWidth : widest;
}

void ViewListView::positionViews()
{
    resize(width(), requiredHeight());
    const int rowWidth = visibleWidth();
    for (qsizetype index = 0; index < m_viewItemArray.size(); ++index)
        m_viewItemArray.at(index)->setGeometry(0, static_cast<int>(index) * rowHeight, rowWidth, rowHeight);
    resetCursorTracking();
    update();
}

void ViewListView::validateScrollers()
{
    if (!scrollView())
        return;
    scrollView()->setVerticalScrollBarPolicy(height() > scrollView()->height() ? Qt::ScrollBarAlwaysOn
                                                                               : Qt::ScrollBarAlwaysOff);
}

void ViewListView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A list that only grew taller (a row added) leaves the rows as wide as they were.
    if (event->oldSize().width() != width())
        for (ViewListItem *row : std::as_const(m_viewItemArray))
            row->resize(width(), row->height());
    validateScrollers();
    resetCursorTracking();
}

void ViewListView::didChangeBounds()
{
    validateScrollers();
    resetCursorTracking();
    update();
    if (scrollView())
        scrollView()->update();
}

void ViewListView::didChangeFrame()
{
    if (!scrollView())
        return;
    const QRect frame = scrollView()->geometry();
    // A window made shorter starts again at the top of the list.
    if (m_scrollRect.isValid() && frame.height() < m_scrollRect.height())
        scrollView()->verticalScrollBar()->setValue(0);
    m_scrollRect = frame;
    followViewportWidth();
    // The content view changed its size with the scroll view: whether the rows fit may have changed.
    validateScrollers();
    resetCursorTracking();
}

void ViewListView::followViewportWidth()
{
    if (m_viewport && width() != m_viewport->width())
        resize(m_viewport->width(), height());
}

void ViewListView::startCursorTracking()
{
    if (!window()->isVisible() || m_trackingCursor)
        return;
    const QPoint location = mapFromGlobal(QCursor::pos());
    const QRect visible = documentVisibleRect();
    for (ViewListItem *row : std::as_const(m_viewItemArray))
        if (row->geometry().intersects(visible))
            row->addTrackingRectForLocation(location);
    m_trackingCursor = true;
}

void ViewListView::stopCursorTracking()
{
    if (!m_trackingCursor)
        return;
    for (ViewListItem *row : std::as_const(m_viewItemArray))
        row->removeTrackingRectsFromView(this);
    m_trackingCursor = false;
}

void ViewListView::resetCursorTracking()
{
    stopCursorTracking();
    startCursorTracking();
}

void ViewListView::clear()
{
    const int first = indexOfSelectedItem(false);
    QList<RAItem *> items;
    const QList<ViewListItem *> rows = m_viewItemArray;
    for (ViewListItem *row : rows) {
        if (!row->isSelected())
            continue;
        if (RAItem *item = row->identifier())
            items.append(item);
        removeListItem(row);
    }
    RAItemController::sharedInstance()->removeItems(items);
    if (first >= 0 && first < numberOfListItems())
        selectListItemAtIndex(first);
    else
        setClearButtonEnabled(false);
    Q_EMIT selectionChanged();
}

void ViewListView::mousePressEvent(QMouseEvent *event)
{
    ViewListItem *row = viewItemAtPoint(event->position().toPoint());
    if (!row || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    setFocus(Qt::MouseFocusReason);
    clickRow(row, event->modifiers(), false);
}

void ViewListView::mouseDoubleClickEvent(QMouseEvent *event)
{
    ViewListItem *row = viewItemAtPoint(event->position().toPoint());
    if (!row || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    setFocus(Qt::MouseFocusReason);
    clickRow(row, event->modifiers(), true);
}

void ViewListView::clickRow(ViewListItem *row, Qt::KeyboardModifiers modifiers, bool twice)
{
    if (twice) {
        deselectListItems();
        selectListItem(row);
        if (RAItem *item = row->identifier())
            RAItemController::sharedInstance()->playItem(item);
        return;
    }
    const int clicked = indexForListItem(row);
    if (modifiers & Qt::ShiftModifier) {
        int from = -1;
        for (int index = 0; index < clicked && from < 0; ++index)
            if (m_viewItemArray.at(index)->isSelected())
                from = index;
        int to = -1;
        if (from < 0)
            for (int index = numberOfListItems() - 1; index > clicked && to < 0; --index)
                if (m_viewItemArray.at(index)->isSelected())
                    to = index;
        deselectListItems();
        if (from >= 0) {
            for (int index = from; index <= clicked; ++index)
                selectListItem(m_viewItemArray.at(index));
        } else if (to >= 0) {
            for (int index = clicked; index <= to; ++index)
                selectListItem(m_viewItemArray.at(index));
        } else {
            selectListItem(row);
        }
    } else if (modifiers & Qt::ControlModifier) {
        row->setSelected(!row->isSelected());
        setClearButtonEnabled(indexOfSelectedItem(false) >= 0);
        Q_EMIT selectionChanged();
    } else {
        deselectListItems();
        selectListItem(row);
    }
}

void ViewListView::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Delete:
    case Qt::Key_Backspace:
        clear();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        const int last = indexOfSelectedItem(true);
        if (last >= 0)
            if (RAItem *item = identifierOfListItemAtIndex(last))
                RAItemController::sharedInstance()->playItem(item);
        return;
    }
    case Qt::Key_Down: {
        const int first = indexOfSelectedItem(false);
        deselectListItems();
        selectListItemAtIndex(first >= 0 ? first + 1 : 0);
        return;
    }
    case Qt::Key_Up: {
        const int last = indexOfSelectedItem(true);
        deselectListItems();
        selectListItemAtIndex(last >= 0 ? last - 1 : numberOfListItems() - 1);
        return;
    }
    default:
        QWidget::keyPressEvent(event);
    }
}

QList<QPair<QRect, bool>> ViewListView::stripesForRect(const QRect &rect)
{
    QList<QPair<QRect, bool>> stripes;
    bool background = true;
    for (int top = rect.top(); top <= rect.bottom(); top += rowHeight) {
        const int height = std::min(rowHeight, rect.bottom() + 1 - top);
        stripes.append({QRect(rect.left(), top, rect.width(), height), background});
        background = !background;
    }
    return stripes;
}

void ViewListView::paintEvent(QPaintEvent *event)
{
    if (!m_viewItemArray.isEmpty())
        return;
    QPainter painter(this);
    // Counted from the list's top, so a partial repaint continues the stripes already shown.
    for (const auto &[stripe, background] : stripesForRect(rect())) {
        const QRect dirty = stripe.intersected(event->rect());
        if (!dirty.isEmpty())
            painter.fillRect(dirty, background ? m_backgroundColor : QColor(Qt::white));
    }
}
