// The row of a torrent item in the real downloads window, against the scripted engine: its stop button
// pauses, resume restarts, the tool tip is the torrent's detail, and once complete the play button
// offers the content.
#include "DownloadsWindow.h"
#include "FakeTorrentEngine.h"
#include "RAImageButton.h"
#include "RAItem.h"
#include "RAItemController.h"
#include "RAProgressIndicator.h"
#include "RASettings.h"
#include "TestSupport.h"
#include "ViewListItem.h"
#include "ViewListView.h"

#include <QFileInfo>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

TEST(TorrentRowTest, StopPausesResumeRestartsTheToolTipIsTheDetailAndPlayOffersTheContent)
{
    QTemporaryDir folder;
    QTemporaryDir sources;
    ASSERT_TRUE(folder.isValid() && sources.isValid());
    RASettings::setValue(QLatin1String(RASettings::downloadFolder), folder.path());
    RASettings::setValue(QLatin1String(RASettings::autoDownload), false);
    const QString torrent = folder.path() + QStringLiteral("/talk.ogg.torrent");
    QString error;
    ASSERT_TRUE(makeTestTorrent(sources.path() + QStringLiteral("/talk.ogg"), 65536, torrent,
                                QStringLiteral("http://127.0.0.1:6969/announce"), &error))
        << error.toStdString();

    FakeTorrentEngine engine;
    RATorrentEngine::install(&engine);
    RAItemController *controller = RAItemController::sharedInstance();
    auto window = std::make_unique<DownloadsWindow>();
    window->awakeFromNib();
    controller->setListView(window->listView());
    controller->setWindow(window.get());
    window->resize(460, 300);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    controller->openTorrentEngine();

    // Its .torrent lies complete in the folder already: opened and started at intake.
    controller->addItem({{QStringLiteral("url"), QStringLiteral("http://127.0.0.1:9/talk.ogg.torrent")},
                         {QStringLiteral("itemID"), QStringLiteral("talk")},
                         {QStringLiteral("length"), QFileInfo(torrent).size()}});
    ASSERT_EQ(controller->items().size(), 1);
    RAItem *item = controller->items().first();
    ViewListItem *row = window->listView()->listItemAtIndex(0);
    rivo::TorrentStatus *stat = engine.script(QStringLiteral("talk.ogg"));
    ASSERT_NE(stat, nullptr);
    stat->status = rivo::STATE_DOWNLOADING;
    stat->progress = 0.5f;
    stat->peersTotal = 2;
    stat->peersGettingFromUs = 2;
    item->updateTorrent();

    RAImageButton *button = row->stopResumeButton();
    EXPECT_FALSE(row->progressBar()->isHidden());
    EXPECT_FALSE(button->isHidden());
    EXPECT_EQ(button->image(), QStringLiteral("dlStop"));
    EXPECT_EQ(row->statusField()->text(), QStringLiteral("32.0Kb of 64.0Kb (2 peers)"));
    EXPECT_EQ(row->toolTip(), item->detail());
    EXPECT_TRUE(row->toolTip().startsWith(QLatin1String("Address: 127.0.0.1:6969\n")));

    engine.calls.clear();
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(engine.calls, QStringList{QStringLiteral("torrentStop talk.ogg")});
    EXPECT_EQ(button->image(), QStringLiteral("dlResume"));
    item->updateTorrent();
    EXPECT_EQ(row->statusField()->text(), QStringLiteral("Paused"));
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(engine.calls,
              (QStringList{QStringLiteral("torrentStop talk.ogg"), QStringLiteral("torrentStart talk.ogg")}));
    EXPECT_EQ(button->image(), QStringLiteral("dlStop"));

    // Complete: the bar and the stop button give way to the size line and the play button.
    ASSERT_TRUE(testsupport::writeFile(folder.path() + QStringLiteral("/talk.ogg"), QByteArray(65536, 'o')));
    stat->status = rivo::STATE_SEEDING;
    stat->progress = 1.0f;
    item->updateTorrent();
    EXPECT_TRUE(row->progressBar()->isHidden());
    EXPECT_TRUE(button->isHidden());
    EXPECT_FALSE(row->playButtonView()->isHidden());
    EXPECT_TRUE(row->subtitleField()->text().startsWith(QLatin1String("64.0Kb ")));
    EXPECT_EQ(row->statusField()->text(), QString(QStringLiteral("Seeding to 2 peers (") + QChar(0x21E1) +
                                                  QStringLiteral("0Kb/s, 0Kb uploaded)")));
    QSignalSpy played(controller, &RAItemController::playRequested);
    QTest::mouseClick(row->playButtonView(), Qt::LeftButton);
    EXPECT_EQ(played.count(), 1);
    EXPECT_EQ(item->playableFile(), folder.path() + QStringLiteral("/talk.ogg"));

    controller->cleanUp();
    window.reset();
    RATorrentEngine::install(nullptr);
    EXPECT_EQ(engine.violations, QStringList());
    EXPECT_EQ(engine.openTorrents(), 0);
}

} // namespace
