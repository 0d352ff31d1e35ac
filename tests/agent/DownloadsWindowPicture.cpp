// Not a test: draws the downloads window with items in their usual states (downloading, stopped,
// finished, failed) into a PNG, for the README and for a person to look at.
//   agent_downloads_window_picture OUT.png
// Runs with the offscreen platform in a temporary home; every transfer stays on loopback.
#include "DownloadsWindow.h"
#include "RAItem.h"
#include "RAItemController.h"
#include "RAScrollView.h"
#include "RASettings.h"
#include "TestSupport.h"
#include "ViewListView.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>

namespace {

QVariantMap handOver(const QString &url, const QString &itemID, const QString &permalink, qint64 length,
                     bool action)
{
    return {{QStringLiteral("url"), url},
            {QStringLiteral("itemID"), itemID},
            {QStringLiteral("permalink"), permalink},
            {QStringLiteral("length"), QString::number(length)},
            {QStringLiteral("action"), action}};
}

// The desktop's answer to "which application opens this", so the size lines name one.
void writeDesktopEntry(const QString &home, const QString &id, const QString &name,
                       const QStringList &mimeTypes)
{
    const QString applications = home + QStringLiteral("/.local/share/applications");
    QDir().mkpath(applications);
    testsupport::writeFile(
        applications + QLatin1Char('/') + id,
        QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=true %U\nMimeType=%2;\n")
            .arg(name, mimeTypes.join(QLatin1Char(';')))
            .toUtf8());
    QFile list(home + QStringLiteral("/.config/mimeapps.list"));
    const bool fresh = !list.exists();
    list.open(QIODevice::Append);
    if (fresh)
        list.write("[Default Applications]\n");
    for (const QString &type : mimeTypes)
        list.write((type + QLatin1Char('=') + id + QLatin1Char('\n')).toUtf8());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
        return 2;
    }
    testsupport::TempHome home;
    home.applyToThisProcess();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // No session bus: nothing here may reach the desktop of whoever runs this.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent");
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("rivo"));
    QApplication::setApplicationName(QStringLiteral("rivoAgent"));
    // The offscreen platform knows no icon theme of the desktop; take the one installed.
    QIcon::setThemeSearchPaths(
        {QStringLiteral("/usr/share/icons"), QStringLiteral("/usr/local/share/icons")});
    QIcon::setThemeName(QStringLiteral("Adwaita"));

    const QString downloads = home.home() + QStringLiteral("/Downloads");
    QDir().mkpath(downloads);
    RASettings::setValue(QLatin1String(RASettings::downloadFolder), downloads);
    RASettings::setValue(QLatin1String(RASettings::autoDownload), false);
    writeDesktopEntry(home.home(), QStringLiteral("music.desktop"), QStringLiteral("Music"),
                      {QStringLiteral("audio/mpeg"), QStringLiteral("audio/ogg")});
    writeDesktopEntry(home.home(), QStringLiteral("papers.desktop"), QStringLiteral("Document Viewer"),
                      {QStringLiteral("application/pdf")});

    // A server that takes the request and never answers keeps one download running for the picture;
    // a port nobody listens on makes a real failure.
    QTcpServer silent;
    silent.listen(QHostAddress::LocalHost, 0);
    QList<QTcpSocket *> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *socket = silent.nextPendingConnection())
            held.append(socket);
    });
    const quint16 refused = testsupport::freeLoopbackPort();
    const QString running = QStringLiteral("http://127.0.0.1:%1/").arg(silent.serverPort());
    const QString nowhere = QStringLiteral("http://127.0.0.1:%1/").arg(refused);

    const qint64 finishedSize = 48'600'000;
    QFile finished(downloads + QStringLiteral("/small-things-that-matter-ep42.mp3"));
    finished.open(QIODevice::WriteOnly);
    finished.resize(finishedSize);
    finished.close();
    const qint64 paperSize = 2'340'000;
    QFile paper(downloads + QStringLiteral("/a-field-guide-to-feeds.pdf"));
    paper.open(QIODevice::WriteOnly);
    paper.resize(paperSize);
    paper.close();

    DownloadsWindow window;
    window.awakeFromNib();
    RAItemController *controller = RAItemController::sharedInstance();
    controller->setListView(window.listView());
    controller->setWindow(&window);
    window.bindCount();

    const QString site = QStringLiteral("https://podcasts.example.org/");
    controller->addItem(handOver(running + QStringLiteral("conference-keynote-2026.mp4"), QStringLiteral("1"),
                                 site + QStringLiteral("keynote"), 312'000'000, true));
    controller->addItem(handOver(running + QStringLiteral("field-recordings-vol3.ogg"), QStringLiteral("2"),
                                 site + QStringLiteral("field-recordings"), 86'000'000, false));
    // Stopped by the user: it keeps where it stands and waits for the resume button.
    controller->items().at(1)->setResumeData(QJsonObject{{QStringLiteral("stopped"), true}});
    controller->addItem(handOver(running + QStringLiteral("small-things-that-matter-ep42.mp3"),
                                 QStringLiteral("3"), site + QStringLiteral("ep42"), finishedSize, false));
    controller->addItem(handOver(running + QStringLiteral("a-field-guide-to-feeds.pdf"), QStringLiteral("4"),
                                 site + QStringLiteral("guide"), paperSize, false));
    controller->addItem(handOver(nowhere + QStringLiteral("interview-raw-audio.wav"), QStringLiteral("5"),
                                 site + QStringLiteral("interview"), 120'000'000, true));

    const QList<RAItem *> items = controller->items();
    // What a download shows part-way: its place in the file, its speed and the time left.
    items.at(0)->setProgress(62.0f);
    items.at(0)->setStatus(RAItem::progressText(193'400'000, 312'000'000, 1'250'000, 95));
    items.at(0)->setDetail(QStringLiteral("From podcasts.example.org"));
    // A download the user stopped: where it stands, waiting for the resume button.
    items.at(1)->setProgress(35.0f);
    items.at(1)->setStatus(RAItem::progressText(30'100'000, 86'000'000, 0, 0));

    window.resize(480, 200);
    window.show();
    testsupport::waitUntil([&] { return !items.at(4)->status().isEmpty(); }, 10000);
    testsupport::waitUntil([] { return false; }, 300);
    const int chrome = window.height() - window.scrollView()->height();
    window.resize(480, window.listView()->requiredHeight() + chrome);
    window.listView()->selectListItemAtIndex(2);
    testsupport::waitUntil([] { return false; }, 200);

    const QImage picture = window.grab().toImage();
    const bool saved = picture.save(QString::fromLocal8Bit(argv[1]));
    controller->setListView(nullptr);
    controller->setWindow(nullptr);
    controller->cleanUp();
    qDeleteAll(held);
    return saved ? 0 : 1;
}
