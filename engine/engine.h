// The torrent engine's public face for the agent: result codes and their texts, the engine handle and
// the torrent lifecycle. Everything else under engine/ is the engine's own business.
#pragma once

#include "engine/base/codes.h"

// The operations the agent calls: the engine handle and the torrent lifecycle.
#include "engine/session/torrent.h"
