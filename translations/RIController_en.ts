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
    <message>
      <source>The archivePublicKey setting is not an Ed25519 public key (PEM, its base64 body, or the 32 raw bytes in base64)</source>
      <translation>The archivePublicKey setting is not an Ed25519 public key (PEM, its base64 body, or the 32 raw bytes in base64)</translation>
    </message>
    <message>
      <source>Cannot read the signature %1: %2</source>
      <translation>Cannot read the signature %1: %2</translation>
    </message>
    <message>
      <source>The signature %1 is %2 bytes long, not 64</source>
      <translation>The signature %1 is %2 bytes long, not 64</translation>
    </message>
    <message>
      <source>Cannot read the archive %1: %2</source>
      <translation>Cannot read the archive %1: %2</translation>
    </message>
    <message>
      <source>Cannot check signatures: out of memory</source>
      <translation>Cannot check signatures: out of memory</translation>
    </message>
    <message>
      <source>The signature %1 does not verify with the archivePublicKey setting: the archive was changed or signed with another key</source>
      <translation>The signature %1 does not verify with the archivePublicKey setting: the archive was changed or signed with another key</translation>
    </message>
    <message>
      <source>The archiveURL setting is empty (%1)</source>
      <translation>The archiveURL setting is empty (%1)</translation>
    </message>
    <message>
      <source>Cannot download from %1: only https:// addresses are trusted (plain http:// only to a loopback address)</source>
      <translation>Cannot download from %1: only https:// addresses are trusted (plain http:// only to a loopback address)</translation>
    </message>
    <message>
      <source>Cannot download from %1: cannot resolve %2</source>
      <translation>Cannot download from %1: cannot resolve %2</translation>
    </message>
    <message>
      <source>Cannot create a temporary folder: %1</source>
      <translation>Cannot create a temporary folder: %1</translation>
    </message>
    <message>
      <source>Cannot download the signature %1</source>
      <translation>Cannot download the signature %1</translation>
    </message>
    <message>
      <source>Cannot read the downloaded archive %1</source>
      <translation>Cannot read the downloaded archive %1</translation>
    </message>
    <message>
      <source>The bundle has no executable Contents/MacOS/rivo</source>
      <translation>The bundle has no executable Contents/MacOS/rivo</translation>
    </message>
    <message>
      <source>The archive %1 cannot be expanded: %2</source>
      <translation>The archive %1 cannot be expanded: %2</translation>
    </message>
    <message>
      <source>Moving %1 to %2 with administrator rights failed or was refused</source>
      <translation>Moving %1 to %2 with administrator rights failed or was refused</translation>
    </message>
    <message>
      <source>%1 did not appear</source>
      <translation>%1 did not appear</translation>
    </message>
    <message>
      <source>Refused a redirect of %1 to %2: only https:// addresses are trusted (plain http:// only to a loopback address)</source>
      <translation>Refused a redirect of %1 to %2: only https:// addresses are trusted (plain http:// only to a loopback address)</translation>
    </message>
    <message>
      <source>Cannot write %1: %2</source>
      <translation>Cannot write %1: %2</translation>
    </message>
    <message>
      <source>The server answered %1 for %2</source>
      <translation>The server answered %1 for %2</translation>
    </message>
    <message>
      <source>Cannot download %1: %2</source>
      <translation>Cannot download %1: %2</translation>
    </message>
    <message>
      <source>The connection closed after %1 of %2 bytes of %3</source>
      <translation>The connection closed after %1 of %2 bytes of %3</translation>
    </message>
    <message>
      <source>Cannot open %1: %2</source>
      <translation>Cannot open %1: %2</translation>
    </message>
    <message>
      <source>Out of memory</source>
      <translation>Out of memory</translation>
    </message>
    <message>
      <source>Not a zip archive: %1</source>
      <translation>Not a zip archive: %1</translation>
    </message>
    <message>
      <source>Cannot enter %1</source>
      <translation>Cannot enter %1</translation>
    </message>
    <message>
      <source>Damaged archive: %1</source>
      <translation>Damaged archive: %1</translation>
    </message>
    <message>
      <source>The archive holds more than %1 entries</source>
      <translation>The archive holds more than %1 entries</translation>
    </message>
    <message>
      <source>Entry outside %1: %2</source>
      <translation>Entry outside %1: %2</translation>
    </message>
    <message>
      <source>Hard link leading out of %1: %2</source>
      <translation>Hard link leading out of %1: %2</translation>
    </message>
    <message>
      <source>Symbolic link leading out of %1: %2</source>
      <translation>Symbolic link leading out of %1: %2</translation>
    </message>
    <message>
      <source>Unsupported entry type: %1</source>
      <translation>Unsupported entry type: %1</translation>
    </message>
    <message>
      <source>The archive expands to more than %1 bytes</source>
      <translation>The archive expands to more than %1 bytes</translation>
    </message>
    <message>
      <source>Damaged entry %1: %2</source>
      <translation>Damaged entry %1: %2</translation>
    </message>
    <message>
      <source>Cannot finish %1: %2</source>
      <translation>Cannot finish %1: %2</translation>
    </message>
    <message>
      <source>Cannot finish the expansion: %1</source>
      <translation>Cannot finish the expansion: %1</translation>
    </message>
    <message>
      <source>The archive holds no %1</source>
      <translation>The archive holds no %1</translation>
    </message>
    <message>
      <source>Cannot read %1</source>
      <translation>Cannot read %1</translation>
    </message>
    <message>
      <source>Cannot read the link %1</source>
      <translation>Cannot read the link %1</translation>
    </message>
    <message>
      <source>Cannot create %1: %2</source>
      <translation>Cannot create %1: %2</translation>
    </message>
    <message>
      <source>Cannot copy the special file %1</source>
      <translation>Cannot copy the special file %1</translation>
    </message>
    <message>
      <source>Cannot copy %1 to %2</source>
      <translation>Cannot copy %1 to %2</translation>
    </message>
    <message>
      <source>Cannot move %1 to %2: %3</source>
      <translation>Cannot move %1 to %2: %3</translation>
    </message>
    <message>
      <source>Cannot write into %1</source>
      <translation>Cannot write into %1</translation>
    </message>
    <message>
      <source>Nothing to install at %1</source>
      <translation>Nothing to install at %1</translation>
    </message>
    <message>
      <source>Cannot move %1 aside: %2</source>
      <translation>Cannot move %1 aside: %2</translation>
    </message>
  </context>
</TS>
