<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de" sourcelanguage="en">
  <context>
    <name>RIController</name>
    <message>
      <source>?Mb</source>
      <translation>? MB</translation>
    </message>
    <message>
      <source> (%.0fKb/s)</source>
      <translation> (%.0f KB/s)</translation>
    </message>
    <message>
      <source> (%.2fKb/s)</source>
      <translation> (%.2f KB/s)</translation>
    </message>
    <message>
      <source>Downloading new version..</source>
      <translation>Neue Version wird heruntergeladen …</translation>
    </message>
    <message>
      <source>Expanding downloaded file...</source>
      <translation>Heruntergeladene Datei wird entpackt …</translation>
    </message>
    <message>
      <source>This will take a moment.</source>
      <translation>Das kann einen Moment dauern.</translation>
    </message>
    <message>
      <source>Could not install new version!</source>
      <translation>Die neue Version konnte nicht installiert werden</translation>
    </message>
    <message>
      <source>There was a problem installing the new version into "%1"</source>
      <translation>Beim Installieren der neuen Version in „%1“ ist ein Fehler aufgetreten</translation>
    </message>
    <message>
      <source>Quitting rivo...</source>
      <translation>rivo wird beendet …</translation>
    </message>
    <message>
      <source>Installing new version...</source>
      <translation>Neue Version wird installiert …</translation>
    </message>
    <message>
      <source>Cannot install new version!</source>
      <translation>Die neue Version kann nicht installiert werden</translation>
    </message>
    <message>
      <source>You need admin privileges to install into "%1"</source>
      <translation>Zum Installieren in „%1“ sind Administratorrechte nötig</translation>
    </message>
    <message>
      <source>Could not download new version</source>
      <translation>Die neue Version konnte nicht heruntergeladen werden</translation>
    </message>
    <message>
      <source>There may be a network problem. Please try again later.</source>
      <translation>Möglicherweise gibt es ein Netzwerkproblem. Bitte versuchen Sie es später erneut.</translation>
    </message>
    <message>
      <source>OK</source>
      <translation>OK</translation>
    </message>
    <message>
      <source>rivo Updater</source>
      <translation>rivo-Aktualisierung</translation>
    </message>
    <message>
      <source>Abort</source>
      <translation>Abbrechen</translation>
    </message>
    <message>
      <source>%.2fGb of </source>
      <translation>%.2f GB von </translation>
    </message>
    <message>
      <source>%.1fMb of </source>
      <translation>%.1f MB von </translation>
    </message>
    <message>
      <source>%.1fKb of </source>
      <translation>%.1f KB von </translation>
    </message>
    <message>
      <source>%.2fGb</source>
      <translation>%.2f GB</translation>
    </message>
    <message>
      <source>%.1fMb</source>
      <translation>%.1f MB</translation>
    </message>
    <message>
      <source>%.1fKb</source>
      <translation>%.1f KB</translation>
    </message>
    <message>
      <source> %C %d seconds left</source>
      <translation> %C noch %d Sekunden</translation>
    </message>
    <message>
      <source> %C %d second left</source>
      <translation> %C noch %d Sekunde</translation>
    </message>
    <message>
      <source> %C %d minutes left</source>
      <translation> %C noch %d Minuten</translation>
    </message>
    <message>
      <source> %C %d minute left</source>
      <translation> %C noch %d Minute</translation>
    </message>
    <message>
      <source> %C %d hours left</source>
      <translation> %C noch %d Stunden</translation>
    </message>
    <message>
      <source> %C %d hour left</source>
      <translation> %C noch %d Stunde</translation>
    </message>
  </context>
</TS>
