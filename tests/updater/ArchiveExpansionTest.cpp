// Expansion of the downloaded archive: a well-formed bundle comes out whole with its modes; hostile
// archives install nothing and write nothing outside the folder they are expanded in. And the detached
// signature that guards the archive, checked against keys and signatures made by the openssl tool.
#include "ArchiveExpansion.h"
#include "ArchiveSignature.h"
#include "TestSupport.h"
#include "UpdaterTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using updatertest::ZipEntry;

namespace {

class ArchiveExpansionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir().mkpath(work()));
        ASSERT_TRUE(QDir().mkpath(outside()));
    }
    QString work() const { return root.filePath(QStringLiteral("work")); }
    QString outside() const { return root.filePath(QStringLiteral("outside")); }
    QString archive() const { return work() + QStringLiteral("/rivo.zip"); }

    QTemporaryDir root;
};

TEST_F(ArchiveExpansionTest, ExpandsTheBundleWithItsModesAndReportsEveryChunk)
{
    QList<ZipEntry> entries = updatertest::bundleEntries("2.0");
    // Large enough for several chunks, and not compressible, so the archive is several chunks long.
    QByteArray noise(200000, 0);
    for (int i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 7919) ^ (i >> 3));
    entries.append({QStringLiteral("rivo.app/Contents/Resources/noise"), ZipEntry::File, noise, 04777, {}});
    entries.append({QStringLiteral("rivo.app/Contents/Current"), ZipEntry::SymbolicLink, {}, 0777, QStringLiteral("MacOS")});
    ASSERT_TRUE(updatertest::writeZip(archive(), entries));

    QList<qint64> reports;
    QString error;
    ASSERT_TRUE(ArchiveExpansion::expandArchive(
        archive(), work(), [&reports](qint64 bytesRead) { reports.append(bytesRead); }, &error))
        << error.toStdString();

    const QString bundle = work() + QStringLiteral("/rivo.app");
    EXPECT_EQ(updatertest::bundleVersion(bundle), QByteArray("2.0"));
    const QFileInfo executable(bundle + QStringLiteral("/Contents/MacOS/rivo"));
    EXPECT_TRUE(executable.isExecutable());
    EXPECT_EQ(testsupport::readFile(executable.filePath()), testsupport::readFile(updatertest::fakeRivoPath()));
    EXPECT_EQ(testsupport::readFile(bundle + QStringLiteral("/Contents/Resources/noise")), noise);
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(bundle + QStringLiteral("/Contents/Resources/noise")).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u) << "set-id bits and group/other write access are dropped";
    EXPECT_EQ(QFileInfo(bundle + QStringLiteral("/Contents/Current")).symLinkTarget(),
              QFileInfo(bundle + QStringLiteral("/Contents/MacOS")).absoluteFilePath());

    ASSERT_GE(reports.size(), 3);
    for (qsizetype i = 1; i < reports.size(); ++i)
        EXPECT_GT(reports[i], reports[i - 1]);
    EXPECT_GE(reports.last(), QFileInfo(archive()).size());
}

