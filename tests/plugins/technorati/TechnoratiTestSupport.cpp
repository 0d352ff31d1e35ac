/*
 * Gives tests a plug-in bundle to load, either the built one or a private copy, turns its root
 * object into plug-in instances and records Qt's log. A test loads a bundle folder, takes the
 * factory and passes it to newInstance; a failed load travels on as null and ends as an empty
 * Instance. The log list and the previous handler are shared by the process, so one capture may
 * live at a time.
 */
#include "TechnoratiTestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <mutex>

namespace technoratitest {

namespace {

bool copyFolder(const QString &from, const QString &to)
{
    if (!QDir().mkpath(to))
        return false;
    // A folder is listed before its contents, so its target exists by the time QFile::copy needs
    // it.
    QDirIterator it(from, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(source);
        const bool copied = it.fileInfo().isDir() ? QDir().mkpath(target) : QFile::copy(source, target);
        if (!copied)
            return false;
    }
    return true;
}

std::mutex logMutex;
QStringList logLines;
QtMessageHandler previousHandler = nullptr;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        // Qt calls the handler on whichever thread logs; the lock ends before the message is
        // passed on.
        const std::lock_guard<std::mutex> lock(logMutex);
        logLines.append(message);
    }
    if (previousHandler)
        previousHandler(type, context, message);
}

} // namespace

QString builtBundle()
{
    return QStringLiteral(TECHNORATI_BUNDLE);
}

BundleCopy::BundleCopy()
{
    const QString path = m_dir.path() + QStringLiteral("/technoratiPlugin.rvplugin");
    // A partial copy leaves m_path empty, which is what isValid() tests.
    if (m_dir.isValid() && copyFolder(builtBundle(), path))
        m_path = path;
}

LoadedBundle::LoadedBundle(const QString &bundle) : m_loader(bundle + QStringLiteral("/technoratiPlugin.so"))
{
    m_factory = qobject_cast<RVPluginFactory *>(m_loader.instance());
}

QJsonObject LoadedBundle::metaData() const
{
    return m_loader.metaData().value(QLatin1String("MetaData")).toObject();
}

Instance newInstance(RVPluginFactory *factory)
{
    Instance instance;
    if (!factory)
        return instance;
    instance.object.reset(factory->newInstance());
    instance.plugin = qobject_cast<RVPluginProtocol *>(instance.object.get());
    return instance;
}

LogCapture::LogCapture()
{
    const std::lock_guard<std::mutex> lock(logMutex);
    logLines.clear();
    previousHandler = qInstallMessageHandler(collect);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previousHandler);
}

QStringList LogCapture::lines() const
{
    const std::lock_guard<std::mutex> lock(logMutex);
    return logLines;
}

} // namespace technoratitest
