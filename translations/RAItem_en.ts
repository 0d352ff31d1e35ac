<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
  <context>
    <name>RAItem</name>
    <message>
      <source>Paused</source>
      <translation>Paused</translation>
    </message>
    <message>
      <source>Only web addresses (http, https) can be downloaded</source>
      <translation>Only web addresses (http, https) can be downloaded</translation>
    </message>
    <message>
      <source>directory contents</source>
      <translation>directory contents</translation>
    </message>
    <message>
      <source>%@ document</source>
      <translation>%@ document</translation>
    </message>
    <message>
      <source>Cannot resolve %@</source>
      <translation>Cannot resolve %@</translation>
    </message>
    <message>
      <source>Download failed: %@</source>
      <translation>Download failed: %@</translation>
    </message>
  </context>
</TS>
