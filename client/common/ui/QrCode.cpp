/*
 * Encodes a text with libqrencode and paints each dark module as a black square on a white
 * greyscale image.
 */
#include "client/common/ui/QrCode.h"

#include <qrencode.h>

#include <memory>

namespace velko::ui {

QImage MakeQrCode(const std::string& text, int scale) {
    constexpr int kQuietZone = 4;
    if (text.empty() || scale < 1 || scale > 64) return {};
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
    if (!code) return {};
    const int modules = code->width;
    // The margin counts on both sides: 21 modules at scale 6 give (21 + 8) * 6 = 174 pixels.
    const int side = (modules + 2 * kQuietZone) * scale;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < modules; ++y)
        for (int x = 0; x < modules; ++x) {
            // Only the lowest bit of a libqrencode module byte means dark.
            if (!(code->data[y * modules + x] & 1)) continue;
            for (int dy = 0; dy < scale; ++dy) {
                uchar* line = image.scanLine((y + kQuietZone) * scale + dy);
                for (int dx = 0; dx < scale; ++dx) line[(x + kQuietZone) * scale + dx] = 0;
            }
        }
    return image;
}

}  // namespace velko::ui
