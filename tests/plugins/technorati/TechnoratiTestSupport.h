// Fixtures for the plug-in's tests: the built bundle, copies of it with parts changed, loading a bundle
// through QPluginLoader exactly as the feed reader does, and a capture of the log.
#pragma once

#include "RVPluginProtocol.h"

#include <QJsonObject>
#include <QObject>
#include <QPluginLoader>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace technoratitest {

// The bundle folder the build made (technoratiPlugin.rvplugin).
QString builtBundle();

// A copy of the built bundle in a temporary folder, for tests that break or remove its parts.
class BundleCopy {
public:
    BundleCopy();
    bool isValid() const { return !m_path.isEmpty(); }
    QString path() const { return m_path; }
    QString resource(const QString &fileName) const
    {
        return m_path + QStringLiteral("/Resources/") + fileName;
    }

private:
    QTemporaryDir m_dir;
    QString m_path;
};

// A bundle loaded as the feed reader loads it: its library through QPluginLoader, its principal
// class asked for instances.
class LoadedBundle {
public:
    explicit LoadedBundle(const QString &bundle);
    RVPluginFactory *factory() const { return m_factory; }
    QString errorString() const { return m_loader.errorString(); }
    QJsonObject metaData() const;

private:
    QPluginLoader m_loader;
    RVPluginFactory *m_factory = nullptr;
};

// An instance of the principal class, owned, with its protocol and its fields (the QObject's
// properties) at hand. Empty when the class gave no instance.
struct Instance {
    std::unique_ptr<QObject> object;
    RVPluginProtocol *plugin = nullptr;
    explicit operator bool() const { return plugin != nullptr; }
};
Instance newInstance(RVPluginFactory *factory);

// Collects what the process logs through Qt while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    QStringList lines() const;
};

} // namespace technoratitest
