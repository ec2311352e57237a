#pragma once

#include <string>

namespace installer::test {

// A visible top-level window of the display by its exact title, or "" when none appeared
// within `attempts` tenths of a second. GTK sets only the UTF-8 title property for Chinese
// titles, which xdotool's own name search does not read.
std::string FindWindow(const std::string& title, int attempts = 100);

}  // namespace installer::test
