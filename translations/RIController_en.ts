<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
  <context>
    <name>RIController</name>
    <message>
      <source>?Mb</source>
      <translation>?Mb</translation>
    </message>
    <message>
      <source> (%.0fKb/s)</source>
      <translation> (%.0fKb/s)</translation>
    </message>
    <message>
      <source> (%.2fKb/s)</source>
      <translation> (%.2fKb/s)</translation>
    </message>
    <message>
      <source>Downloading new version..</source>
      <translation>Downloading new version..</translation>
    </message>
    <message>
      <source>Expanding downloaded file...</source>
      <translation>Expanding downloaded file...</translation>
    </message>
    <message>
      <source>This will take a moment.</source>
      <translation>This will take a moment.</translation>
    </message>
    <message>
      <source>Could not install new version!</source>
      <translation>Could not install new version!</translation>
    </message>
    <message>
      <source>There was a problem installing the new version into "%1"</source>
      <translation>There was a problem installing the new version into "%1"</translation>
    </message>
    <message>
      <source>Quitting rivo...</source>
      <translation>Quitting rivo...</translation>
    </message>
    <message>
      <source>Installing new version...</source>
      <translation>Installing new version...</translation>
    </message>
    <message>
      <source>Cannot install new version!</source>
      <translation>Cannot install new version!</translation>
    </message>
    <message>
      <source>You need admin privileges to install into "%1"</source>
      <translation>You need admin privileges to install into "%1"</translation>
    </message>
    <message>
      <source>Could not download new version</source>
      <translation>Could not download new version</translation>
    </message>
    <message>
      <source>There may be a network problem. Please try again later.</source>
      <translation>There may be a network problem. Please try again later.</translation>
    </message>
    <message>
      <source>OK</source>
      <translation>OK</translation>
    </message>
    <message>
      <source>rivo Updater</source>
      <translation>rivo Updater</translation>
    </message>
    <message>
      <source>Abort</source>
      <translation>Abort</translation>
    </message>
    <message>
      <source>%.2fGb of </source>
      <translation>%.2fGb of </translation>
    </message>
    <message>
      <source>%.1fMb of </source>
      <translation>%.1fMb of </translation>
    </message>
    <message>
      <source>%.1fKb of </source>
      <translation>%.1fKb of </translation>
    </message>
    <message>
      <source>%.2fGb</source>
      <translation>%.2fGb</translation>
    </message>
    <message>
      <source>%.1fMb</source>
      <translation>%.1fMb</translation>
    </message>
    <message>
      <source>%.1fKb</source>
      <translation>%.1fKb</translation>
    </message>
    <message>
      <source> %C %d seconds left</source>
      <translation> %C %d seconds left</translation>
    </message>
    <message>
      <source> %C %d second left</source>
      <translation> %C %d second left</translation>
    </message>
    <message>
      <source> %C %d minutes left</source>
      <translation> %C %d minutes left</translation>
    </message>
    <message>
      <source> %C %d minute left</source>
      <translation> %C %d minute left</translation>
    </message>
    <message>
      <source> %C %d hours left</source>
      <translation> %C %d hours left</translation>
    </message>
    <message>
      <source> %C %d hour left</source>
      <translation> %C %d hour left</translation>
    </message>
  </context>
</TS>
