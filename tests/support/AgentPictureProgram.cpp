#include "AgentPictureProgram.h"

#include <QIcon>

#include <cstdio>

namespace testsupport {

AgentPictureProgram::AgentPictureProgram(int &argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
        return;
    }
    m_picturePath = QString::fromLocal8Bit(argv[1]);
    // The platform as the caller chose it when that is an offscreen one (a larger screen, say); plain
    // offscreen otherwise.
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    m_home.applyToThisProcess();
    if (platform.startsWith("offscreen"))
        qputenv("QT_QPA_PLATFORM", platform);
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent");
    m_application = std::make_unique<QApplication>(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("rivo"));
    QApplication::setApplicationName(QStringLiteral("rivoAgent"));
    QIcon::setThemeSearchPaths(
        {QStringLiteral("/usr/share/icons"), QStringLiteral("/usr/local/share/icons")});
    QIcon::setThemeName(QStringLiteral("Adwaita"));
}

} // namespace testsupport
