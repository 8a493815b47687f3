/*
 * Copies pixels from the X root window into a wxImage and compares or saves such images.
 * GrabScreen() fetches the rectangle and uses MaskShape() and Channel() to turn each pixel into
 * 8-bit red, green and blue. SaveScreen() passes it the whole screen and writes the result as PNG.
 * Failures to read the screen come back as an invalid image or false.
 */
#include "support/ScreenGrab.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace
{
// unique_ptr does not call its deleter for a null pointer, so a failed open or grab needs no check
// here.
struct DisplayCloser
{
    void operator()(Display* display) const { XCloseDisplay(display); }
};
struct ImageDestroyer
{
    void operator()(XImage* image) const { XDestroyImage(image); }
};

// Position of the lowest set bit and the width of a colour mask.
void MaskShape(unsigned long mask, int& shift, int& bits)
{
    shift = 0;
    bits = 0;
    // Without this return the loop below would never find a set bit and would not end.
    if (mask == 0)
        return;
    // A mask of 0xF800 gives shift 11 and 5 bits.
    while (!(mask & 1))
    {
        mask >>= 1;
        ++shift;
    }
    while (mask & 1)
    {
        mask >>= 1;
        ++bits;
    }
}

unsigned char Channel(unsigned long pixel, int shift, int bits)
{
    if (bits == 0)
        return 0;
    const unsigned long value = (pixel >> shift) & ((1ul << bits) - 1);
    // Stretches the value to 0..255: with 5 bits, 31 becomes 255 and 16 becomes 131.
    return static_cast<unsigned char>(value * 255 / ((1ul << bits) - 1));
}
} // namespace

wxImage GrabScreen(const wxRect& screenRect)
{
    // A connection of our own: nothing queued on the toolkit's connection is
    // flushed for us, so only what already reached the server is seen.
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display)
        return wxImage();

    const int screen = DefaultScreen(display.get());
    const Window root = RootWindow(display.get(), screen);
    const wxRect whole(0, 0, DisplayWidth(display.get(), screen), DisplayHeight(display.get(), screen));
    const wxRect rect = screenRect.Intersect(whole);
    // A rectangle reaching past the screen is refused, not cropped. XGetImage() would raise an X
    // error for it, and Xlib's default handler exits the process.
    if (rect.IsEmpty() || rect != screenRect)
        return wxImage();

    std::unique_ptr<XImage, ImageDestroyer> image(
        XGetImage(display.get(), root, rect.x, rect.y, rect.width, rect.height, AllPlanes, ZPixmap));
    if (!image)
        return wxImage();

    int redShift, redBits, greenShift, greenBits, blueShift, blueBits;
    MaskShape(image->red_mask, redShift, redBits);
    MaskShape(image->green_mask, greenShift, greenBits);
    MaskShape(image->blue_mask, blueShift, blueBits);

    // The false skips clearing the pixels, as the loop writes each one, row by row in RGB order.
    wxImage result(rect.width, rect.height, false);
    unsigned char* out = result.GetData();
    for (int y = 0; y < rect.height; ++y)
    {
        for (int x = 0; x < rect.width; ++x)
        {
            const unsigned long pixel = XGetPixel(image.get(), x, y);
            *out++ = Channel(pixel, redShift, redBits);
            *out++ = Channel(pixel, greenShift, greenBits);
            *out++ = Channel(pixel, blueShift, blueBits);
        }
    }
    return result;
}

bool SaveScreen(const std::string& pngPath)
{
    int width = 0;
    int height = 0;
    {
        std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
        if (!display)
            return false;
        const int screen = DefaultScreen(display.get());
        width = DisplayWidth(display.get(), screen);
        height = DisplayHeight(display.get(), screen);
    }
    const wxImage image = GrabScreen(wxRect(0, 0, width, height));
    if (!image.IsOk())
        return false;
    // wxImage can save PNG only with this handler registered, and it takes ownership of the new
    // object.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);
    return image.SaveFile(wxString::FromUTF8(pngPath.c_str()), wxBITMAP_TYPE_PNG);
}

int DifferentPixels(const wxImage& a, const wxImage& b)
{
    // Each comparison adds 0 or 1. The bounds come from a, so b must be no smaller.
    int different = 0;
    for (int y = 0; y < a.GetHeight(); ++y)
        for (int x = 0; x < a.GetWidth(); ++x)
            different += a.GetRed(x, y) != b.GetRed(x, y) || a.GetGreen(x, y) != b.GetGreen(x, y) ||
                         a.GetBlue(x, y) != b.GetBlue(x, y);
    return different;
}
