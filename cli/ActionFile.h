// Action files: the descriptor that finish hands back, saved as JSON so a
// person can read it and glyphmill can replay it.
//
//   { "glyphmill-action": 1, "command": "Glyphmill...",
//     "descriptor": [ { "key": "In  ", "type": "alis", "text": "/pics/" } ] }
//
// Alias and text values are written as "text" (the bytes up to the trailing
// NULs, with "nul-bytes" counting those) when they are UTF-8, else as "hex";
// numbers as "value"; other kinds as "hex" of their stored bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gmhost/Host.h"

namespace glyphmill::cli {

std::string ActionToJson(const gmhost::Descriptor& descriptor, const std::string& commandName);
std::optional<gmhost::Descriptor> ActionFromJson(const std::string& json, std::string& error);

// Why an action can never be saved at `path` (a name or a path longer than
// the file system takes, or no room beside it for the temporary name it is
// written to first), or empty. Asked before the export, so that --record
// refuses such a path before anything is written. The folder must exist.
std::string ActionPathProblem(const std::string& path);

// Saves an action for --play: never one whose 'In  ' path --play refuses
// (PlayedPathRefusal), which gives false with the reason.
bool SaveAction(const std::string& path, const gmhost::Descriptor& descriptor, const std::string& commandName,
                std::string& error);
// The largest action file read; a real one takes a few hundred bytes.
inline constexpr uint64_t kMaxActionFileBytes = uint64_t(1) << 20;

// Reads an action file: only a regular file (a FIFO or a device is refused
// without waiting on it or reading it), of at most kMaxActionFileBytes.
std::optional<gmhost::Descriptor> LoadAction(const std::string& path, std::string& error);

}  // namespace glyphmill::cli
