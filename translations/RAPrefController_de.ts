<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de" sourcelanguage="en">
  <context>
    <name>RAPrefController</name>
    <message>
      <source>rivoAgent Preferences</source>
      <translation>rivoAgent-Einstellungen</translation>
    </message>
    <message>
      <source>Downloads</source>
      <translation>Downloads</translation>
    </message>
    <message>
      <source>Save downloads in:</source>
      <translation>Downloads speichern in:</translation>
    </message>
    <message>
      <source>The folder new downloads are saved in</source>
      <translation>Der Ordner, in dem neue Downloads gespeichert werden</translation>
    </message>
    <message>
      <source>Simultaneous downloads:</source>
      <translation>Gleichzeitige Downloads:</translation>
    </message>
    <message>
      <source>How many downloads run at the same time; the others wait in the list</source>
      <translation>Wie viele Downloads gleichzeitig laufen; die übrigen warten in der Liste</translation>
    </message>
    <message>
      <source>Download new enclosures automatically</source>
      <translation>Neue Anhänge automatisch herunterladen</translation>
    </message>
    <message>
      <source>Play downloads when they finish</source>
      <translation>Downloads wiedergeben, sobald sie fertig sind</translation>
    </message>
    <message>
      <source>Turn the tray icon while downloading</source>
      <translation>Symbol im Infobereich beim Herunterladen drehen</translation>
    </message>
    <message>
      <source>Media Library</source>
      <translation>Mediathek</translation>
    </message>
    <message>
      <source>Add finished downloads to the media library</source>
      <translation>Fertige Downloads in die Mediathek aufnehmen</translation>
    </message>
    <message>
      <source>Audio files only</source>
      <translation>Nur Audiodateien</translation>
    </message>
    <message>
      <source>Add to playlist:</source>
      <translation>Zur Wiedergabeliste hinzufügen:</translation>
    </message>
    <message>
      <source>Set genre:</source>
      <translation>Genre festlegen:</translation>
    </message>
    <message>
      <source>BitTorrent</source>
      <translation>BitTorrent</translation>
    </message>
    <message>
      <source>Listening port:</source>
      <translation>Empfangsport:</translation>
    </message>
    <message>
      <source>The port other peers connect to (1-65535)</source>
      <translation>Der Port, mit dem sich andere Peers verbinden (1-65535)</translation>
    </message>
    <message>
      <source>Map the port on the router</source>
      <translation>Port am Router freigeben</translation>
    </message>
    <message>
      <source>Off</source>
      <translation>Aus</translation>
    </message>
    <message>
      <source>Port mapping by NAT-PMP and UPnP</source>
      <translation>Portfreigabe über NAT-PMP und UPnP</translation>
    </message>
    <message>
      <source>Other%1</source>
      <translation>Anderer Ordner%1</translation>
    </message>
    <message>
      <source>Select A Directory</source>
      <translation>Ordner auswählen</translation>
    </message>
    <message>
      <source>Mapping the port%1</source>
      <translation>Port wird freigegeben%1</translation>
    </message>
    <message>
      <source>Port mapped</source>
      <translation>Port freigegeben</translation>
    </message>
    <message>
      <source>No gateway found</source>
      <translation>Kein Router gefunden</translation>
    </message>
    <message>
      <source>Port mapping failed</source>
      <translation>Portfreigabe fehlgeschlagen</translation>
    </message>
    <message>
      <source>Switching off%1</source>
      <translation>Wird ausgeschaltet%1</translation>
    </message>
    <message>
      <source>Unknown</source>
      <translation>Unbekannt</translation>
    </message>
    <message>
      <source>Start at login</source>
      <translation>Bei der Anmeldung starten</translation>
    </message>
    <message>
      <source>Library folder:</source>
      <translation>Ordner der Mediathek:</translation>
    </message>
    <message>
      <source>The folder the media library keeps its files and playlists in</source>
      <translation>Der Ordner, in dem die Mediathek ihre Dateien und Wiedergabelisten ablegt</translation>
    </message>
    <message>
      <source>Keep the files where they were downloaded</source>
      <translation>Dateien dort lassen, wo sie heruntergeladen wurden</translation>
    </message>
    <message>
      <source>In use by another program</source>
      <translation>Von einem anderen Programm belegt</translation>
    </message>
    <message>
      <source>Not listening</source>
      <translation>Nicht empfangsbereit</translation>
    </message>
    <message>
      <source>Retry failed downloads by themselves</source>
      <translation>Fehlgeschlagene Downloads selbst erneut versuchen</translation>
    </message>
    <message>
      <source>When a server cannot be reached or answers that it is busy, try again after 30 seconds, 2 minutes, 10 minutes, 30 minutes and 1 hour</source>
      <translation>Wenn ein Server nicht erreichbar ist oder antwortet, dass er ausgelastet ist, nach 30 Sekunden, 2 Minuten, 10 Minuten, 30 Minuten und 1 Stunde erneut versuchen</translation>
    </message>
    <message>
      <source>Pause downloads on metered connections</source>
      <translation>Downloads bei getakteten Verbindungen anhalten</translation>
    </message>
    <message>
      <source>Pause seeding on battery</source>
      <translation>Seeden im Akkubetrieb anhalten</translation>
    </message>
    <message>
      <source>Download limit:</source>
      <translation>Download-Grenze:</translation>
    </message>
    <message>
      <source> KiB/s</source>
      <translation> KiB/s</translation>
    </message>
    <message>
      <source>Unlimited</source>
      <translation>Unbegrenzt</translation>
    </message>
    <message>
      <source>All downloads together; 0 is unlimited</source>
      <translation>Alle Downloads zusammen; 0 ist unbegrenzt</translation>
    </message>
    <message>
      <source>Upload limit:</source>
      <translation>Upload-Grenze:</translation>
    </message>
    <message>
      <source>What each torrent uploads; 0 is unlimited</source>
      <translation>Was jeder Torrent hochlädt; 0 ist unbegrenzt</translation>
    </message>
  </context>
</TS>
