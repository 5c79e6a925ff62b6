// The application state shared by all windows, and the sector list.
#pragma once

#include <array>
#include <string>

namespace olm {

// The eight sectors, in the order the sector choice offers them; the code
// is the first two characters of the item text.
inline constexpr std::array<const char*, 8> kSectorItems = {
    "AL - Alpine skiing", "CC - Cross country", "FS - Freestyle", "MA - Master",
    "SB - Snowboard",     "SS - Speed Skiing",  "TM - Telemark",  "GS - Grass Ski"};

// The main window's title, also the title of the program's message boxes.
inline constexpr const char* kOlmTitle = "OLM - PISTORA";

inline constexpr const char* kVersionText = "version 0.9.2";

// The program's web page, opened by the main window's link text. Change it
// here when the page moves (docs/app.md).
inline constexpr const char* kOlmWebPage = "https://pistora.sourceforge.io";

// The state every window of the program shares: one object, made at start
// and given to the windows.
struct TOlmState {
  std::string repdata;         // data root folder
  std::string codesec = "AL";  // current sector code
  int idliste = 0;             // Fisid of the current list
  int noliste = 0;             // Listnumber of the current list (0: base list)
};

}  // namespace olm
