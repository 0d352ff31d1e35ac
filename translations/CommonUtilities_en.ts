<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
  <context>
    <name>CommonUtilities</name>
    <message>
      <source>Can't find Caches folder</source>
      <translation>Can't find Caches folder</translation>
    </message>
    <message>
      <source>Can't find Application Support folder</source>
      <translation>Can't find Application Support folder</translation>
    </message>
    <message>
      <source>Alert</source>
      <translation>Alert</translation>
    </message>
    <message>
      <source>Quit</source>
      <translation>Quit</translation>
    </message>
    <message>
      <source>Today</source>
      <translation>Today</translation>
    </message>
    <message>
      <source>Yesterday</source>
      <translation>Yesterday</translation>
    </message>
    <message>
      <source>Tomorrow</source>
      <translation>Tomorrow</translation>
    </message>
  </context>
</TS>
