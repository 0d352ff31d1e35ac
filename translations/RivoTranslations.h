// The programs' translations: for every strings table, its English wording for this desktop (the texts
// naming the other desktop's programs reworded), then the user's language over it when there is a
// translation. Looked for beside the installed program; a program in the build tree also reads the
// build's. Where the user's language has our translation, Qt's own texts follow it too (Qt's
// translations, when the system has them).
//
// Main thread, once, after the application object exists. The translators live until the program ends.
#pragma once

#include <QString>

namespace RivoTranslations {

// Installs the translators; returns the folder they came from (empty when none was found).
QString install();

} // namespace RivoTranslations
