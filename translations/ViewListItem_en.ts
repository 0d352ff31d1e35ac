<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
  <context>
    <name>ViewListItem</name>
    <message>
      <source>Stop downloading</source>
      <translation>Stop downloading</translation>
    </message>
    <message>
      <source>Start or resume downloading</source>
      <translation>Start or resume downloading</translation>
    </message>
    <message>
      <source>Show in Finder</source>
      <translation>Show in File Manager</translation>
    </message>
    <message>
      <source>Play or open file</source>
      <translation>Play or open file</translation>
    </message>
  </context>
</TS>
