// Adding from the downloads window, offscreen: File > Add Address… with a loopback server behind the
// address, File > Open Torrent… and drops of .torrent files and addresses, all through the real item
// controller and its intake, against the scripted torrent engine.
#include "DownloadsWindow.h"
#include "FakeTorrentEngine.h"
#include "RAItem.h"
#include "RAItemController.h"
#include "RASettings.h"
#include "TestSupport.h"
#include "ViewListView.h"

#include <QAction>
#include <QDir>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QAbstractButton>
#include <QMessageBox>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <utility>

using testsupport::readFile;
using testsupport::waitUntil;

namespace {

class DownloadsWindowAddTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid() && sources.isValid());
        RASettings::setValue(QLatin1String(RASettings::downloadFolder), folder.path());
        // Nothing starts by itself: what runs, runs because the window asked for it.
        RASettings::setValue(QLatin1String(RASettings::autoDownload), false);
        RATorrentEngine::install(&engine);
        controller = RAItemController::sharedInstance();
        window = std::make_unique<DownloadsWindow>();
        window->awakeFromNib();
        controller->setListView(window->listView());
        controller->setWindow(window.get());
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        controller->openTorrentEngine();
    }
    void TearDown() override
    {
        controller->cleanUp();
        window.reset();
        RATorrentEngine::install(nullptr);
        EXPECT_EQ(engine.violations, QStringList());
        EXPECT_EQ(engine.openTorrents(), 0);
    }
    QString torrentIn(const QTemporaryDir &dir, const QString &name, int bytes = 65536)
    {
        const QString torrent = dir.path() + QLatin1Char('/') + name + QStringLiteral(".torrent");
        QString error;
        EXPECT_TRUE(makeTestTorrent(sources.path() + QLatin1Char('/') + name, bytes, torrent,
                                    QStringLiteral("http://127.0.0.1:6969/announce"), &error))
            << error.toStdString();
        return torrent;
    }
    void drop(QMimeData *data)
    {
        // As a drag arrives: it enters, and drops only where the enter was taken.
        QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window.get(), &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent event(QPointF(20, 20), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window.get(), &event);
    }

    QTemporaryDir folder;
    QTemporaryDir sources;
    QTemporaryDir elsewhere;
    FakeTorrentEngine engine;
    RAItemController *controller = nullptr;
    std::unique_ptr<DownloadsWindow> window;
};

TEST_F(DownloadsWindowAddTest, AnAddressFromTheMenuDownloadsAsAnExplicitRequest)
{
    const QByteArray body(3000, 'm');
    testsupport::FaultServer server([&](const QByteArray &, int) {
        return "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\nConnection: close\r\n\r\n" + body;
    });
    ASSERT_TRUE(server.listen());
    const QString url = server.url(QStringLiteral("/episode.mp3"));

    window->addAddressAction()->trigger();
    QInputDialog *dialog = window->addressDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->setTextValue(QStringLiteral("  ") + url + QStringLiteral("\n"));
    dialog->accept();
    ASSERT_EQ(controller->items().size(), 1);
    RAItem *item = controller->items().first();
    EXPECT_EQ(item->fileURL(), url);
    ASSERT_TRUE(waitUntil([&] { return item->wasDownloaded(); }, 20000)) << item->status().toStdString();
    EXPECT_EQ(readFile(folder.path() + QStringLiteral("/episode.mp3")), body);
    EXPECT_TRUE(controller->cache().contains(url));

    // The same address again is the queued item, not a second one.
    EXPECT_TRUE(window->addAddress(url));
    EXPECT_EQ(controller->items().size(), 1);

    // Only web addresses with a host: the window says so and queues nothing.
    for (const char *text : {"ftp://example.org/a.mp3", "file:///etc/passwd", "http://", "not an address", ""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(window->addAddress(QLatin1String(text)));
        EXPECT_EQ(window->lastRefusal(), QStringLiteral("Only web addresses (http, https) can be downloaded"));
    }
    EXPECT_EQ(controller->items().size(), 1);
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(DownloadsWindowAddTest, ALocalTorrentIsCopiedIntoTheDownloadFolderAndOpened)
{
    const QString original = torrentIn(elsewhere, QStringLiteral("talk.ogg"));
    const QByteArray metainfo = readFile(original);

    window->openTorrentAction()->trigger();
    QFileDialog *dialog = window->torrentDialog();
    ASSERT_NE(dialog, nullptr);
    // The dialog would hand over what the user picked; its signal carries the same list.
    Q_EMIT dialog->filesSelected({original});
    dialog->reject();

    ASSERT_EQ(controller->items().size(), 1);
    RAItem *item = controller->items().first();
    const QString copy = folder.path() + QStringLiteral("/talk.ogg.torrent");
    EXPECT_EQ(item->torrentPath(), copy);
    EXPECT_EQ(readFile(copy), metainfo);
    EXPECT_EQ(readFile(original), metainfo);
    ASSERT_TRUE(item->torrentInfo().has_value());
    EXPECT_EQ(item->torrentInfo()->value(QStringLiteral("Paused")).toString(), QStringLiteral("NO"));
    EXPECT_NE(item->fHandle, nullptr);
    EXPECT_TRUE(engine.calls.contains(QStringLiteral("torrentStart talk.ogg"))) << engine.calls.join(", ").toStdString();

    // Opened again: the queued item is selected, nothing is copied twice.
    EXPECT_TRUE(window->openTorrentFile(original));
    EXPECT_EQ(controller->items().size(), 1);
    EXPECT_EQ(QDir(folder.path()).entryList({QStringLiteral("*.torrent")}, QDir::Files).size(), 1);

    // Another torrent of the same name gets a name of its own instead of replacing the first.
    QTemporaryDir third;
    const QString other = torrentIn(third, QStringLiteral("talk.ogg"), 40000);
    EXPECT_TRUE(window->openTorrentFile(other));
    ASSERT_EQ(controller->items().size(), 2);
    EXPECT_EQ(controller->items().at(1)->torrentPath(), folder.path() + QStringLiteral("/talk.ogg1.torrent"));
    EXPECT_EQ(readFile(copy), metainfo);

    // The queue keeps them as torrent items whose .torrent is in place.
    controller->saveItems();
    const QByteArray queue = readFile(RAItemController::queueFilePath());
    EXPECT_TRUE(queue.contains("talk.ogg1.torrent")) << queue.constData();
}

TEST_F(DownloadsWindowAddTest, FilesThatAreNoTorrentAreRefused)
{
    const QString notTorrent = elsewhere.path() + QStringLiteral("/notes.txt");
    ASSERT_TRUE(testsupport::writeFile(notTorrent, "d4:infoe"));
    const QString missing = elsewhere.path() + QStringLiteral("/gone.torrent");
    const QString bigTorrent = elsewhere.path() + QStringLiteral("/big.torrent");
    {
        QFile big(bigTorrent);
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        ASSERT_TRUE(big.resize(RAItemController::largestLocalTorrent + 1));
    }
    for (const QString &path : {notTorrent, missing, bigTorrent, elsewhere.path()}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_FALSE(window->openTorrentFile(path));
        EXPECT_EQ(window->lastRefusal(), QStringLiteral("Not a valid torrent file"));
    }
    EXPECT_TRUE(controller->items().isEmpty());
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::Files).isEmpty());
}

