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
    <message>
      <source>Not a valid torrent file</source>
      <translation>Not a valid torrent file</translation>
    </message>
    <message>
      <source>This torrent is already open</source>
      <translation>This torrent is already open</translation>
    </message>
    <message>
      <source>Not enough memory to open this torrent</source>
      <translation>Not enough memory to open this torrent</translation>
    </message>
    <message>
      <source>The torrent could not be opened</source>
      <translation>The torrent could not be opened</translation>
    </message>
    <message>
      <source>The torrent engine is not running</source>
      <translation>The torrent engine is not running</translation>
    </message>
    <message>
      <source>Seeding</source>
      <translation>Seeding</translation>
    </message>
    <message>
      <source>Checking torrent...</source>
      <translation>Checking torrent...</translation>
    </message>
    <message>
      <source>0 peers</source>
      <translation>0 peers</translation>
    </message>
    <message>
      <source>Error: %@</source>
      <translation>Error: %@</translation>
    </message>
    <message>
      <source>Address: %s:%d
</source>
      <translation>Address: %s:%d
</translation>
    </message>
    <message>
      <source>Announce: %@
</source>
      <translation>Announce: %@
</translation>
    </message>
    <message>
      <source>Size: %@
</source>
      <translation>Size: %@
</translation>
    </message>
    <message>
      <source>Pieces: %d</source>
      <translation>Pieces: %d</translation>
    </message>
    <message>
      <source>Seeding to %d peer%s</source>
      <translation>Seeding to %d peer%s</translation>
    </message>
    <message>
      <source>%d peer%s</source>
      <translation>%d peer%s</translation>
    </message>
    <message>
      <source>%d of %d peer%s</source>
      <translation>%d of %d peer%s</translation>
    </message>
    <message>
      <source>Waiting for a free download slot</source>
      <translation>Waiting for a free download slot</translation>
    </message>
    <message>
      <source>The resume data does not describe a transfer</source>
      <translation>The resume data does not describe a transfer</translation>
    </message>
    <message>
      <source>Cannot open %1: %2</source>
      <translation>Cannot open %1: %2</translation>
    </message>
    <message>
      <source>The server sent another part of the file than asked for</source>
      <translation>The server sent another part of the file than asked for</translation>
    </message>
    <message>
      <source>Cannot write %1: %2</source>
      <translation>Cannot write %1: %2</translation>
    </message>
    <message>
      <source>The server answered %1 %2</source>
      <translation>The server answered %1 %2</translation>
    </message>
    <message>
      <source>No data for %1 seconds</source>
      <translation>No data for %1 seconds</translation>
    </message>
    <message>
      <source>The connection closed after %1 of %2 bytes</source>
      <translation>The connection closed after %1 of %2 bytes</translation>
    </message>
    <message>
      <source>Cannot move %1 to %2</source>
      <translation>Cannot move %1 to %2</translation>
    </message>
    <message>
      <source>Retrying in %1: %2</source>
      <translation>Retrying in %1: %2</translation>
    </message>
    <message>
      <source>1 second</source>
      <translation>1 second</translation>
    </message>
    <message>
      <source>%1 seconds</source>
      <translation>%1 seconds</translation>
    </message>
    <message>
      <source>1 minute</source>
      <translation>1 minute</translation>
    </message>
    <message>
      <source>%1 minutes</source>
      <translation>%1 minutes</translation>
    </message>
    <message>
      <source>1 hour</source>
      <translation>1 hour</translation>
    </message>
    <message>
      <source>%1 hours</source>
      <translation>%1 hours</translation>
    </message>
    <message>
      <source>Paused on a metered connection</source>
      <translation>Paused on a metered connection</translation>
    </message>
    <message>
      <source>Seeding paused on battery</source>
      <translation>Seeding paused on battery</translation>
    </message>
  </context>
</TS>
