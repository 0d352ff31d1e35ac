// A borderless button that is only an image: the agent image `image`, or `alternateImage` while it is
// held down. Sized to its image. The tag tells modes apart (stop or resume).
//
// Main thread only.
#pragma once

#include <QAbstractButton>
#include <QString>

class RAImageButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit RAImageButton(QWidget *parent = nullptr);

    QString image() const { return m_image; }
    void setImage(const QString &name);
    QString alternateImage() const { return m_alternateImage; }
    void setAlternateImage(const QString &name);
    int tag() const { return m_tag; }
    void setTag(int tag) { m_tag = tag; }
    // Resizes the button to its image's natural size.
    void sizeToFit();

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_image;
    QString m_alternateImage;
    int m_tag = 0;
};
