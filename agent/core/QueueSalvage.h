// What can still be read from a queue file that is no longer a JSON document (cut short by a crash of
// the disk, garbled by hand or by a tool): the records one by one, so one bad record costs that record
// and not the queue.
//
// A pure function over bytes; any thread.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QStringList>

namespace QueueSalvage {

struct Result {
    // Every record that parsed as a dictionary, in file order.
    QList<QJsonObject> records;
    // How many stretches of the file were left out (a damaged record, a value that is no record).
    int skipped = 0;
    // The seen keys (item identifier followed by the address) of the damaged records whose identifier
    // and address could still be read.
    QStringList damagedKeys;
};

// Reads the top-level list of `bytes` element by element. Text before the list, a record that does not
// parse and a record cut off at the end are skipped; scanning picks up again at the next record.
Result salvage(const QByteArray &bytes);

// The seen key of a record given as raw text, or empty when its "fileURL" (or an "itemID" it has)
// cannot be read.
QString keyOfDamagedRecord(const QByteArray &text);

} // namespace QueueSalvage
