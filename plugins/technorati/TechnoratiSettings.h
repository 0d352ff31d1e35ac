// The plug-in's settings: the service's addresses and the examples that stand in for empty fields.
// Stored with QSettings (organisation "rivo", application "technoratiPlugin", so
// ~/.config/rivo/technoratiPlugin.conf); read on every use, so a change applies to the next save or
// edit. The defaults are placeholders under reserved example domains: the real service is gone.
#pragma once

#include <QString>

namespace TechnoratiSettings {

// The address before "feed/posts/tag/", "search/" and "faves/"; always ends in "/".
QString feedEndpoint();
QString homePage();
QString exampleURL();
QString exampleUsername();

} // namespace TechnoratiSettings