TEST_F(DownloadsWindowAddTest, DropsOfTorrentFilesAndAddressesAreAdded)
{
    const QString original = torrentIn(elsewhere, QStringLiteral("show.ogg"));
    testsupport::SilentServer server;
    ASSERT_TRUE(server.start());

    auto links = std::make_unique<QMimeData>();
    links->setUrls({QUrl::fromLocalFile(original), QUrl(server.url(QStringLiteral("a.mp3"))),
                    QUrl(QStringLiteral("ftp://example.org/skipped.mp3"))});
    EXPECT_TRUE(DownloadsWindow::canTakeDrop(links.get()));
    drop(links.get());
    ASSERT_EQ(controller->items().size(), 2);
    EXPECT_EQ(controller->items().at(0)->torrentPath(), folder.path() + QStringLiteral("/show.ogg.torrent"));
    EXPECT_EQ(controller->items().at(1)->fileURL(), server.url(QStringLiteral("a.mp3")));
    // An explicit request runs although downloads do not start by themselves.
    EXPECT_TRUE(controller->items().at(1)->isDownloading());

    // Text, one address a line, as a browser's address bar drags it; lines that are no address are left.
    auto text = std::make_unique<QMimeData>();
    text->setText(server.url(QStringLiteral("b.mp3")) + QStringLiteral("\nsome words\n") +
                  server.url(QStringLiteral("c.mp3")) + QStringLiteral("\n"));
    drop(text.get());
    ASSERT_EQ(controller->items().size(), 4);
    EXPECT_EQ(controller->items().at(3)->fileURL(), server.url(QStringLiteral("c.mp3")));

    QMimeData nothing;
    nothing.setText(QStringLiteral("just words"));
    EXPECT_FALSE(DownloadsWindow::canTakeDrop(&nothing));
}

TEST_F(DownloadsWindowAddTest, TheMeteredQuestionAnswersWithTheButtonPressed)
{
    for (const auto &[button, expected] : {std::pair{QMessageBox::Yes, true}, std::pair{QMessageBox::No, false}}) {
        std::optional<bool> answer;
        window->askAboutMeteredDownload(QStringLiteral("show.mp3"), [&](bool yes) { answer = yes; });
        QMessageBox *box = window->meteredQuestion();
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->text().contains(QStringLiteral("show.mp3")));
        EXPECT_FALSE(answer.has_value());
        box->button(button)->click();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, expected);
    }
}

} // namespace
