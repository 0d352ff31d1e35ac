/*
 * Wraps an ordered set of peer entries so that insert, find and remove each answer with a plain
 * yes or no. Visiting walks the set's own order from either end, and moving copies every entry
 * into the target before the source is emptied.
 */
#include "engine/swarm/peertree.h"

#include "engine/base/utils.h"

bool peertreeInsert(PeerTree &tree, const PeerKey &key)
{
    return tree.entries.insert(key).second;
}

bool peertreeFind(const PeerTree &tree, const PeerKey &key)
{
    return tree.entries.count(key) != 0;
}

bool peertreeRemove(PeerTree &tree, const PeerKey &key)
{
    return tree.entries.erase(key) != 0;
}

int peertreeCount(const PeerTree &tree)
{
    return static_cast<int>(tree.entries.size());
}

void peertreeVisit(const PeerTree &tree, const std::function<void(const PeerKey &)> &visit, bool descending)
{
    // The callback must not erase entries from this tree, since that could invalidate the iterator
    // in use.
    if (descending) {
        for (auto it = tree.entries.rbegin(); it != tree.entries.rend(); ++it) {
            visit(*it);
        }
    } else {
        for (const PeerKey &key : tree.entries) {
            visit(key);
        }
    }
}

void peertreeMoveAll(PeerTree &from, PeerTree &to)
{
    for (const PeerKey &key : from.entries) {
        const bool sanity = to.entries.insert(key).second;
        TR_ASSERT_TEXT(sanity, "NULL == sanity");
    }
    from.entries.clear();
}

void peertreeFree(PeerTree &tree)
{
    tree.entries.clear();
}
