// What the item controller asks of the player in the downloads window, so the core never links a
// widget: the box above the list with its movie view, controller bar and time texts. The views
// implement it; the controller decides what plays and keeps `itemInPlay`.
//
// Main thread only. The controller does not own the panel; whoever does detaches it (sets none) before
// destroying it.
#pragma once

#include <QString>

class RAPlayerPanel {
public:
    // Whether the box above the list shows.
    virtual bool isPlayerVisible() const = 0;
    virtual bool isMovieLoaded() const = 0;
    // Whether the loaded movie runs (its rate is not 0); false while paused or stopped.
    virtual bool isMovieRunning() const = 0;
    // The loaded movie's picture width (0 for sound or without a movie).
    virtual int movieNaturalWidth() const = 0;
    // Loads the file, resizes the window around its picture, shows the box and starts playing. False
    // when the file would not load; the box then stays as it was.
    virtual bool playFile(const QString &path) = 0;
    // Stops the loaded movie (it stays loaded) and its time updates.
    virtual void stopMovie() = 0;
    // Hides the box when it shows and gives its height back to the window.
    virtual void hideMovieView() = 0;
    virtual void unloadMovie() = 0;
    // Asks, as a sheet on the window, whether the desktop's default application should open `path`,
    // and opens it on "Yes".
    virtual void offerToOpen(const QString &path) = 0;

protected:
    ~RAPlayerPanel() = default;
};
