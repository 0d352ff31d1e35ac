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
    <message>
      <source>The archivePublicKey setting is not an Ed25519 public key (PEM, its base64 body, or the 32 raw bytes in base64)</source>
      <translation>Die Einstellung archivePublicKey ist kein öffentlicher Ed25519-Schlüssel (PEM, dessen Base64-Inhalt oder die 32 Schlüsselbytes in Base64)</translation>
    </message>
    <message>
      <source>Cannot read the signature %1: %2</source>
      <translation>Die Signatur %1 kann nicht gelesen werden: %2</translation>
    </message>
    <message>
      <source>The signature %1 is %2 bytes long, not 64</source>
      <translation>Die Signatur %1 ist %2 Bytes lang statt 64</translation>
    </message>
    <message>
      <source>Cannot read the archive %1: %2</source>
      <translation>Das Archiv %1 kann nicht gelesen werden: %2</translation>
    </message>
    <message>
      <source>Cannot check signatures: out of memory</source>
      <translation>Signaturen können nicht geprüft werden: zu wenig Speicher</translation>
    </message>
    <message>
      <source>The signature %1 does not verify with the archivePublicKey setting: the archive was changed or signed with another key</source>
      <translation>Die Signatur %1 passt nicht zum Schlüssel der Einstellung archivePublicKey: Das Archiv wurde verändert oder mit einem anderen Schlüssel signiert</translation>
    </message>
    <message>
      <source>The archiveURL setting is empty (%1)</source>
      <translation>Die Einstellung archiveURL ist leer (%1)</translation>
    </message>
    <message>
      <source>Cannot download from %1: only https:// addresses are trusted (plain http:// only to a loopback address)</source>
      <translation>Von %1 kann nicht geladen werden: Nur https://-Adressen wird vertraut (einfachem http:// nur zu einer Loopback-Adresse)</translation>
    </message>
    <message>
      <source>Cannot download from %1: cannot resolve %2</source>
      <translation>Von %1 kann nicht geladen werden: %2 kann nicht aufgelöst werden</translation>
    </message>
    <message>
      <source>Cannot create a temporary folder: %1</source>
      <translation>Ein temporärer Ordner kann nicht angelegt werden: %1</translation>
    </message>
    <message>
      <source>Cannot download the signature %1</source>
      <translation>Die Signatur %1 kann nicht heruntergeladen werden</translation>
    </message>
    <message>
      <source>Cannot read the downloaded archive %1</source>
      <translation>Das heruntergeladene Archiv %1 kann nicht gelesen werden</translation>
    </message>
    <message>
      <source>The bundle has no executable Contents/MacOS/rivo</source>
      <translation>Das Paket enthält kein ausführbares Contents/MacOS/rivo</translation>
    </message>
    <message>
      <source>The archive %1 cannot be expanded: %2</source>
      <translation>Das Archiv %1 kann nicht entpackt werden: %2</translation>
    </message>
    <message>
      <source>Moving %1 to %2 with administrator rights failed or was refused</source>
      <translation>Das Verschieben von %1 nach %2 mit Administratorrechten ist fehlgeschlagen oder wurde abgelehnt</translation>
    </message>
    <message>
      <source>%1 did not appear</source>
      <translation>%1 ist nicht erschienen</translation>
    </message>
    <message>
      <source>Refused a redirect of %1 to %2: only https:// addresses are trusted (plain http:// only to a loopback address)</source>
      <translation>Weiterleitung von %1 nach %2 abgelehnt: Nur https://-Adressen wird vertraut (einfachem http:// nur zu einer Loopback-Adresse)</translation>
    </message>
    <message>
      <source>Cannot write %1: %2</source>
      <translation>%1 kann nicht geschrieben werden: %2</translation>
    </message>
    <message>
      <source>The server answered %1 for %2</source>
      <translation>Der Server antwortete %1 auf %2</translation>
    </message>
    <message>
      <source>Cannot download %1: %2</source>
      <translation>%1 kann nicht heruntergeladen werden: %2</translation>
    </message>
    <message>
      <source>The connection closed after %1 of %2 bytes of %3</source>
      <translation>Die Verbindung wurde nach %1 von %2 Bytes von %3 geschlossen</translation>
    </message>
    <message>
      <source>Cannot open %1: %2</source>
      <translation>%1 kann nicht geöffnet werden: %2</translation>
    </message>
    <message>
      <source>Out of memory</source>
      <translation>Zu wenig Speicher</translation>
    </message>
    <message>
      <source>Not a zip archive: %1</source>
      <translation>Kein ZIP-Archiv: %1</translation>
    </message>
    <message>
      <source>Cannot enter %1</source>
      <translation>In %1 kann nicht gewechselt werden</translation>
    </message>
    <message>
      <source>Damaged archive: %1</source>
      <translation>Beschädigtes Archiv: %1</translation>
    </message>
    <message>
      <source>The archive holds more than %1 entries</source>
      <translation>Das Archiv enthält mehr als %1 Einträge</translation>
    </message>
    <message>
      <source>Entry outside %1: %2</source>
      <translation>Eintrag außerhalb von %1: %2</translation>
    </message>
    <message>
      <source>Hard link leading out of %1: %2</source>
      <translation>Harter Link, der aus %1 hinausführt: %2</translation>
    </message>
    <message>
      <source>Symbolic link leading out of %1: %2</source>
      <translation>Symbolischer Link, der aus %1 hinausführt: %2</translation>
    </message>
    <message>
      <source>Unsupported entry type: %1</source>
      <translation>Nicht unterstützte Eintragsart: %1</translation>
    </message>
    <message>
      <source>The archive expands to more than %1 bytes</source>
      <translation>Das Archiv entpackt sich zu mehr als %1 Bytes</translation>
    </message>
    <message>
      <source>Damaged entry %1: %2</source>
      <translation>Beschädigter Eintrag %1: %2</translation>
    </message>
    <message>
      <source>Cannot finish %1: %2</source>
      <translation>%1 kann nicht abgeschlossen werden: %2</translation>
    </message>
    <message>
      <source>Cannot finish the expansion: %1</source>
      <translation>Das Entpacken kann nicht abgeschlossen werden: %1</translation>
    </message>
    <message>
      <source>The archive holds no %1</source>
      <translation>Das Archiv enthält kein %1</translation>
    </message>
    <message>
      <source>Cannot read %1</source>
      <translation>%1 kann nicht gelesen werden</translation>
    </message>
    <message>
      <source>Cannot read the link %1</source>
      <translation>Der Link %1 kann nicht gelesen werden</translation>
    </message>
    <message>
      <source>Cannot create %1: %2</source>
      <translation>%1 kann nicht angelegt werden: %2</translation>
    </message>
    <message>
      <source>Cannot copy the special file %1</source>
      <translation>Die Spezialdatei %1 kann nicht kopiert werden</translation>
    </message>
    <message>
      <source>Cannot copy %1 to %2</source>
      <translation>%1 kann nicht nach %2 kopiert werden</translation>
    </message>
    <message>
      <source>Cannot move %1 to %2: %3</source>
      <translation>%1 kann nicht nach %2 verschoben werden: %3</translation>
    </message>
    <message>
      <source>Cannot write into %1</source>
      <translation>In %1 kann nicht geschrieben werden</translation>
    </message>
    <message>
      <source>Nothing to install at %1</source>
      <translation>In %1 liegt nichts zum Installieren</translation>
    </message>
    <message>
      <source>Cannot move %1 aside: %2</source>
      <translation>%1 kann nicht beiseitegelegt werden: %2</translation>
    </message>
  </context>
</TS>
