// Per-user folders of the rivo family and address escaping.
//
// Main thread only. The folder functions create what is missing; when the user has no home folder at
// all they show the critical alert ("Alert", the message, "Quit") and terminate the application.
#pragma once

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace rivo {

// Path of `name` inside the user's cache folder ($XDG_CACHE_HOME, default ~/.cache), created when
// nothing stands there. A plain file standing at the path is left alone.
QString cacheFolder(const QString &name);

// Path of the "rivo" folder inside the user's data folder ($XDG_DATA_HOME, default ~/.local/share),
// created when missing.
QString applicationSupportFolder();

// Afterwards a directory stands at `path`: anything else there is removed first.
void verifyDirectory(const QString &path);

// Path of `name` inside applicationSupportFolder(), made a directory by verifyDirectory().
QString applicationSupportSubFolder(const QString &name);

// Percent-escapes `text` in UTF-8 (every character RFC 2396 does not allow in a URL), leaving the
// characters of `leave` untouched, and parses the result as an absolute URL. None when it does not parse.
std::optional<QUrl> escapedURL(const QString &text, const QString &leave);

// What happens when no folder location can be found: by default the critical alert followed by the
// termination of the application (a message on standard error until a presenter is set, see below). Tests
// replace it to observe the message, which is the untranslated English text; when a replacement returns,
// the folder function answers an empty path. An empty handler restores the default.
using FolderFailureHandler = std::function<void(const QString &message)>;
void setFolderFailureHandler(FolderFailureHandler handler);

// Who shows the default handler's alert (title "Alert", the message, one button "Quit", all translated)
// before the application ends. This library links no widgets, so by default the alert goes to standard
// error; common/widgets/FolderAlertPanel.h installs the critical alert panel. A presenter answers false
// when it could not show the alert (no QApplication), which sends it to standard error as well.
using FolderAlertPresenter =
    std::function<bool(const QString &title, const QString &message, const QString &button)>;
void setFolderAlertPresenter(FolderAlertPresenter presenter);

} // namespace rivo
