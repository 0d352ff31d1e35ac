// The player's movie: one loaded file on Qt Multimedia (QMediaPlayer with its audio output and a video
// sink), with the handful of operations the player panel asks of it, and the view that shows its
// pictures above our own controller bar (play/pause, position, volume).
//
// Main thread only. RAMovie owns its player, audio output and sink; RAMovieView owns its widgets and
// shows whichever movie it is given, which it does not own.
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

class QAudioOutput;
class QMediaPlayer;
class QSlider;
class QToolButton;
class QVideoFrame;
class QVideoSink;

class RAMovie : public QObject {
    Q_OBJECT
public:
    // Loads `path` (the player opens it in the background; the probe has already said it can).
    explicit RAMovie(const QString &path, QObject *parent = nullptr);
    ~RAMovie() override;

    // "HH:MM:SS" of a time in seconds, truncated to whole seconds; hours take more digits as needed.
    static QString timeAsString(double seconds);

    // The movie runs (its rate is not 0).
    bool isPlaying() const;
    // Seconds.
    double currentPlayTime() const;
    double duration() const;
    bool currentTimeEqualsDuration() const;
    // Moves to `milliseconds`.
    void setTime(qint64 milliseconds);
    QString movieFilePath() const { return m_path; }
    // The last "/"-separated component of the path.
    QString movieFileName() const;
    // The picture shown now; a null image before the first one (and always for sound).
    QImage posterImage() const { return m_frame; }

    void play();
    void pause();
    void stop();
    QMediaPlayer *player() const { return m_player; }
    QAudioOutput *audioOutput() const { return m_audio; }

Q_SIGNALS:
    // The periodic report while the movie is loaded: its position moved (the idle callback).
    void idle();
    void frameChanged();
    void playingChanged();
    void durationChanged();

private:
    void takeFrame(const QVideoFrame &frame);

    QString m_path;
    QMediaPlayer *m_player;
    QAudioOutput *m_audio;
    QVideoSink *m_sink;
    QImage m_frame;
};

// The movie view: the picture (black around it, kept in proportion) over a controller bar of fixed
// height.
class RAMovieView : public QWidget {
    Q_OBJECT
public:
    static constexpr int controllerHeight = 26;

    explicit RAMovieView(QWidget *parent = nullptr);

    // Shows `movie` (none: nothing); the picture area takes `pictureHeight`.
    void setMovie(RAMovie *movie, int pictureHeight);
    RAMovie *movie() const { return m_movie; }
    QToolButton *playButton() const { return m_play; }
    QSlider *positionSlider() const { return m_position; }
    QSlider *volumeSlider() const { return m_volume; }
    QWidget *pictureArea() const { return m_picture; }
    // Follows the movie's position and state (its idle reports arrive through the panel).
    void updateControls();

private:
    void togglePlaying();

    QWidget *m_picture;
    QWidget *m_bar;
    QToolButton *m_play;
    QSlider *m_position;
    QSlider *m_volume;
    RAMovie *m_movie = nullptr;
};
