// The player box of the downloads window: above the list, the movie view with its controller bar and
// a line of texts (current time, duration, file name with picture size). Playing a file resizes the
// window around the picture; hiding the box gives its height back. Files that cannot play are offered
// to the desktop's default application in a sheet.
//
// Main thread only. A child of the window it is built into; owns the movie that plays. The item
// controller reaches it through RAPlayerPanel and must be detached from it before it goes.
#pragma once

#include "RAPlayerPanel.h"

#include <QFrame>
#include <QRect>
#include <QSize>

#include <memory>

class QAction;
class QLabel;
class QMainWindow;
class QMessageBox;
class RAMovie;
class RAMovieView;

class RAPlayerBox : public QFrame, public RAPlayerPanel {
    Q_OBJECT
public:
    // The height of the line of texts under the movie view: the box's margin around the view.
    static constexpr int textsHeight = 22;

    // Builds the box into `window`, above everything in its central widget, hidden.
    explicit RAPlayerBox(QMainWindow *window);
    ~RAPlayerBox() override;

    bool isPlayerVisible() const override;
    bool isMovieLoaded() const override;
    bool isMovieRunning() const override;
    int movieNaturalWidth() const override;
    bool playFile(const QString &path) override;
    void stopMovie() override;
    void hideMovieView() override;
    void unloadMovie() override;
    void offerToOpen(const QString &path) override;

    // The answer of the unsupported-file sheet: the default button (1) opens `path` with the desktop's
    // default application; anything else does nothing.
    void sheetDidEnd(int returnCode, const QString &path);
    // Shows the movie's current time now.
    void setTimeDisplay();

    struct Frames {
        QRect window;
        int boxHeight = 0;
        int movieWidth = 0;
        int viewHeight = 0;
    };
    // Where the window, box and movie view go for a picture of `natural` size, in screen coordinates
    // with y growing upwards: `window` is the window's frame, `boxVisible` and `boxHeight` the box's
    // state now, `margin` the box's height beyond the movie view, `visible` the screen's usable area.
    // The window's top edge stays, its bottom stays 20 above the screen's, and it stays on screen.
    static Frames playerFrames(const QRect &window, bool boxVisible, int boxHeight, int margin,
                               const QSize &natural, int controllerHeight, const QRect &visible);

    RAMovie *movie() const { return m_movie.get(); }
    RAMovieView *movieView() const { return m_view; }
    QLabel *timeField() const { return m_timeField; }
    QLabel *durationField() const { return m_durationField; }
    QLabel *sizeField() const { return m_sizeField; }
    QAction *hidePlayerAction() const { return m_hideAction; }
    // The open unsupported-file sheet, or none.
    QMessageBox *sheet() const;

private:
    void installMovieIdleCallback();
    void removeMovieIdleCallback();
    void updateActions();

    QMainWindow *m_window;
    RAMovieView *m_view;
    QLabel *m_timeField;
    QLabel *m_durationField;
    QLabel *m_sizeField;
    QAction *m_hideAction;
    std::unique_ptr<RAMovie> m_movie;
    QSize m_naturalSize;
};
