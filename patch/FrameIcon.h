// The progress window's icon: a black grid over white with a red, a blue,
// a yellow and a green block.
#ifndef LAUNCHER_PATCH_FRAMEICON_H
#define LAUNCHER_PATCH_FRAMEICON_H

// XPM image data in which the first string gives 32 columns, 32 rows, 6 colours and 1 character
// per pixel. The next six strings must match that colour count, and each of the 32 rows after them
// must hold exactly 32 characters, or an XPM reader misreads the array. For example, a lower row
// is 1 + 6 + 1 + 12 + 1 + 5 + 1 + 4 + 1 = 32. A space is a black pixel here, not a transparent
// one, so the grid lines are spaces.
static const char* const frame_icon_xpm[] = {
    "32 32 6 1",
    "  c Black",
    ". c Blue",
    "X c #00bf00",
    "o c Red",
    "O c Yellow",
    "+ c Gray100",
    "                                ",
    " oooooo +++++++++++++++++++++++ ",
    " oooooo +++++++++++++++++++++++ ",
    " oooooo +++++++++++++++++++++++ ",
    " oooooo +++++++++++++++++++++++ ",
    " oooooo +++++++++++++++++++++++ ",
    " oooooo +++++++++++++++++++++++ ",
    " oooooo +++++++++++++++++++++++ ",
    "                                ",
    " ++++++ ++++++++++++++++++ .... ",
    " ++++++ ++++++++++++++++++ .... ",
    " ++++++ ++++++++++++++++++ .... ",
    " ++++++ ++++++++++++++++++ .... ",
    " ++++++ ++++++++++++++++++ .... ",
    " ++++++ ++++++++++++++++++      ",
    " ++++++ ++++++++++++++++++ ++++ ",
    " ++++++ ++++++++++++++++++ ++++ ",
    " ++++++ ++++++++++++++++++ ++++ ",
    " ++++++ ++++++++++++++++++ ++++ ",
    " ++++++ ++++++++++++++++++ ++++ ",
    " ++++++ ++++++++++++++++++ ++++ ",
    " ++++++ ++++++++++++++++++ ++++ ",
    " ++++++ ++++++++++++++++++ ++++ ",
    " ++++++ ++++++++++++++++++ ++++ ",
    " ++++++                    ++++ ",
    " ++++++ OOOOOOOOOOOO XXXXX ++++ ",
    " ++++++ OOOOOOOOOOOO XXXXX ++++ ",
    " ++++++ OOOOOOOOOOOO XXXXX ++++ ",
    " ++++++ OOOOOOOOOOOO XXXXX ++++ ",
    " ++++++ OOOOOOOOOOOO XXXXX ++++ ",
    " ++++++ OOOOOOOOOOOO XXXXX ++++ ",
    "                                "
};

#endif
