#include "MediaProbe.h"

#include <QFileInfo>
#include <QMimeDatabase>
#include <QUrl>

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <memory>
#include <mutex>

namespace {

bool initGStreamer()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        GError *error = nullptr;
        ready = gst_init_check(nullptr, nullptr, &error);
        if (error)
            g_error_free(error);
    });
    return ready;
}

template <typename T> struct GObjectDeleter {
    void operator()(T *object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct StreamListDeleter {
    void operator()(GList *list) const { gst_discoverer_stream_info_list_free(list); }
};

// Containers that hold sound or pictures without saying so in their MIME type's top-level name.
bool isMediaContainer(const QString &mime)
{
    static const char *const containers[] = {"application/ogg",        "application/x-ogg",
                                             "application/x-matroska", "application/vnd.rn-realmedia",
                                             "application/mxf",        "application/x-flash-video"};
    for (const char *name : containers)
        if (mime == QLatin1String(name))
            return true;
    return false;
}

} // namespace

namespace MediaProbe {

Info probe(const QString &path)
{
    Info info;
    const QFileInfo file(path);
    if (!file.isFile() || !initGStreamer())
        return info;
    GError *error = nullptr;
    GObjectPtr<GstDiscoverer> discoverer(gst_discoverer_new(GST_MSECOND * probeTimeoutMs, &error));
    if (error)
        g_error_free(error);
    if (!discoverer)
        return info;
    const QByteArray uri = QUrl::fromLocalFile(file.absoluteFilePath()).toEncoded();
    error = nullptr;
    GObjectPtr<GstDiscovererInfo> found(
        gst_discoverer_discover_uri(discoverer.get(), uri.constData(), &error));
    if (error)
        g_error_free(error);
    if (!found || gst_discoverer_info_get_result(found.get()) != GST_DISCOVERER_OK)
        return info;

    const std::unique_ptr<GList, StreamListDeleter> audio(gst_discoverer_info_get_audio_streams(found.get()));
    const std::unique_ptr<GList, StreamListDeleter> video(gst_discoverer_info_get_video_streams(found.get()));
    for (GList *entry = video.get(); entry; entry = entry->next) {
        auto *stream = static_cast<GstDiscovererVideoInfo *>(entry->data);
        // A still picture (cover art inside a sound file) is no movie.
        if (gst_discoverer_video_info_is_image(stream))
            continue;
        info.naturalSize = QSize(static_cast<int>(gst_discoverer_video_info_get_width(stream)),
                                 static_cast<int>(gst_discoverer_video_info_get_height(stream)));
        break;
    }
    if (!audio && info.naturalSize.isEmpty())
        return info;
    info.opened = true;
    const GstClockTime duration = gst_discoverer_info_get_duration(found.get());
    if (GST_CLOCK_TIME_IS_VALID(duration))
        info.duration = static_cast<double>(duration) / GST_SECOND;
    return info;
}

MediaType mediaType(const QString &path)
{
    const Info info = probe(path);
    if (!info.opened)
        return NotMedia;
    return info.naturalSize.width() > 0 ? Movie : Sound;
}

bool isMediaFileType(const QString &extension)
{
    if (extension.isEmpty())
        return false;
    static const QMimeDatabase database;
    const QList<QMimeType> types = database.mimeTypesForFileName(QStringLiteral("x.") + extension.toLower());
    for (const QMimeType &type : types) {
        const QString name = type.name();
        if (name.startsWith(QLatin1String("audio/")) || name.startsWith(QLatin1String("video/")) ||
            isMediaContainer(name))
            return true;
        for (const QString &parent : type.allAncestors())
            if (parent.startsWith(QLatin1String("audio/")) || parent.startsWith(QLatin1String("video/")))
                return true;
    }
    return false;
}

} // namespace MediaProbe
