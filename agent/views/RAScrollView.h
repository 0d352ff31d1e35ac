// The scroll view around the downloads list and its white content view. A click on the empty area
// below the rows reaches the scroll view and clears the list's selection.
//
// Main thread only. The scroll view owns its content view and the list inside it (Qt parents).
#pragma once

#include <QScrollArea>
#include <QWidget>

// The content view: white wherever the list does not cover it, with the list at its top.
class RAClipView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *event) override;
};

class RAScrollView : public QScrollArea {
    Q_OBJECT
public:
    explicit RAScrollView(QWidget *parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent *event) override;
};
