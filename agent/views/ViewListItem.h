// One row of the downloads list, 50 units high: the item's file-type icon, its title as a link to the
// item's web page, a status line, a progress bar or a size line, and image buttons to stop or resume,
// play and reveal. The row keeps itself current: its texts and the visibility of its parts follow the
// item's properties and state notifications, its tool tip follows the item's detail text, and the
// buttons show rollover images and hint texts while the mouse rests on them.
//
// Main thread only. The row does not own its item (the item controller does) and notices when the item
// goes; it is owned by its list.
#pragma once

#include <QIcon>
#include <QPointer>
#include <QWidget>

#include "RAItem.h"

class QLabel;
class RAImageButton;
class RAProgressIndicator;
class IconView;
class TitleLabel;

class ViewListItem : public QWidget {
    Q_OBJECT
public:
    // `frame` is the row's place in the list; the list creates rows at (0, 0, its width, 50).
    ViewListItem(const QRect &frame, RAItem *item, QWidget *parent = nullptr);
    ~ViewListItem() override;

    RAItem *identifier() const { return m_item; }
    // The row's height for the list's size computation.
    int rowHeight() const { return m_height; }
    void setRowHeight(int height) { m_height = height; }
    bool isSelected() const { return m_selected; }
    void setSelected(bool selected);
    // The width the title needs plus room for the buttons; at least 240.
    qreal requiredWidth() const;

    // Installs the rollover areas of the three buttons; `location` is the mouse in the list's
    // coordinates.
    void addTrackingRectForLocation(const QPoint &location);
    void removeTrackingRectsFromView(QWidget *view);
    int stopTag() const { return m_stopTag; }
    int infoTag() const { return m_infoTag; }
    int playTag() const { return m_playTag; }
    // The mouse entered or left the tracking area `trackingNumber`.
    void mouseEntered(int trackingNumber);
    void mouseExited(int trackingNumber);

    void stopButton();
    void infoButton();
    void playButton();

    QLabel *statusField() const { return m_statusField; }
    QLabel *subtitleField() const { return m_subtitleField; }
    QLabel *titleField() const;
    QIcon icon() const;
    RAProgressIndicator *progressBar() const { return m_progressBar; }
    RAImageButton *stopResumeButton() const { return m_stopButton; }
    RAImageButton *playButtonView() const { return m_playButton; }
    RAImageButton *infoButtonView() const { return m_infoButton; }
    // The title's link, empty when it has none.
    QString titleLink() const;
    QString titleText() const;

    // What a selected row and the unselected rows are painted with.
    static QColor selectedControlColor(const QPalette &palette);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void addElements();
    void removeElements();
    void setState(RAItem *item);
    void updateTitle(RAItem *item);
    void setStopMode(bool stop);
    void bindStatus();
    void unbindStatus();
    void followProgress();
    void followDetail();
    void setIcon(const FileTypes::IconNames &names);
    RAImageButton *buttonForTag(int trackingNumber) const;

    QPointer<RAItem> m_item;
    int m_height = 50;
    bool m_selected = false;
    int m_stopTag = 0;
    int m_infoTag = 0;
    int m_playTag = 0;
    bool m_statusBound = false;
    QLabel *m_statusField = nullptr;
    QLabel *m_subtitleField = nullptr;
    TitleLabel *m_titleField = nullptr;
    RAProgressIndicator *m_progressBar = nullptr;
    RAImageButton *m_stopButton = nullptr;
    RAImageButton *m_infoButton = nullptr;
    RAImageButton *m_playButton = nullptr;
    IconView *m_iconView = nullptr;
    QList<QMetaObject::Connection> m_bindings;
};
