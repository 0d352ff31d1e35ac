<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de" sourcelanguage="en">
  <context>
    <name>ViewListItem</name>
    <message>
      <source>Stop downloading</source>
      <translation>Download anhalten</translation>
    </message>
    <message>
      <source>Start or resume downloading</source>
      <translation>Download starten oder fortsetzen</translation>
    </message>
    <message>
      <source>Show in Finder</source>
      <translation>Im Dateimanager anzeigen</translation>
    </message>
    <message>
      <source>Play or open file</source>
      <translation>Datei wiedergeben oder öffnen</translation>
    </message>
  </context>
</TS>
