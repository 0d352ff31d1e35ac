<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
  <context>
    <name>NumToStringTransformer</name>
    <message>
      <source>0 downloads</source>
      <translation>0 downloads</translation>
    </message>
    <message>
      <source>1 download</source>
      <translation>1 download</translation>
    </message>
    <message>
      <source>%d downloads</source>
      <translation>%d downloads</translation>
    </message>
  </context>
</TS>
