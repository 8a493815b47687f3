// Reads back what the X server shows: a rectangle of the root window.
#ifndef LAUNCHER_TESTS_SCREENGRAB_H
#define LAUNCHER_TESTS_SCREENGRAB_H

#include <wx/gdicmn.h>
#include <wx/image.h>

// The pixels of `screenRect` (screen coordinates) as the X server holds them
// right now, read through a separate connection so nothing in this process
// gets a chance to paint first. An invalid image when the display cannot be
// read.
wxImage GrabScreen(const wxRect& screenRect);

// How many pixels differ between two images of the same size.
int DifferentPixels(const wxImage& a, const wxImage& b);

// Writes the whole screen to a PNG file (for pictures meant for people).
bool SaveScreen(const std::string& pngPath);

#endif
