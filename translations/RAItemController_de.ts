<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de" sourcelanguage="en">
  <context>
    <name>RAItemController</name>
    <message>
      <source>Downloads</source>
      <translation>Downloads</translation>
    </message>
    <message>
      <source>Clear</source>
      <translation>Entfernen</translation>
    </message>
    <message>
      <source>Remove the selected downloads from the list</source>
      <translation>Die ausgewählten Downloads aus der Liste entfernen</translation>
    </message>
    <message>
      <source>&amp;File</source>
      <translation>&amp;Datei</translation>
    </message>
    <message>
      <source>Close Window</source>
      <translation>Fenster schließen</translation>
    </message>
    <message>
      <source>&amp;Edit</source>
      <translation>&amp;Bearbeiten</translation>
    </message>
    <message>
      <source>Select All</source>
      <translation>Alles auswählen</translation>
    </message>
    <message>
      <source>Show Item in rivo</source>
      <translation>Eintrag in rivo anzeigen</translation>
    </message>
    <message>
      <source>&amp;Window</source>
      <translation>&amp;Fenster</translation>
    </message>
    <message>
      <source>Zoom</source>
      <translation>Maximieren</translation>
    </message>
    <message>
      <source>Hide Player</source>
      <translation>Player ausblenden</translation>
    </message>
    <message>
      <source>Unsupported Filetype</source>
      <translation>Nicht unterstützter Dateityp</translation>
    </message>
    <message>
      <source>This is not a movie or sound file. Do you want to open the file using the Finder's default application?</source>
      <translation>Dies ist keine Video- oder Audiodatei. Soll die Datei mit dem Standardprogramm geöffnet werden?</translation>
    </message>
    <message>
      <source>Yes</source>
      <translation>Ja</translation>
    </message>
    <message>
      <source>No</source>
      <translation>Nein</translation>
    </message>
    <message>
      <source>Add Address…</source>
      <translation>Adresse hinzufügen…</translation>
    </message>
    <message>
      <source>Open Torrent…</source>
      <translation>Torrent öffnen…</translation>
    </message>
    <message>
      <source>Add Address</source>
      <translation>Adresse hinzufügen</translation>
    </message>
    <message>
      <source>Web address of the file or .torrent to download:</source>
      <translation>Webadresse der Datei oder des .torrent zum Laden:</translation>
    </message>
    <message>
      <source>Open Torrent</source>
      <translation>Torrent öffnen</translation>
    </message>
    <message>
      <source>Torrent files (*.torrent)</source>
      <translation>Torrent-Dateien (*.torrent)</translation>
    </message>
    <message>
      <source>Cannot add the download</source>
      <translation>Der Download kann nicht hinzugefügt werden</translation>
    </message>
    <message>
      <source>Downloads paused on a metered connection</source>
      <translation>Downloads angehalten: getaktete Verbindung</translation>
    </message>
    <message>
      <source>Seeding paused on battery</source>
      <translation>Seeden im Akkubetrieb angehalten</translation>
    </message>
    <message>
      <source>Metered connection</source>
      <translation>Getaktete Verbindung</translation>
    </message>
    <message>
      <source>The network is metered. Download “%1” anyway?</source>
      <translation>Die Verbindung ist getaktet. „%1“ trotzdem laden?</translation>
    </message>
  </context>
</TS>
