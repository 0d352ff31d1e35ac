// The downloads list: one row per queued item, stacked from the top in queue order, inside a scroll
// view whose width the rows follow. It keeps the selection (single, toggled with Ctrl, ranged with
// Shift; Up and Down move it), keeps the clear button's enabled state in step with it, removes the
// selected rows on Delete or the clear button, and asks the item controller to remove or play items.
// An empty list paints the row stripes so the window never looks blank.
//
// Main thread only. Owns its rows (child widgets); does not own the items they show, the clear button
// or the scroll view it lives in.
#pragma once

#include "RAListView.h"

#include <QAbstractButton>
#include <QColor>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QRect>
#include <QWidget>

class QScrollArea;
class ViewListItem;

class ViewListView : public QWidget, public RAListView {
    Q_OBJECT
public:
    explicit ViewListView(QWidget *parent = nullptr);
    ~ViewListView() override;

    void setClearButton(QAbstractButton *button);
    QAbstractButton *clearButton() const { return m_clearButton; }
    QColor textColor() const { return m_textColor; }
    void setTextColor(const QColor &color);
    QColor backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(const QColor &color);
    bool isTrackingCursor() const { return m_trackingCursor; }

    // Rows.
    void addItemWithInfo(RAItem *item) override;
    void addListItem(ViewListItem *row);
    void removeListItem(ViewListItem *row);
    void removeListItemAtIndex(int index);
    void removeListItemWithIdentifier(RAItem *item) override;
    const QList<ViewListItem *> &viewItems() const { return m_viewItemArray; }
    int numberOfListItems() const override;
    // The row's index, or -1 when it is not one of this list's rows.
    int indexForListItem(const ViewListItem *row) const;
    ViewListItem *listItemAtIndex(int index) const;
    RAItem *identifierOfListItemAtIndex(int index) const override;
    // The first visible row under `point` (list coordinates), or none.
    ViewListItem *viewItemAtPoint(const QPoint &point) const;

    // Selection.
    int indexOfSelectedItem(bool fromEnd) const override;
    void selectListItem(ViewListItem *row);
    // An index out of range means row 0; the row is scrolled into view when it is not wholly visible.
    void selectListItemAtIndex(int index);
    void selectListItemFor(RAItem *item) override;
    void revealListItemFor(RAItem *item) override;
    void deselectListItems() override;
    void selectListItems() override;

    // Size and layout.
    int requiredHeight() const;
    qreal requiredWidth() const;
    void positionViews();
    void validateScrollers();
    // The part of the list the scroll view shows, in list coordinates.
    QRect documentVisibleRect() const;

    // The rows' rollover areas, installed only on the rows in view.
    void startCursorTracking();
    void stopCursorTracking();
    void resetCursorTracking();

    // Removes every selected row and hands their items to the item controller.
    void clear();

    // How an empty list paints `rect`: stripes 50 high from its top down, the background colour
    // first (true) and white (false) in turn, the last one cut at the bottom.
    static QList<QPair<QRect, bool>> stripesForRect(const QRect &rect);

Q_SIGNALS:
    void selectionChanged();

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void attachToScrollView();
    QScrollArea *scrollView() const { return m_scrollGuard ? m_scrollView : nullptr; }
    void didChangeBounds();
    void didChangeFrame();
    void followViewportWidth();
    void clickRow(ViewListItem *row, Qt::KeyboardModifiers modifiers, bool twice);
    void setClearButtonEnabled(bool enabled);
    int visibleWidth() const;

    QPointer<QAbstractButton> m_clearButton;
    QRect m_scrollRect;
    QColor m_textColor;
    QColor m_backgroundColor;
    bool m_trackingCursor = false;
    QList<ViewListItem *> m_viewItemArray;
    // Guarded as plain widgets: a scroll area being destroyed is no longer a QScrollArea.
    QPointer<QWidget> m_scrollGuard;
    QScrollArea *m_scrollView = nullptr;
    QPointer<QWidget> m_viewport;
    QMetaObject::Connection m_scrolled;
};
