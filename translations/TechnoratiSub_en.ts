<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
  <context>
    <name>TechnoratiSub</name>
    <message>
      <source>Follow Technorati's search feeds: posts with given tags, posts linking to an address, a member's favourites, or a keyword search.</source>
      <translation>Follow Technorati's search feeds: posts with given tags, posts linking to an address, a member's favourites, or a keyword search.</translation>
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
      <translation>cats dogs</translation>
    </message>
    <message>
      <source>Separate tags with blanks.</source>
      <translation>Separate tags with blanks.</translation>
    </message>
    <message>
      <source>Posts must carry every tag</source>
      <translation>Posts must carry every tag</translation>
    </message>
    <message>
      <source>Links</source>
      <translation>Links</translation>
    </message>
    <message>
      <source>Posts linking to:</source>
      <translation>Posts linking to:</translation>
    </message>
    <message>
      <source>www.example.org/a-page</source>
      <translation>www.example.org/a-page</translation>
    </message>
    <message>
      <source>Posts that link to this address, most recent first.</source>
      <translation>Posts that link to this address, most recent first.</translation>
    </message>
    <message>
      <source>Favourites</source>
      <translation>Favourites</translation>
    </message>
    <message>
      <source>User name:</source>
      <translation>User name:</translation>
    </message>
    <message>
      <source>a Technorati member</source>
      <translation>a Technorati member</translation>
    </message>
    <message>
      <source>The posts this member marked as favourites.</source>
      <translation>The posts this member marked as favourites.</translation>
    </message>
    <message>
      <source>Keywords</source>
      <translation>Keywords</translation>
    </message>
    <message>
      <source>All of these words:</source>
      <translation>All of these words:</translation>
    </message>
    <message>
      <source>space separated</source>
      <translation>space separated</translation>
    </message>
    <message>
      <source>This exact phrase:</source>
      <translation>This exact phrase:</translation>
    </message>
    <message>
      <source>Any of these words:</source>
      <translation>Any of these words:</translation>
    </message>
    <message>
      <source>None of these words:</source>
      <translation>None of these words:</translation>
    </message>
    <message>
      <source>Sets up and manages Technorati subscriptions.</source>
      <translation>Sets up and manages Technorati subscriptions.</translation>
    </message>
    <message>
      <source>Technorati: %1</source>
      <translation>Technorati: %1</translation>
    </message>
    <message>
      <source>A Technorati feed for tags: %1</source>
      <translation>A Technorati feed for tags: %1</translation>
    </message>
    <message>
      <source>A Technorati feed for url: %1</source>
      <translation>A Technorati feed for url: %1</translation>
    </message>
    <message>
      <source>%1's Technorati faves</source>
      <translation>%1's Technorati faves</translation>
    </message>
    <message>
      <source>A Technorati feed for %1's faves</source>
      <translation>A Technorati feed for %1's faves</translation>
    </message>
    <message>
      <source>A Technorati feed for keywords: %1</source>
      <translation>A Technorati feed for keywords: %1</translation>
    </message>
  </context>
</TS>
