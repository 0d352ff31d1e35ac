<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
  <context>
    <name>RAPrefController</name>
    <message>
      <source>rivoAgent Preferences</source>
      <translation>rivoAgent Preferences</translation>
    </message>
    <message>
      <source>Downloads</source>
      <translation>Downloads</translation>
    </message>
    <message>
      <source>Save downloads in:</source>
      <translation>Save downloads in:</translation>
    </message>
    <message>
      <source>The folder new downloads are saved in</source>
      <translation>The folder new downloads are saved in</translation>
    </message>
    <message>
      <source>Simultaneous downloads:</source>
      <translation>Simultaneous downloads:</translation>
    </message>
    <message>
      <source>How many downloads run at the same time; the others wait in the list</source>
      <translation>How many downloads run at the same time; the others wait in the list</translation>
    </message>
    <message>
      <source>Download new enclosures automatically</source>
      <translation>Download new enclosures automatically</translation>
    </message>
    <message>
      <source>Play downloads when they finish</source>
      <translation>Play downloads when they finish</translation>
    </message>
    <message>
      <source>Turn the tray icon while downloading</source>
      <translation>Turn the tray icon while downloading</translation>
    </message>
    <message>
      <source>Media Library</source>
      <translation>Media Library</translation>
    </message>
    <message>
      <source>Add finished downloads to the media library</source>
      <translation>Add finished downloads to the media library</translation>
    </message>
    <message>
      <source>Audio files only</source>
      <translation>Audio files only</translation>
    </message>
    <message>
      <source>Add to playlist:</source>
      <translation>Add to playlist:</translation>
    </message>
    <message>
      <source>Set genre:</source>
      <translation>Set genre:</translation>
    </message>
    <message>
      <source>BitTorrent</source>
      <translation>BitTorrent</translation>
    </message>
    <message>
      <source>Listening port:</source>
      <translation>Listening port:</translation>
    </message>
    <message>
      <source>The port other peers connect to (1-65535)</source>
      <translation>The port other peers connect to (1-65535)</translation>
    </message>
    <message>
      <source>Map the port on the router</source>
      <translation>Map the port on the router</translation>
    </message>
    <message>
      <source>Off</source>
      <translation>Off</translation>
    </message>
    <message>
      <source>Port mapping by NAT-PMP and UPnP</source>
      <translation>Port mapping by NAT-PMP and UPnP</translation>
    </message>
    <message>
      <source>Other%1</source>
      <translation>Other%1</translation>
    </message>
    <message>
      <source>Select A Directory</source>
      <translation>Select A Directory</translation>
    </message>
    <message>
      <source>Mapping the port%1</source>
      <translation>Mapping the port%1</translation>
    </message>
    <message>
      <source>Port mapped</source>
      <translation>Port mapped</translation>
    </message>
    <message>
      <source>No gateway found</source>
      <translation>No gateway found</translation>
    </message>
    <message>
      <source>Port mapping failed</source>
      <translation>Port mapping failed</translation>
    </message>
    <message>
      <source>Switching off%1</source>
      <translation>Switching off%1</translation>
    </message>
    <message>
      <source>Unknown</source>
      <translation>Unknown</translation>
    </message>
    <message>
      <source>Start at login</source>
      <translation>Start at login</translation>
    </message>
    <message>
      <source>Library folder:</source>
      <translation>Library folder:</translation>
    </message>
    <message>
      <source>The folder the media library keeps its files and playlists in</source>
      <translation>The folder the media library keeps its files and playlists in</translation>
    </message>
    <message>
      <source>Keep the files where they were downloaded</source>
      <translation>Keep the files where they were downloaded</translation>
    </message>
    <message>
      <source>In use by another program</source>
      <translation>In use by another program</translation>
    </message>
    <message>
      <source>Not listening</source>
      <translation>Not listening</translation>
    </message>
    <message>
      <source>Retry failed downloads by themselves</source>
      <translation>Retry failed downloads by themselves</translation>
    </message>
    <message>
      <source>When a server cannot be reached or answers that it is busy, try again after 30 seconds, 2 minutes, 10 minutes, 30 minutes and 1 hour</source>
      <translation>When a server cannot be reached or answers that it is busy, try again after 30 seconds, 2 minutes, 10 minutes, 30 minutes and 1 hour</translation>
    </message>
    <message>
      <source>Pause downloads on metered connections</source>
      <translation>Pause downloads on metered connections</translation>
    </message>
    <message>
      <source>Pause seeding on battery</source>
      <translation>Pause seeding on battery</translation>
    </message>
    <message>
      <source>Download limit:</source>
      <translation>Download limit:</translation>
    </message>
    <message>
      <source> KiB/s</source>
      <translation> KiB/s</translation>
    </message>
    <message>
      <source>Unlimited</source>
      <translation>Unlimited</translation>
    </message>
    <message>
      <source>All downloads together; 0 is unlimited</source>
      <translation>All downloads together; 0 is unlimited</translation>
    </message>
    <message>
      <source>Upload limit:</source>
      <translation>Upload limit:</translation>
    </message>
    <message>
      <source>What each torrent uploads; 0 is unlimited</source>
      <translation>What each torrent uploads; 0 is unlimited</translation>
    </message>
  </context>
</TS>
