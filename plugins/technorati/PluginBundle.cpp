#include "PluginBundle.h"

#include <QDir>
#include <QFileInfo>

#include <dlfcn.h>

namespace {
// Any object inside this library tells dladdr which file was loaded.
const char libraryAnchor = 0;
} // namespace

namespace PluginBundle {

QString bundlePath()
{
    Dl_info info{};
    if (dladdr(&libraryAnchor, &info) == 0 || info.dli_fname == nullptr)
        return {};
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
}

QString pathForResource(const QString &name, const QString &type)
{
    const QString bundle = bundlePath();
    if (bundle.isEmpty())
        return {};
    const QString path = bundle + QStringLiteral("/Resources/") + name + QLatin1Char('.') + type;
    return QFileInfo(path).isFile() ? QDir::cleanPath(path) : QString();
}

} // namespace PluginBundle
