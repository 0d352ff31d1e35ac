<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
  <context>
    <name>RAItemController</name>
    <message>
      <source>Downloads</source>
      <translation>Downloads</translation>
    </message>
    <message>
      <source>Clear</source>
      <translation>Clear</translation>
    </message>
    <message>
      <source>Remove the selected downloads from the list</source>
      <translation>Remove the selected downloads from the list</translation>
    </message>
    <message>
      <source>&amp;File</source>
      <translation>&amp;File</translation>
    </message>
    <message>
      <source>Close Window</source>
      <translation>Close Window</translation>
    </message>
    <message>
      <source>&amp;Edit</source>
      <translation>&amp;Edit</translation>
    </message>
    <message>
      <source>Select All</source>
      <translation>Select All</translation>
    </message>
    <message>
      <source>Show Item in rivo</source>
      <translation>Show Item in rivo</translation>
    </message>
    <message>
      <source>&amp;Window</source>
      <translation>&amp;Window</translation>
    </message>
    <message>
      <source>Zoom</source>
      <translation>Zoom</translation>
    </message>
    <message>
      <source>Hide Player</source>
      <translation>Hide Player</translation>
    </message>
    <message>
      <source>Unsupported Filetype</source>
      <translation>Unsupported Filetype</translation>
    </message>
    <message>
      <source>This is not a movie or sound file. Do you want to open the file using the Finder's default application?</source>
      <translation>This is not a movie or sound file. Do you want to open the file using the default application?</translation>
    </message>
    <message>
      <source>Yes</source>
      <translation>Yes</translation>
    </message>
    <message>
      <source>No</source>
      <translation>No</translation>
    </message>
    <message>
      <source>Add Address…</source>
      <translation>Add Address…</translation>
    </message>
    <message>
      <source>Open Torrent…</source>
      <translation>Open Torrent…</translation>
    </message>
    <message>
      <source>Add Address</source>
      <translation>Add Address</translation>
    </message>
    <message>
      <source>Web address of the file or .torrent to download:</source>
      <translation>Web address of the file or .torrent to download:</translation>
    </message>
    <message>
      <source>Open Torrent</source>
      <translation>Open Torrent</translation>
    </message>
    <message>
      <source>Torrent files (*.torrent)</source>
      <translation>Torrent files (*.torrent)</translation>
    </message>
    <message>
      <source>Cannot add the download</source>
      <translation>Cannot add the download</translation>
    </message>
    <message>
      <source>Downloads paused on a metered connection</source>
      <translation>Downloads paused on a metered connection</translation>
    </message>
    <message>
      <source>Seeding paused on battery</source>
      <translation>Seeding paused on battery</translation>
    </message>
    <message>
      <source>Metered connection</source>
      <translation>Metered connection</translation>
    </message>
    <message>
      <source>The network is metered. Download “%1” anyway?</source>
      <translation>The network is metered. Download “%1” anyway?</translation>
    </message>
  </context>
</TS>
