// Where the bundle that holds this code lies: the folder of the loaded shared library, with its
// resources in Resources/. Any thread.
#pragma once

#include <QString>

namespace PluginBundle {

// The bundle folder (absolute), or empty when the library's file cannot be found.
QString bundlePath();
// The full path of the resource NAME.TYPE in the bundle's Resources/, or empty when it is not there.
QString pathForResource(const QString &name, const QString &type);

} // namespace PluginBundle
