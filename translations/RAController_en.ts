<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
  <context>
    <name>RAController</name>
    <message>
      <source>Show</source>
      <translation>Show</translation>
    </message>
    <message>
      <source>Download finished!</source>
      <translation>Download finished!</translation>
    </message>
    <message>
      <source>Show Downloads</source>
      <translation>Show Downloads</translation>
    </message>
    <message>
      <source>Preferences…</source>
      <translation>Preferences…</translation>
    </message>
    <message>
      <source>Quit</source>
      <translation>Quit</translation>
    </message>
  </context>
</TS>
