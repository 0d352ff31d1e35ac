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
      <translation>Nur Webadressen (http, https) können heruntergeladen werden</translation>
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
      <translation>Der Server „%@“ wurde nicht gefunden</translation>
    </message>
    <message>
      <source>Download failed: %@</source>
      <translation>Download fehlgeschlagen: %@</translation>
    </message>
    <message>
      <source>Not a valid torrent file</source>
      <translation>Keine gültige Torrent-Datei</translation>
    </message>
    <message>
      <source>This torrent is already open</source>
      <translation>Dieser Torrent ist bereits geöffnet</translation>
    </message>
    <message>
      <source>Not enough memory to open this torrent</source>
      <translation>Nicht genug Speicher, um diesen Torrent zu öffnen</translation>
    </message>
    <message>
      <source>The torrent could not be opened</source>
      <translation>Der Torrent konnte nicht geöffnet werden</translation>
    </message>
    <message>
      <source>The torrent engine is not running</source>
      <translation>Die Torrent-Engine läuft nicht</translation>
    </message>
    <message>
      <source>Seeding</source>
      <translation>Seeding</translation>
    </message>
    <message>
      <source>Checking torrent...</source>
      <translation>Torrent wird geprüft …</translation>
    </message>
    <message>
      <source>0 peers</source>
      <translation>0 Peers</translation>
    </message>
    <message>
      <source>Error: %@</source>
      <translation>Fehler: %@</translation>
    </message>
    <message>
      <source>Address: %s:%d
</source>
      <translation>Adresse: %s:%d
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
      <translation>Größe: %@
</translation>
    </message>
    <message>
      <source>Pieces: %d</source>
      <translation>Teile: %d</translation>
    </message>
    <message>
      <source>Seeding to %d peer%s</source>
      <translation>Seeding an %d Peer%s</translation>
    </message>
    <message>
      <source>%d peer%s</source>
      <translation>%d Peer%s</translation>
    </message>
    <message>
      <source>%d of %d peer%s</source>
      <translation>%d von %d Peer%s</translation>
    </message>
    <message>
      <source>Waiting for a free download slot</source>
      <translation>Wartet auf einen freien Download-Platz</translation>
    </message>
    <message>
      <source>The resume data does not describe a transfer</source>
      <translation>Die Fortsetzungsdaten beschreiben keine Übertragung</translation>
    </message>
    <message>
      <source>Cannot open %1: %2</source>
      <translation>%1 kann nicht geöffnet werden: %2</translation>
    </message>
    <message>
      <source>The server sent another part of the file than asked for</source>
      <translation>Der Server hat einen anderen Teil der Datei als angefragt geschickt</translation>
    </message>
    <message>
      <source>Cannot write %1: %2</source>
      <translation>%1 kann nicht geschrieben werden: %2</translation>
    </message>
    <message>
      <source>The server answered %1 %2</source>
      <translation>Der Server antwortete %1 %2</translation>
    </message>
    <message>
      <source>No data for %1 seconds</source>
      <translation>Seit %1 Sekunden keine Daten</translation>
    </message>
    <message>
      <source>The connection closed after %1 of %2 bytes</source>
      <translation>Die Verbindung wurde nach %1 von %2 Bytes geschlossen</translation>
    </message>
    <message>
      <source>Cannot move %1 to %2</source>
      <translation>%1 kann nicht nach %2 verschoben werden</translation>
    </message>
    <message>
      <source>Retrying in %1: %2</source>
      <translation>Neuer Versuch in %1: %2</translation>
    </message>
    <message>
      <source>1 second</source>
      <translation>1 Sekunde</translation>
    </message>
    <message>
      <source>%1 seconds</source>
      <translation>%1 Sekunden</translation>
    </message>
    <message>
      <source>1 minute</source>
      <translation>1 Minute</translation>
    </message>
    <message>
      <source>%1 minutes</source>
      <translation>%1 Minuten</translation>
    </message>
    <message>
      <source>1 hour</source>
      <translation>1 Stunde</translation>
    </message>
    <message>
      <source>%1 hours</source>
      <translation>%1 Stunden</translation>
    </message>
    <message>
      <source>Paused on a metered connection</source>
      <translation>Angehalten: getaktete Verbindung</translation>
    </message>
    <message>
      <source>Seeding paused on battery</source>
      <translation>Seeden im Akkubetrieb angehalten</translation>
    </message>
  </context>
</TS>
