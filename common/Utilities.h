// Reachability and formatting utilities shared by the agent and the updater; no widgets here (menus and
// views are in common/widgets/WidgetUtilities.h). Main thread only; all functions are synchronous.
#pragma once

#include <QDateTime>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>

namespace rivo {

// True when the host of `urlText` ("http://HOST") resolves, or when any HTTP, HTTPS or SOCKS proxy is
// configured in the environment.
bool isOnline(const QString &urlText);

// "Today, 14:05", "Yesterday, 23:59" or "18/12/2026, 09:00" in the user's locale.
QString commonDateStringWithRelative(const QDateTime &date);
// The comparison used for sorting: <0, 0 or >0.
int simpleSort(const QVariant &a, const QVariant &b, void *context);
QRectF centerRect(const QRectF &inner, const QRectF &outer);
QString stringForFileSize(std::uint64_t size);

} // namespace rivo
