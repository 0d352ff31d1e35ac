// Helpers of the updater's tests: zip archives written with libarchive (any entry name, links
// included, so hostile archives can be made), bundles holding the feed reader's stand-in, and small
// questions about folders and files.
#pragma once

#include <QByteArray>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <ostream>

// Readable values in the failure messages of the updater's tests.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace updatertest {

struct ZipEntry {
    enum Kind { File, Folder, SymbolicLink };
    QString path;
    Kind kind = File;
    QByteArray data;
    int mode = 0644;
    QString target;
    // Streamed, its sizes only after its data, and the archive without the central directory that
    // would tell them beforehand: only counting what comes out tells how big it is.
    bool hideSize = false;
};

bool writeZip(const QString &path, const QList<ZipEntry> &entries);

// The entries of a well-formed "rivo.app": the stand-in as Contents/MacOS/rivo (mode 755) and
// Contents/version holding `version`.
QList<ZipEntry> bundleEntries(const QByteArray &version);

// The same bundle as a folder at `bundlePath`.
bool makeBundle(const QString &bundlePath, const QByteArray &version);

// The first line of the bundle's Contents/version, or "".
QByteArray bundleVersion(const QString &bundlePath);

// The feed reader's stand-in (tests/updater/FakeRivo.cpp).
QString fakeRivoPath();

// Every path below `folder`, relative to it, sorted.
QStringList treeOf(const QString &folder);

// Runs `program` to its end (at most 30 s) with `input` on its standard input; its exit code, or -1.
int runTool(const QString &program, const QStringList &arguments, const QByteArray &input = {},
            const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
            QByteArray *output = nullptr);

// Writes the updater's settings file of the current home with these keys.
void writeUpdaterSettings(const QList<std::pair<QString, QString>> &values);

} // namespace updatertest
