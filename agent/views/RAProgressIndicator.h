// The download progress bar: a quiet track with the filled part painted from the agent image
// "progressBar" (a one-unit column stretched across the filled width). It never animates.
//
// Main thread only. Owns the fill image, rendered again when the screen density changes.
#pragma once

#include <QPixmap>
#include <QProgressBar>

class RAProgressIndicator : public QProgressBar {
    Q_OBJECT
public:
    explicit RAProgressIndicator(QWidget *parent = nullptr);

    void startAnimation() {}
    void stopAnimation() {}
    void animate() {}

    // Where the fill goes in a bar of `size`: ten units high from the top, inset by one unit left and
    // right, as wide as `value` of `maximum`. Empty for a value of 0 or less.
    static QRectF fillRect(const QSize &size, double value, double maximum);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPixmap m_pImg;
};
