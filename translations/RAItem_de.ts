<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de" sourcelanguage="en">
  <context>
    <name>RAItem</name>
    <message>
      <source>Paused</source>
      <translation>Angehalten</translation>
    </message>
    <message>
      <source>Only web addresses (http, https) can be downloaded</source>
      <translation>Nur Webadressen (http, https) können geladen werden</translation>
    </message>
    <message>
      <source>directory contents</source>
      <translation>Ordnerinhalt</translation>
    </message>
    <message>
      <source>%@ document</source>
      <translation>%@-Dokument</translation>
    </message>
    <message>
      <source>Cannot resolve %@</source>
      <translation>%@ kann nicht aufgelöst werden</translation>
    </message>
    <message>
      <source>Download failed: %@</source>
      <translation>Download fehlgeschlagen: %@</translation>
    </message>
  </context>
</TS>
