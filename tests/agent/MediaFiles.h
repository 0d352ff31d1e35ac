// Real media made for a test with GStreamer's gst-launch-1.0: Ogg/Vorbis and WAV sounds, WebM movies
// of known picture sizes, and a PDF, all in one temporary folder.
#pragma once

#include "DownloadFolderTest.h"
#include "RAItem.h"
#include "RAItemController.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

class MediaFiles {
public:
    // Makes every file; a failing GTest assertion (and false) when GStreamer cannot.
    bool make()
    {
        if (!m_dir.isValid())
            return false;
        const auto movie = [](int width, int height, int frames) {
            return QStringLiteral(
                       "videotestsrc pattern=smpte num-buffers=%3 ! "
                       "video/x-raw,width=%1,height=%2,framerate=25/1 ! vp8enc deadline=1 ! webmmux")
                .arg(width)
                .arg(height)
                .arg(frames);
        };
        const struct {
            const char *name;
            QString pipeline;
        } files[] = {
            {"tone.ogg", QStringLiteral("audiotestsrc num-buffers=100 ! audioconvert ! vorbisenc ! oggmux")},
            {"tone.wav", QStringLiteral("audiotestsrc num-buffers=100 ! audioconvert ! wavenc")},
            {"clip.webm", movie(320, 240, 50)},
            {"wide.webm", movie(640, 272, 50)},
            {"narrow.webm", movie(300, 200, 25)},
        };
        for (const auto &file : files) {
            QStringList arguments = QProcess::splitCommand(file.pipeline);
            arguments.prepend(QStringLiteral("-q"));
            arguments << QStringLiteral("!") << QStringLiteral("filesink")
                      << QStringLiteral("location=") + path(QLatin1String(file.name));
            QProcess launch;
            launch.setProcessChannelMode(QProcess::MergedChannels);
            launch.start(QStringLiteral("gst-launch-1.0"), arguments);
            const bool finished = launch.waitForFinished(30000);
            if (!finished)
                launch.kill();
            EXPECT_TRUE(finished && launch.exitCode() == 0 &&
                        QFile(path(QLatin1String(file.name))).size() > 0)
                << file.name << ": " << launch.readAll().toStdString();
            if (!finished || launch.exitCode() != 0)
                return false;
        }
        QFile pdf(path(QStringLiteral("doc.pdf")));
        return pdf.open(QIODevice::WriteOnly) &&
               pdf.write("%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                         "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n"
                         "trailer << /Root 1 0 R >>\n%%EOF\n") > 0;
    }

    QString path(const QString &name) const { return m_dir.path() + QLatin1Char('/') + name; }
    QString folder() const { return m_dir.path(); }

    // A copy of the media file `name` at `to`.
    bool copy(const QString &name, const QString &to) const { return QFile::copy(path(name), to); }

    // A finished download of the media file `name` in the controller's queue, saved as `savedAs` in the
    // download folder `folder`, as the hand-over of an enclosure that already lies complete there makes it.
    RAItem *queueFinished(const QString &name, const QString &folder,
                          const QString &savedAs = QString()) const
    {
        const QString local = savedAs.isEmpty() ? name : savedAs;
        const QString url = QStringLiteral("http://127.0.0.1:9/") + local;
        EXPECT_TRUE(copy(name, folder + QLatin1Char('/') + local));
        RAItemController *controller = RAItemController::sharedInstance();
        controller->addItem(
            {{QStringLiteral("url"), url},
             {QStringLiteral("itemID"), local},
             {QStringLiteral("length"), QFileInfo(folder + QLatin1Char('/') + local).size()}});
        RAItem *item = controller->findItemForURL(url);
        EXPECT_TRUE(item && item->wasDownloaded()) << local.toStdString();
        return item;
    }

private:
    QTemporaryDir m_dir;
};

// A test with the media made once for its whole suite and a download folder of its own.
class MediaTest : public DownloadFolderTest {
protected:
    static void SetUpTestSuite()
    {
        media = std::make_unique<MediaFiles>();
        ASSERT_TRUE(media->make());
    }
    static void TearDownTestSuite() { media.reset(); }

    // A finished download of the media file `name` in the queue (see MediaFiles::queueFinished).
    RAItem *finishedItem(const QString &name, const QString &savedAs = QString())
    {
        return media->queueFinished(name, m_folder.path(), savedAs);
    }

    static inline std::unique_ptr<MediaFiles> media;
};