TEST_F(ArchiveExpansionTest, HostileArchivesInstallNothingAndWriteNothingOutside)
{
    const QByteArray zeros(3 * 1024 * 1024, 0);
    struct Case {
        const char *name;
        QList<ZipEntry> hostile;
        ArchiveExpansion::Limits limits;
        const char *why; // part of the refusal's text
    };
    const QString absoluteTarget = outside() + QStringLiteral("/absolute");
    const QList<Case> cases = {
        {"dot-dot entry", {{QStringLiteral("rivo.app/../../outside/evil"), ZipEntry::File, "x", 0644, {}}}, {}, "outside rivo.app"},
        {"dot-dot at the start", {{QStringLiteral("../outside/evil"), ZipEntry::File, "x", 0644, {}}}, {}, "outside rivo.app"},
        {"absolute path", {{absoluteTarget, ZipEntry::File, "x", 0644, {}}}, {}, "outside rivo.app"},
        {"symbolic link out, then a file through it",
         {{QStringLiteral("rivo.app/Contents/escape"), ZipEntry::SymbolicLink, {}, 0777, QStringLiteral("../../../outside")},
          {QStringLiteral("rivo.app/Contents/escape/evil"), ZipEntry::File, "x", 0644, {}}},
         {}, "Symbolic link leading out"},
        {"symbolic link to an absolute path",
         {{QStringLiteral("rivo.app/Contents/escape"), ZipEntry::SymbolicLink, {}, 0777, outside()}},
         {}, "Symbolic link leading out"},
        {"entry outside rivo.app", {{QStringLiteral("evil.txt"), ZipEntry::File, "x", 0644, {}}}, {}, "outside rivo.app"},
        {"neighbouring bundle", {{QStringLiteral("rivo.app.evil/x"), ZipEntry::File, "x", 0644, {}}}, {}, "outside rivo.app"},
        {"rivo.app itself a link",
         {{QStringLiteral("rivo.app"), ZipEntry::SymbolicLink, {}, 0777, QStringLiteral("rivo.app")}},
         {}, "Symbolic link leading out"},
        {"zip bomb", {{QStringLiteral("rivo.app/Contents/bomb"), ZipEntry::File, zeros, 0644, {}}}, {1024 * 1024, 1000}, "expands to more than"},
        {"zip bomb whose headers hide its size",
         {{QStringLiteral("rivo.app/Contents/bomb"), ZipEntry::File, zeros, 0644, {}, true}}, {1024 * 1024, 1000},
         "expands to more than"},
        {"too many entries", {}, {ArchiveExpansion::maximumExpandedSize, 3}, "more than 3 entries"},
    };
    const QString workingFolder = QDir::currentPath();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QList<ZipEntry> entries = updatertest::bundleEntries("2.0");
        if (QLatin1String(c.name) == QLatin1String("rivo.app itself a link"))
            entries.clear();
        entries.append(c.hostile);
        ASSERT_TRUE(updatertest::writeZip(archive(), entries));

        QString error;
        EXPECT_FALSE(ArchiveExpansion::expandArchive(archive(), work(), {}, &error, c.limits));
        EXPECT_TRUE(error.contains(QLatin1String(c.why))) << error.toStdString();
        EXPECT_EQ(updatertest::treeOf(work()), QStringList{QStringLiteral("rivo.zip")});
        EXPECT_EQ(updatertest::treeOf(outside()), QStringList{});
        EXPECT_FALSE(QFileInfo::exists(absoluteTarget));
        EXPECT_EQ(QDir::currentPath(), workingFolder);
    }
    EXPECT_EQ(updatertest::treeOf(root.path()),
              (QStringList{QStringLiteral("outside"), QStringLiteral("work"), QStringLiteral("work/rivo.zip")}));
}

TEST_F(ArchiveExpansionTest, AnythingButAZipArchiveIsRefused)
{
    for (const QByteArray &bytes : {QByteArray(), QByteArray("not an archive at all"), QByteArray("PK\x03\x04 truncated")}) {
        SCOPED_TRACE(bytes.toStdString());
        ASSERT_TRUE(testsupport::writeFile(archive(), bytes));
        EXPECT_FALSE(ArchiveExpansion::expandArchive(archive(), work(), {}));
        EXPECT_EQ(updatertest::treeOf(work()), QStringList{QStringLiteral("rivo.zip")});
    }
    EXPECT_FALSE(ArchiveExpansion::expandArchive(work() + QStringLiteral("/missing.zip"), work(), {}));
}

class ArchiveSignatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        for (const char *name : {"key", "other"}) {
            const QString key = path(name) + QStringLiteral(".pem");
            ASSERT_EQ(updatertest::runTool(QStringLiteral("openssl"),
                                           {QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("ed25519"),
                                            QStringLiteral("-out"), key}),
                      0);
            ASSERT_EQ(updatertest::runTool(QStringLiteral("openssl"),
                                           {QStringLiteral("pkey"), QStringLiteral("-in"), key, QStringLiteral("-pubout"),
                                            QStringLiteral("-out"), path(name) + QStringLiteral(".pub")}),
                      0);
        }
        ASSERT_TRUE(testsupport::writeFile(path("rivo.zip"), QByteArray(100000, 'z') + "the archive"));
        ASSERT_TRUE(testsupport::writeFile(path("tampered.zip"), QByteArray(100000, 'z') + "the archivE"));
        // Large enough that a check of only its beginning would miss a change at the end.
        QByteArray large(3 * 1024 * 1024, 'L');
        ASSERT_TRUE(testsupport::writeFile(path("large.zip"), large));
        large[large.size() - 1] = 'M';
        ASSERT_TRUE(testsupport::writeFile(path("large-tampered.zip"), large));
        ASSERT_TRUE(testsupport::writeFile(path("first-MiB.zip"), large.left(1024 * 1024)));
        sign("key.pem", "large.zip", "large.zip.sig");
        sign("key.pem", "first-MiB.zip", "first-MiB.sig");
        sign("key.pem", "rivo.zip", "rivo.zip.sig");
        sign("other.pem", "rivo.zip", "other.sig");
    }
    QString path(const char *name) const { return dir.filePath(QLatin1String(name)); }
    void sign(const char *key, const char *file, const char *signature)
    {
        ASSERT_EQ(updatertest::runTool(QStringLiteral("openssl"),
                                       {QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-rawin"),
                                        QStringLiteral("-inkey"), path(key), QStringLiteral("-in"), path(file),
                                        QStringLiteral("-out"), path(signature)}),
                  0);
    }
    QString publicKey(const char *name) const { return QString::fromLatin1(testsupport::readFile(path(name))); }
    // The same key as its 32 raw bytes in base64 (the end of the DER form).
    QString rawPublicKey() const
    {
        QByteArray der;
        updatertest::runTool(QStringLiteral("openssl"),
                             {QStringLiteral("pkey"), QStringLiteral("-pubin"), QStringLiteral("-in"), path("key.pub"),
                              QStringLiteral("-outform"), QStringLiteral("DER")},
                             {}, QProcessEnvironment::systemEnvironment(), &der);
        return QString::fromLatin1(der.right(32).toBase64());
    }
    // The lines between "-----BEGIN PUBLIC KEY-----" and "-----END PUBLIC KEY-----".
    QString pemBody(const char *name) const
    {
        QStringList lines = publicKey(name).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        lines.removeIf([](const QString &line) { return line.startsWith(QLatin1String("-----")); });
        return lines.join(QLatin1Char('\n'));
    }

    QTemporaryDir dir;
};

