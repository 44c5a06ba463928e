// What the user asked for on the command line.
#pragma once

#include <string>
#include <vector>

namespace glyphmill::cli {

struct CliOptions {
  std::vector<std::string> inputs;
  std::string output;      // empty: next to each image; "-": standard output
  std::string pluginPath;  // empty: Glyphmill.8be beside the program
  std::string mode;        // empty: the file's own
  std::string recordPath;
  std::string playPath;
  bool force = false;
  bool skipExisting = false;  // an image whose text exists is skipped with a note
  bool interactive = false;
  bool dialogs = false;
  bool keepAlpha = false;
  std::string background;  // empty: white
  bool invert = false;
  bool noOrient = false;  // keep the stored order of rows an orientation would turn
  // Image Size, as typed (checked in SettleSettings): --width, --height, --size, --fit, --cell-aspect.
  std::string width;
  std::string height;
  std::string size;
  bool fit = false;
  std::string fitBox;  // --fit=BOX as typed; empty: the terminal's
  std::string cellAspect;
  std::string colour;  // --color's value as typed ("auto" for a bare --color); empty: never
  bool quiet = false;
  bool about = false;
  int jobs = 1;
  bool worker = false;      // exports the images a parallel batch hands out
  bool decodeAhead = true;  // false: decode on the host's thread (workers that fill the cores)
};

}  // namespace glyphmill::cli
