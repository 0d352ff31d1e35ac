<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de" sourcelanguage="en">
  <context>
    <name>TechnoratiSub</name>
    <message>
      <source>Follow Technorati's search feeds: posts with given tags, posts linking to an address, a member's favourites, or a keyword search.</source>
      <translation>Technoratis Suchfeeds folgen: Beiträge mit bestimmten Tags, Beiträge mit Links auf eine Adresse, die Favoriten eines Mitglieds oder eine Stichwortsuche.</translation>
    </message>
    <message>
      <source>Tags</source>
      <translation>Tags</translation>
    </message>
    <message>
      <source>Tags:</source>
      <translation>Tags:</translation>
    </message>
    <message>
      <source>cats dogs</source>
      <translation>katzen hunde</translation>
    </message>
    <message>
      <source>Separate tags with blanks.</source>
      <translation>Tags durch Leerzeichen trennen.</translation>
    </message>
    <message>
      <source>Posts must carry every tag</source>
      <translation>Beiträge müssen jedes Tag tragen</translation>
    </message>
    <message>
      <source>Links</source>
      <translation>Links</translation>
    </message>
    <message>
      <source>Posts linking to:</source>
      <translation>Beiträge mit Links auf:</translation>
    </message>
    <message>
      <source>www.example.org/a-page</source>
      <translation>www.example.org/eine-seite</translation>
    </message>
    <message>
      <source>Posts that link to this address, most recent first.</source>
      <translation>Beiträge, die auf diese Adresse verweisen, die neuesten zuerst.</translation>
    </message>
    <message>
      <source>Favourites</source>
      <translation>Favoriten</translation>
    </message>
    <message>
      <source>User name:</source>
      <translation>Benutzername:</translation>
    </message>
    <message>
      <source>a Technorati member</source>
      <translation>ein Technorati-Mitglied</translation>
    </message>
    <message>
      <source>The posts this member marked as favourites.</source>
      <translation>Die Beiträge, die dieses Mitglied als Favoriten markiert hat.</translation>
    </message>
    <message>
      <source>Keywords</source>
      <translation>Stichwörter</translation>
    </message>
    <message>
      <source>All of these words:</source>
      <translation>Alle diese Wörter:</translation>
    </message>
    <message>
      <source>space separated</source>
      <translation>durch Leerzeichen getrennt</translation>
    </message>
    <message>
      <source>This exact phrase:</source>
      <translation>Genau diese Wortgruppe:</translation>
    </message>
    <message>
      <source>Any of these words:</source>
      <translation>Eines dieser Wörter:</translation>
    </message>
    <message>
      <source>None of these words:</source>
      <translation>Keines dieser Wörter:</translation>
    </message>
    <message>
      <source>Sets up and manages Technorati subscriptions.</source>
      <translation>Richtet Technorati-Abonnements ein und verwaltet sie.</translation>
    </message>
    <message>
      <source>Technorati: %1</source>
      <translation>Technorati: %1</translation>
    </message>
    <message>
      <source>A Technorati feed for tags: %1</source>
      <translation>Ein Technorati-Feed für die Tags: %1</translation>
    </message>
    <message>
      <source>A Technorati feed for url: %1</source>
      <translation>Ein Technorati-Feed für die Adresse: %1</translation>
    </message>
    <message>
      <source>%1's Technorati faves</source>
      <translation>Technorati-Favoriten von %1</translation>
    </message>
    <message>
      <source>A Technorati feed for %1's faves</source>
      <translation>Ein Technorati-Feed für die Favoriten von %1</translation>
    </message>
    <message>
      <source>A Technorati feed for keywords: %1</source>
      <translation>Ein Technorati-Feed für die Stichwörter: %1</translation>
    </message>
  </context>
</TS>