TEST_F(ArchiveSignatureTest, OnlyTheRightSignatureOfTheRightArchiveVerifies)
{
    struct Case {
        const char *name;
        const char *archive;
        const char *signature;
        QString key;
        const char *refusal; // part of the error; none: it verifies
    };
    const char *notAKey = "is not an Ed25519 public key";
    const char *noMatch = "does not verify";
    ASSERT_TRUE(testsupport::writeFile(path("short.sig"), testsupport::readFile(path("rivo.zip.sig")).left(63)));
    const Case cases[] = {
        {"good signature, PEM key", "rivo.zip", "rivo.zip.sig", publicKey("key.pub"), nullptr},
        {"good signature, raw key", "rivo.zip", "rivo.zip.sig", rawPublicKey(), nullptr},
        {"good signature, the PEM key's base64 body", "rivo.zip", "rivo.zip.sig", pemBody("key.pub"), nullptr},
        {"good signature, the base64 body wrapped", "rivo.zip", "rivo.zip.sig",
         pemBody("key.pub").insert(20, QStringLiteral("\n  ")), nullptr},
        {"the base64 body of another key", "rivo.zip", "rivo.zip.sig", pemBody("other.pub"), noMatch},
        {"the base64 body with bytes after it", "rivo.zip", "rivo.zip.sig",
         QString::fromLatin1((QByteArray::fromBase64(pemBody("key.pub").toLatin1()) + "x").toBase64()), notAKey},
        {"the private key's base64 body", "rivo.zip", "rivo.zip.sig", pemBody("key.pem"), notAKey},
        {"good signature of a 3 MiB archive", "large.zip", "large.zip.sig", publicKey("key.pub"), nullptr},
        {"a 3 MiB archive with its last byte changed", "large-tampered.zip", "large.zip.sig", publicKey("key.pub"),
         noMatch},
        {"a 3 MiB archive and the signature of its first MiB", "large.zip", "first-MiB.sig", publicKey("key.pub"),
         noMatch},
        {"tampered archive", "tampered.zip", "rivo.zip.sig", publicKey("key.pub"), noMatch},
        {"signed by another key", "rivo.zip", "other.sig", publicKey("key.pub"), noMatch},
        {"missing signature", "rivo.zip", "absent.sig", publicKey("key.pub"), "Cannot read the signature"},
        {"truncated signature", "rivo.zip", "short.sig", publicKey("key.pub"), "is 63 bytes long, not 64"},
        {"private key given as the key", "rivo.zip", "rivo.zip.sig", publicKey("key.pem"), notAKey},
        {"garbage key", "rivo.zip", "rivo.zip.sig", QStringLiteral("not a key"), notAKey},
        {"missing archive", "absent.zip", "rivo.zip.sig", publicKey("key.pub"), "Cannot read the archive"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_EQ(ArchiveSignature::verifyDetachedSignature(path(c.archive), path(c.signature), c.key, &error),
                  c.refusal == nullptr);
        if (c.refusal) {
            EXPECT_TRUE(error.contains(QLatin1String(c.refusal))) << error.toStdString();
        }
        EXPECT_EQ(ArchiveSignature::isPublicKey(c.key), c.refusal != notAKey);
    }
}

} // namespace
