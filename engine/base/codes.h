// The engine's result codes and their texts, shared by every layer.
//
// Engine operations return integers: 0 is success, anything else one of the codes below. The codes
// keep their numeric values because the agent shows their texts and stored states carry them.
#pragma once

#include <cstdint>

inline constexpr int TR_OK = 0;
// Storage group: bit 31 and one of the low eight bits set. Any of these stops a torrent.
inline constexpr int TR_ERR_FOLDER_MISSING = static_cast<int>(0x80000001u);
inline constexpr int TR_ERR_PERMISSIONS = static_cast<int>(0x80000002u);
inline constexpr int TR_ERR_NO_SPACE = static_cast<int>(0x80000004u);
inline constexpr int TR_ERR_RESOURCES = static_cast<int>(0x80000008u);
inline constexpr int TR_ERR_DUPLICATE_TRANSFER = static_cast<int>(0x8000000Au);
inline constexpr int TR_ERR_IO = static_cast<int>(0x80000010u);
// Set by the tracker client; the text is the tracker's own.
inline constexpr int TR_ERR_TRACKER = static_cast<int>(0x80000100u);
inline constexpr int TR_ERR_TRACKER_WARNING = static_cast<int>(0x80000200u);
// These only cost a peer its connection.
inline constexpr int TR_ERR_GENERIC = static_cast<int>(0x81000000u);
inline constexpr int TR_ERR_ASSERT = static_cast<int>(0x82000000u);

// The English text of a code; "Unknown error" for a code that has none. The tracker codes have no
// fixed text of their own (the tracker supplies it), so they are "Unknown error" here too.
const char *errorText(int code);

// True for the storage group, the codes that stop a whole torrent rather than drop a peer.
constexpr bool errorIsStorage(int code)
{
    const auto bits = static_cast<std::uint32_t>(code);
    return (bits & 0x80000000u) != 0 && (bits & 0xFFu) != 0;
}

