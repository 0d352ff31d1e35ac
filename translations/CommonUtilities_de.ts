<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de" sourcelanguage="en">
  <context>
    <name>CommonUtilities</name>
    <message>
      <source>Can't find Caches folder</source>
      <translation>Der Ordner für Zwischenspeicher wurde nicht gefunden</translation>
    </message>
    <message>
      <source>Can't find Application Support folder</source>
      <translation>Der Ordner für Programmdaten wurde nicht gefunden</translation>
    </message>
    <message>
      <source>Alert</source>
      <translation>Hinweis</translation>
    </message>
    <message>
      <source>Quit</source>
      <translation>Beenden</translation>
    </message>
    <message>
      <source>Today</source>
      <translation>heute</translation>
    </message>
    <message>
      <source>Yesterday</source>
      <translation>gestern</translation>
    </message>
    <message>
      <source>Tomorrow</source>
      <translation>morgen</translation>
    </message>
  </context>
</TS>
